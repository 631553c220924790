// qeda wfm: waveform playback on the output board B301 (channels 0 and 1).
//
//   wfm start BOARD -c CH (--file POINTS | --sine HZ) --rate R [--loops N]
//             [--amplitude V] [--wait MS] [--json]
//   wfm status BOARD -c CH [--wait MS] [--json]
//   wfm stop BOARD -c CH
//
// start loads a table and plays it at R points per second, N times (0 or
// left out: endless), and prints the rate the board's divisors make. The
// table comes from a file of voltages (numbers separated by commas, blanks
// or new lines; # starts a comment) or is one period of a sine of HZ at
// amplitude V (default 5 V), R / HZ points long. The board plays by itself:
// within one `qeda run` script the playback goes on across lines, so status
// can follow it. status prints the point playing and the loops completed.
#include "counting.h"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numbers>
#include <sstream>

namespace qeda_tool {

namespace {

constexpr uint16_t kWaveformBoard = 0xB301;
constexpr uint32_t kMaxChannel = 1;
constexpr uint32_t kMinPoints = 2;
constexpr uint32_t kMaxPoints = 4096;
constexpr uint32_t kMaxRate = 10'000'000;

struct Args {
    std::string board;
    std::string channel;
    std::string file;
    std::string sine;
    std::string rate;
    std::string loops;
    std::string amplitude = "5";
    std::string wait;
    bool json = false;
};

std::vector<float> ReadPoints(const std::string& path) {
    std::ifstream in(path);
    if (!in) UsageError(path + ": cannot read the points file");
    std::vector<float> points;
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        for (char& c : line)
            if (c == ',' || c == ';' || c == '\t' || c == '\r') c = ' ';
        std::istringstream words(line);
        for (std::string word; words >> word;)
            points.push_back(static_cast<float>(ParseReal(word, path + ":" + std::to_string(number) + ": point")));
    }
    return points;
}

std::vector<float> SinePoints(double hz, uint32_t rate, double amplitude) {
    const double exact = rate / hz;
    const auto count = static_cast<uint32_t>(std::lround(exact));
    if (!(exact >= kMinPoints - 0.5) || count > kMaxPoints) {
        UsageError("a sine of " + std::to_string(hz) + " Hz at " + std::to_string(rate) +
                   " points/s needs 2 to 4096 points a period; it would need " + std::to_string(exact));
    }
    std::vector<float> points(count);
    for (uint32_t i = 0; i < count; ++i)
        points[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * i / count));
    return points;
}

void Check(const OpenBoard& board) {
    if (board.Name().deviceId != kWaveformBoard) Fail(board.Name().Text() + " plays no waveforms (B301 does)");
}

void PrintStatus(const OpenBoard& board, int32_t channel, bool json, const std::string& rateMember = "") {
    const int32_t position = QEDA_WFM_GetCurPos(board.Handle(), channel);
    const int32_t loops = QEDA_WFM_GetCurLoops(board.Handle(), channel);
    if (json) {
        std::vector<std::pair<std::string, std::string>> members{{"channel", std::to_string(channel)}};
        if (!rateMember.empty()) members.emplace_back("rate", rateMember);
        members.emplace_back("position", std::to_string(position));
        members.emplace_back("loops", std::to_string(loops));
        PrintJson(std::cout, board, members);
    } else {
        std::cout << "point " << position << ", loops completed " << loops << "\n";
    }
}

void Start(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto channel = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    if (a.file.empty() == a.sine.empty()) UsageError("takes one of --file POINTS and --sine HZ");
    const uint32_t rate = ParseNumber(a.rate, "rate", kMaxRate);
    if (rate == 0) UsageError("a rate is 1 to 10000000 points per second");
    const int32_t loops = a.loops.empty() ? 0 : ParseSigned(a.loops, "loop count", 0, 0xFFFF);
    const std::vector<float> points = a.file.empty()
                                          ? SinePoints(ParseHertz(a.sine, "sine frequency"), rate,
                                                       ParseReal(a.amplitude, "amplitude"))
                                          : ReadPoints(a.file);
    if (points.size() < kMinPoints || points.size() > kMaxPoints)
        UsageError("a table has 2 to 4096 points, not " + std::to_string(points.size()));
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    const int32_t actual = QEDA_WFM_Start(board.Handle(), channel, points.data(), static_cast<uint32_t>(points.size()),
                                          rate, loops);
    if (actual <= 0) Fail("the waveform was refused (" + std::to_string(QEDA_LastError()) + ")");
    if (!a.wait.empty()) {
        WaitFor(a.wait);
        PrintStatus(board, channel, a.json, std::to_string(actual));
    } else if (a.json) {
        PrintJson(std::cout, board,
                  {{"channel", std::to_string(channel)}, {"rate", std::to_string(actual)},
                   {"points", std::to_string(points.size())}});
    } else {
        std::cout << actual << " points/s, " << points.size() << " points\n";
    }
}

void Status(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto channel = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    WaitFor(a.wait);
    PrintStatus(board, channel, a.json);
}

void Stop(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto channel = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    Check(board);
    QEDA_WFM_Stop(board.Handle(), channel);
}

CLI::App* AddCommand(CLI::App& parent, const char* name, const char* description, Args& a) {
    auto* command = AddCountingCommand(parent, name, description, a.board);
    command->add_option("-c,--channel", a.channel, "Output channel 0 or 1")->type_name("CH")->required();
    return command;
}

}  // namespace

void AddWfmCommand(CLI::App& app, Context& context) {
    auto* wfm = app.add_subcommand("wfm", "Waveform playback on B301");
    wfm->require_subcommand(1);

    auto start = std::make_shared<Args>();
    auto* s = AddCommand(*wfm, "start", "Load a table and play it", *start);
    s->add_option("--file", start->file, "Voltages, one after another")->type_name("POINTS");
    s->add_option("--sine", start->sine, "One period of a sine of HZ")->type_name("HZ");
    s->add_option("--amplitude", start->amplitude, "The sine's amplitude in volts (default 5)")->type_name("V");
    s->add_option("--rate", start->rate, "Points per second")->type_name("R")->required();
    s->add_option("--loops", start->loops, "Times to play the table (default 0: endless)")->type_name("N");
    AddWaitOption(*s, start->wait);
    s->add_flag("--json", start->json, "One JSON object");
    s->callback([&context, start] { Start(context, *start); });

    auto status = std::make_shared<Args>();
    auto* t = AddCommand(*wfm, "status", "The point playing and the loops completed", *status);
    AddWaitOption(*t, status->wait);
    t->add_flag("--json", status->json, "One JSON object");
    t->callback([&context, status] { Status(context, *status); });

    auto stop = std::make_shared<Args>();
    AddCommand(*wfm, "stop", "Stop playback; the output keeps its point", *stop)
        ->callback([&context, stop] { Stop(context, *stop); });
}

}  // namespace qeda_tool
