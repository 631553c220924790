// qeda pulse: the pulse generator of 0xB501.
//
//   pulse start BOARD CH HZ [--count N]    a train at HZ: continuous, or N pulses (1-65533)
//   pulse rate BOARD CH HZ                 change a running channel's frequency
//   pulse stop BOARD CH                    stop it
//   pulse status BOARD CH [--wait MS] [--json]  whether it still runs
//
// start and rate print the frequency really set: the base clock divided by
// a whole divisor.
#include "counting.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

namespace qeda_tool {

namespace {

// Registers four commands that start, retune, stop and query a pulse channel. CLI11 fills an Args
// with text and runs the callback, whose handler parses that text, prepares the context, opens the
// board and calls Check before it touches the generator. Starting and retuning share one handler,
// told apart by a flag, since both take a frequency and print the one the driver returns.
constexpr uint32_t kMaxChannel = 3;
// Fits in 16 bits, so the uint16_t cast in Start cannot cut a count short.
constexpr uint32_t kMaxPulses = 65533;

struct Args {
    std::string board;
    std::string channel;
    std::string hz;
    std::string count;
    std::string wait;
    bool json = false;
};

CLI::App* AddCommand(CLI::App& parent, const char* name, const char* description, Args& a) {
    auto* command = AddCountingCommand(parent, name, description, a.board);
    command->add_option("CH", a.channel, "Channel 0-3")->required();
    return command;
}

// Has to run before the first QEDA_PG call; it stops a handler only because Fail does not return.
void Check(const OpenBoard& board) {
    if (board.Name().deviceId != 0xB501) Fail(board.Name().Text() + " has no pulse generator (B501 has)");
}

// Ten significant digits keep large frequencies readable: 10 MHz prints as 10000000, where the
// stream's default of six digits would give 1e+07. Trailing zeros are dropped, so 1000.0 prints as
// 1000.
std::string Hz(double hz) {
    std::ostringstream text;
    text << std::setprecision(10) << hz;
    return text.str();
}

// `change` selects the rate command, which has no --count option: a.count is then empty, and the
// count of 0 is not passed on.
void Start(Context& context, const Args& a, bool change) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    const double hz = ParseHertz(a.hz, "frequency");
    // A count of 0 is how a continuous train is passed to the driver.
    const uint32_t count = a.count.empty() ? 0 : ParseNumber(a.count, "pulse count", kMaxPulses);
    // ParseNumber is given only an upper limit, so a typed `--count 0` is caught here; otherwise
    // it would start a continuous train.
    if (!a.count.empty() && count == 0) UsageError("a pulse count is 1 to 65533 (leave it out to run continuously)");
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    const double actual = change ? QEDA_PG_ChangeFreq(board.Handle(), ch, hz)
                                 : QEDA_PG_Start(board.Handle(), ch, hz, static_cast<uint16_t>(count));
    // A returned frequency of 0 is taken as the driver's sign of failure.
    if (actual == 0.0) Fail("the pulse generator of " + name.Text() + " could not be set");
    std::cout << Hz(actual) << " Hz\n";
}

void Stop(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    QEDA_PG_Stop(board.Handle(), ch);
}

void Status(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    // After Check, so a board without a generator is refused at once, and before the query, so the
    // answer shows the state at the end of the wait.
    WaitFor(a.wait);
    const int32_t active = QEDA_PG_IsActive(board.Handle(), ch);
    if (a.json) {
        PrintJson(std::cout, board, {{"channel", std::to_string(ch)}, {"active", active ? "true" : "false"}});
    } else {
        std::cout << (active ? "running" : "stopped") << "\n";
    }
}

}  // namespace

void AddPulseCommand(CLI::App& app, Context& context) {
    auto* pulse = app.add_subcommand("pulse", "The pulse generator of B501");
    pulse->require_subcommand(1);

    // The callbacks share ownership of their Args, so the strings bound to the options outlive
    // this function.
    auto start = std::make_shared<Args>();
    auto* s = AddCommand(*pulse, "start", "Start a pulse train", *start);
    s->add_option("HZ", start->hz, "Frequency in hertz (up to 10 MHz)")->required();
    s->add_option("-n,--count", start->count, "Pulses of a finite train (1-65533); default: continuous");
    s->callback([&context, start] { Start(context, *start, false); });

    auto rate = std::make_shared<Args>();
    auto* r = AddCommand(*pulse, "rate", "Change a running train's frequency (a finite train keeps its total)", *rate);
    r->add_option("HZ", rate->hz, "Frequency in hertz")->required();
    r->callback([&context, rate] { Start(context, *rate, true); });

    auto stop = std::make_shared<Args>();
    // Needs no options beyond BOARD and CH, so the callback is set directly on the returned
    // command.
    AddCommand(*pulse, "stop", "Stop a channel", *stop)->callback([&context, stop] { Stop(context, *stop); });

    auto status = std::make_shared<Args>();
    auto* t = AddCommand(*pulse, "status", "Whether a channel still runs", *status);
    AddWaitOption(*t, status->wait);
    t->add_flag("--json", status->json, "One JSON object");
    t->callback([&context, status] { Status(context, *status); });
}

}  // namespace qeda_tool
