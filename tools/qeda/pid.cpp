// qeda pid: the driver's PID loops on B101-B104.
//
//   pid watch BOARD LOOP [--rate HZ] [--duration MS] [--every MS] [--json]
//   pid set BOARD LOOP        enable the loops and load one loop's settings
//   pid enable BOARD
//   pid disable BOARD
//
// LOOP is the loop's settings:
//   --setpoint V | --setpoint-channel CH   fixed setpoint, or one from an input
//   --kp K --td MS --ti MS                 gain, derivative and integral time
//                                          (milliseconds; Ti 0: no integral)
//   --max V --min V                        output limits (default +-10 V)
//   --feedback CH --output CH              measured input (0), output (0)
//
// The loops run on the board's continuous scan and belong to the handle
// that enabled them, so they end with the command that set them up: watch
// enables them, starts a scan of the feedback (and setpoint) channel at HZ
// (default 1000), and prints every MS milliseconds (default 50) for MS
// milliseconds (default 1000) the setpoint, the measurement and the output
// volts: a table, or one JSON object a line. The output column is what the
// simulated board drives (null where that cannot be seen). set, enable and
// disable report what the driver says.
#include "counting.h"

#include <rack.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxInput = 31;
constexpr uint32_t kMaxOutput = 1;
constexpr uint32_t kMaxRate = 100'000;
constexpr uint32_t kMaxMs = 3'600'000;
constexpr uint32_t kRingScans = 1000;

struct Args {
    std::string board;
    std::string setpoint;
    std::string setpointChannel;
    std::string kp = "1";
    std::string td = "0";
    std::string ti = "0";
    std::string max = "10";
    std::string min = "-10";
    std::string feedback = "0";
    std::string output = "0";
    std::string rate = "1000";
    std::string duration = "1000";
    std::string every = "50";
    bool json = false;
};

void Check(const OpenBoard& board) {
    const uint16_t id = board.Name().deviceId;
    if (id < 0xB101 || id > 0xB104) Fail(board.Name().Text() + " runs no PID loops (B101-B104 do)");
}

QEDA_PidLoopSettings Settings(const Args& a) {
    if (!a.setpoint.empty() && !a.setpointChannel.empty())
        UsageError("takes --setpoint V or --setpoint-channel CH, not both");
    QEDA_PidLoopSettings s{};
    s.Setpoint = a.setpoint.empty() ? 0.0f : static_cast<float>(ParseReal(a.setpoint, "setpoint"));
    s.SetpointChannel = a.setpointChannel.empty()
                            ? -1
                            : static_cast<int32_t>(ParseNumber(a.setpointChannel, "setpoint channel", kMaxInput));
    s.Kp = static_cast<float>(ParseReal(a.kp, "gain"));
    s.Td = static_cast<float>(ParseReal(a.td, "derivative time"));
    s.Ti = static_cast<float>(ParseReal(a.ti, "integral time"));
    if (s.Td < 0.0f || s.Ti < 0.0f) UsageError("derivative and integral times are 0 or more milliseconds");
    s.OutMax = static_cast<float>(ParseReal(a.max, "upper limit"));
    s.OutMin = static_cast<float>(ParseReal(a.min, "lower limit"));
    if (s.OutMin > s.OutMax) UsageError("the lower limit is above the upper one");
    s.FeedbackChannel = static_cast<int32_t>(ParseNumber(a.feedback, "feedback channel", kMaxInput));
    s.OutChannel = static_cast<int32_t>(ParseNumber(a.output, "output channel", kMaxOutput));
    return s;
}

std::string Refusal(const std::string& what) {
    switch (QEDA_LastError()) {
        case QEDA_ERR_NOT_SUPPORTED:
            return what + ": the board runs no PID loops";
        case QEDA_ERR_PID_NOT_ENABLED:
            return what + ": the loops are not enabled";
        case QEDA_ERR_INVALID_POSITION:
            return what + ": a channel is out of range";
        case QEDA_ERR_MEMORY:
            return what + ": the driver has no memory for the loops";
        default:
            return what + " failed";
    }
}

void EnableAndSet(const OpenBoard& board, const QEDA_PidLoopSettings& s) {
    if (QEDA_PID_Enable(board.Handle()) != 1) Fail(Refusal("enable"));
    if (QEDA_PID_SetParams(board.Handle(), 1, &s) != 1) Fail(Refusal("set"));
}

// The rack slot of a board, for the machine's view of its outputs.
int32_t SlotOf(const BoardName& name) {
    const std::vector<boards::BoardConfig> rack = rig::RackFromEnvironment();
    int32_t seen = 0;
    for (size_t slot = 0; slot < rack.size(); ++slot) {
        if (rack[slot].model != name.deviceId) continue;
        if (seen++ == name.instance) return static_cast<int32_t>(slot);
    }
    return -1;
}

// The volts an output drives, when the machine shows it; NaN otherwise.
double OutputVolts(int32_t slot, int32_t channel) {
    using Get = double (*)(int32_t, int32_t);
    auto get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "QedaSim_GetAnalogOutput"));
    return get != nullptr && slot >= 0 ? get(slot, channel) : std::nan("");
}

std::string Number(double v) {
    if (!std::isfinite(v)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

void Watch(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    QEDA_PidLoopSettings s = Settings(a);
    const uint32_t rate = ParseNumber(a.rate, "scan rate", kMaxRate);
    if (rate == 0) UsageError("a scan rate is 1 to 100000 Hz");
    const uint32_t duration = ParseNumber(a.duration, "duration", kMaxMs);
    const uint32_t every = ParseNumber(a.every, "interval", kMaxMs);
    if (every == 0) UsageError("an interval is at least 1 ms");
    context.Prepare();
    OpenBoard board(name);
    Check(board);

    // The scan: the feedback channel, and the setpoint channel after it.
    std::vector<int32_t> list{s.FeedbackChannel};
    if (s.SetpointChannel >= 0 && s.SetpointChannel != s.FeedbackChannel) list.push_back(s.SetpointChannel);
    EnableAndSet(board, s);
    const int32_t started = QEDA_US_Start(board.Handle(), static_cast<int32_t>(list.size()), list.data(),
                                          static_cast<int32_t>(rate), kRingScans, 1);
    if (started <= 0) Fail("the scan did not start (" + std::to_string(started) + ")");
    const int32_t slot = SlotOf(name);
    const int32_t setpointPosition = s.SetpointChannel < 0 ? -1 : s.SetpointChannel == s.FeedbackChannel ? 0 : 1;

    if (!a.json) std::cout << "    t_ms   setpoint   measured     output\n";
    for (uint32_t t = every; t <= duration; t += every) {
        WaitMs(every);
        const uint32_t scan = QEDA_US_CurCount(board.Handle());
        const double measured = scan == 0 ? std::nan("") : QEDA_US_RetrvOne(board.Handle(), 0, scan);
        const double setpoint = setpointPosition < 0 ? s.Setpoint
                                : scan == 0          ? std::nan("")
                                                     : QEDA_US_RetrvOne(board.Handle(), setpointPosition, scan);
        const double output = OutputVolts(slot, s.OutChannel);
        if (a.json) {
            PrintJson(std::cout, board,
                      {{"t_ms", std::to_string(t)}, {"setpoint", Number(setpoint)}, {"measured", Number(measured)},
                       {"output", Number(output)}});
        } else {
            char line[80];
            std::snprintf(line, sizeof line, "%8u %10s %10s %10s\n", t, Number(setpoint).c_str(),
                          Number(measured).c_str(), Number(output).c_str());
            std::cout << line;
        }
    }
    std::cout.flush();
    QEDA_US_Stop(board.Handle(), 1);
    QEDA_PID_Disable(board.Handle());
}

void Set(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const QEDA_PidLoopSettings s = Settings(a);
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    EnableAndSet(board, s);
}

void Switch(Context& context, const Args& a, bool on) {
    const BoardName name = ParseBoardName(a.board);
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    if ((on ? QEDA_PID_Enable(board.Handle()) : QEDA_PID_Disable(board.Handle())) != 1)
        Fail(Refusal(on ? "enable" : "disable"));
}

void AddLoopOptions(CLI::App& command, Args& a) {
    command.add_option("--setpoint", a.setpoint, "Fixed setpoint in volts")->type_name("V");
    command.add_option("--setpoint-channel", a.setpointChannel, "Take the setpoint from this input")
        ->type_name("CH");
    command.add_option("--kp", a.kp, "Proportional gain (default 1)")->type_name("K");
    command.add_option("--td", a.td, "Derivative time in milliseconds (default 0)")->type_name("MS");
    command.add_option("--ti", a.ti, "Integral time in milliseconds (default 0: none)")->type_name("MS");
    command.add_option("--max", a.max, "Output upper limit in volts (default 10)")->type_name("V");
    command.add_option("--min", a.min, "Output lower limit in volts (default -10)")->type_name("V");
    command.add_option("--feedback", a.feedback, "The measured input (default 0)")->type_name("CH");
    command.add_option("--output", a.output, "The output channel, 0 or 1 (default 0)")->type_name("CH");
}

}  // namespace

void AddPidCommand(CLI::App& app, Context& context) {
    auto* pid = app.add_subcommand("pid", "PID loops of B101-B104");
    pid->require_subcommand(1);

    auto watch = std::make_shared<Args>();
    auto* w = AddCountingCommand(*pid, "watch", "Run a loop on a scan and print it over time", watch->board);
    AddLoopOptions(*w, *watch);
    w->add_option("--rate", watch->rate, "Scan rate in hertz (default 1000)")->type_name("HZ");
    w->add_option("--duration", watch->duration, "How long to run, ms of board time (default 1000)")
        ->type_name("MS");
    w->add_option("--every", watch->every, "Print every MS milliseconds (default 50)")->type_name("MS");
    w->add_flag("--json", watch->json, "One JSON object a line");
    w->callback([&context, watch] { Watch(context, *watch); });

    auto set = std::make_shared<Args>();
    auto* s = AddCountingCommand(*pid, "set", "Enable the loops and load one loop's settings", set->board);
    AddLoopOptions(*s, *set);
    s->callback([&context, set] { Set(context, *set); });

    auto enable = std::make_shared<Args>();
    AddCountingCommand(*pid, "enable", "Switch the loops on", enable->board)
        ->callback([&context, enable] { Switch(context, *enable, true); });
    auto disable = std::make_shared<Args>();
    AddCountingCommand(*pid, "disable", "Switch the loops off", disable->board)
        ->callback([&context, disable] { Switch(context, *disable, false); });
}

}  // namespace qeda_tool
