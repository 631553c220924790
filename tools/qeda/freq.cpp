// qeda freq: the two-channel frequency counter of the LV multifunction and
// analog boards.
//
//   freq gate BOARD CH CODE                  gate code 0-3 (5.461, 21.845, 87.381, 349.525 ms)
//   freq read BOARD CH [--wait MS] [--json]  frequency, the count it comes from and the gate time
//
// A channel measures over back-to-back gate windows: a reading is the last
// complete window, so wait one gate time after changing it.
#include "counting.h"

#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxChannel = 1;
constexpr uint32_t kMaxGate = 3;

struct Args {
    std::string board;
    std::string channel;
    std::string gate;
    std::string wait;
    bool json = false;
};

void Gate(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const uint32_t ch = ParseNumber(a.channel, "channel", kMaxChannel);
    const uint32_t gate = ParseNumber(a.gate, "gate code", kMaxGate);
    context.Prepare();
    OpenBoard board(name);
    if (QEDA_FC_SelectGate(board.Handle(), static_cast<int32_t>(ch), static_cast<int32_t>(gate)) == 0) {
        Fail("the driver refused the gate of channel " + a.channel + " of " + name.Text());
    }
}

void Read(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    WaitFor(a.wait);
    const uint32_t gate = QEDA_FC_GateTime(board.Handle(), ch);
    if (gate == 0) Fail(name.Text() + " has no frequency counter");
    const uint32_t count = QEDA_FC_ReadCount(board.Handle(), ch);
    const uint32_t hz = QEDA_FC_ReadFreq(board.Handle(), ch);
    if (a.json) {
        PrintJson(std::cout, board,
                  {{"channel", std::to_string(ch)}, {"hz", std::to_string(hz)}, {"count", std::to_string(count)},
                   {"gate_us", std::to_string(gate)}});
    } else {
        std::cout << hz << " Hz (" << count << " pulses in " << gate << " us)\n";
    }
}

}  // namespace

void AddFreqCommand(CLI::App& app, Context& context) {
    auto* freq = app.add_subcommand("freq", "The frequency counter of the LV multifunction and analog boards");
    freq->require_subcommand(1);

    auto gate = std::make_shared<Args>();
    auto* g = AddCountingCommand(*freq, "gate", "Select a channel's gate time", gate->board);
    g->add_option("CH", gate->channel, "Channel 0 or 1")->required();
    g->add_option("CODE", gate->gate, "Gate code 0-3")->required();
    g->callback([&context, gate] { Gate(context, *gate); });

    auto read = std::make_shared<Args>();
    auto* r = AddCountingCommand(*freq, "read", "Read a channel's frequency", read->board);
    r->add_option("CH", read->channel, "Channel 0 or 1")->required();
    AddWaitOption(*r, read->wait);
    r->add_flag("--json", read->json, "One JSON object");
    r->callback([&context, read] { Read(context, *read); });
}

}  // namespace qeda_tool
