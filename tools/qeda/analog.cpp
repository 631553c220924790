// qeda ai / qeda ao: analog inputs and outputs of one board.
//
//   ai read BOARD [-c CH[,CH...]] [--range LO:HI] [--digits] [--json]
//       one conversion per channel (all channels without -c), in volts or
//       in the converter's digits; --range sets the channels' range first
//   ao write BOARD -c CH VOLTS      drive one output (the library clamps to the range)
//   ao range BOARD -c CH LO:HI      select an output range (+-10 V or +-5 V)
//
// Channels are checked against the board's own counts: the driver ignores
// a channel the board lacks, which would read as 0 V.
#include "tool.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

namespace qeda_tool {

namespace {

// Bounds a channel before the board is opened; CheckChannels later applies the board's real count.
// It also limits how long a span such as 0-31 can make the list.
constexpr uint32_t kMaxChannel = 31;  // no board has more than 32 analog channels
constexpr uint16_t kRangedOutputBoard = 0xB301;

// The options of one subcommand as raw text. Nothing is converted while the command line is
// parsed; the callback passes the strings to the Parse functions, so mistakes are reported in this
// tool's own words. An empty string means the option was not given.
struct AnalogArgs {
    std::string board;
    std::string channels;
    std::string range;
    std::string volts;
    bool digits = false;
    bool json = false;
};

// Takes the whole text as one finite number; the parameter what names the value in the error.
double ParseVolts(const std::string& text, const std::string& what) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading plus, so it is stepped over: "+2.5" is read as 2.5.
    const char* start = first != last && *first == '+' ? first + 1 : first;
    const auto [end, error] = std::from_chars(start, last, value);
    // Comparing end with last refuses trailing text: for "2.5V" parsing stops at the V. The
    // isfinite test is needed because from_chars also reads "inf" and "nan".
    if (start == last || error != std::errc{} || end != last || !std::isfinite(value)) {
        UsageError(what + " '" + text + "' is not a voltage");
    }
    return value;
}

struct Limits {
    double low = 0.0;
    double high = 0.0;
};

Limits ParseLimits(const std::string& text) {
    // The search starts at index 1, so ":5" has no separator and is refused as a malformed range
    // instead of giving an empty low limit.
    const size_t colon = text.find(':', 1);
    if (colon == std::string::npos) UsageError("range '" + text + "' is not LO:HI in volts, e.g. -10:10 or 0:5");
    return {ParseVolts(text.substr(0, colon), "range low limit"), ParseVolts(text.substr(colon + 1), "range high limit")};
}

// "3", "0,2,5" or "0-3"; every entry at most kMaxChannel.
std::vector<uint32_t> ParseChannels(const std::string& text) {
    std::vector<uint32_t> channels;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        // Starting at index 1 keeps a leading minus from being taken for a span: "-1" goes to
        // ParseNumber whole, while "0-3" splits into 0 and 3.
        const size_t dash = item.find('-', 1);
        if (dash == std::string::npos) {
            channels.push_back(ParseNumber(item, "channel", kMaxChannel));
            continue;
        }
        const uint32_t first = ParseNumber(item.substr(0, dash), "channel", kMaxChannel);
        const uint32_t last = ParseNumber(item.substr(dash + 1), "channel", kMaxChannel);
        if (last < first) UsageError("channel span '" + item + "' runs backwards");
        // Since last is at most kMaxChannel, c cannot wrap around. Entries keep the order they
        // were typed in, and duplicates stay, so "0,0" names channel 0 twice.
        for (uint32_t c = first; c <= last; ++c) channels.push_back(c);
    }
    if (channels.empty()) UsageError("no channel in '" + text + "'");
    return channels;
}

// Refuses the first channel the board lacks. It relies on UsageError not returning: with a count
// of 0, count - 1 in the message below would wrap around.
void CheckChannels(const OpenBoard& board, const char* kind, unsigned count, const std::vector<uint32_t>& channels) {
    const std::string name = board.Name().Text();
    if (count == 0) UsageError(name + " has no analog " + kind + "s");
    for (uint32_t c : channels) {
        if (c >= count) {
            UsageError(name + " has " + std::to_string(count) + " analog " + kind + "s (0-" + std::to_string(count - 1) +
                       "), so there is no " + kind + " " + std::to_string(c));
        }
    }
}

std::string FormatVolts(double volts) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", volts);
    return text;
}

// Everything that can be judged from the text alone is checked before Prepare and before the board
// is opened, so a typing mistake does not touch the hardware. Write and Range keep the same order.
void Read(Context& context, const AnalogArgs& a) {
    const BoardName name = ParseBoardName(a.board);
    std::vector<uint32_t> channels;
    if (!a.channels.empty()) channels = ParseChannels(a.channels);
    const bool setRange = !a.range.empty();
    const Limits range = setRange ? ParseLimits(a.range) : Limits{};
    context.Prepare();
    OpenBoard board(name);
    const unsigned count = board.Info().AnalogInputs;
    // Without a channel option the list is filled from the board's count. A board with no inputs
    // leaves it empty, and CheckChannels then refuses it because of the zero count.
    if (channels.empty()) {
        for (uint32_t c = 0; c < count; ++c) channels.push_back(c);
    }
    CheckChannels(board, "input", count, channels);
    if (setRange) {
        // The range is set on the whole list before the first conversion, so no reading is taken
        // in the old range.
        for (uint32_t c : channels)
            QEDA_AD_SetRange(board.Handle(), static_cast<int32_t>(c), static_cast<float>(range.low),
                             static_cast<float>(range.high));
    }
    if (a.json) std::cout << "[";
    for (size_t i = 0; i < channels.size(); ++i) {
        const auto channel = static_cast<int32_t>(channels[i]);
        // Digits are printed as an integer and volts with four decimals, so 1.25 V appears as
        // 1.2500. Neither is quoted, which makes the value a number in the JSON form.
        const std::string value = a.digits ? std::to_string(QEDA_AD_GetDigit(board.Handle(), channel))
                                           : FormatVolts(QEDA_AD_GetVolt(board.Handle(), channel));
        if (a.json) {
            std::cout << (i == 0 ? "" : ", ") << "{\"channel\": " << channel << ", \"" << (a.digits ? "digit" : "volts")
                      << "\": " << value << "}";
        } else if (channels.size() == 1) {
            // A single channel prints the bare value, easy to use in a script. This goes by the
            // length of the list, so "0,0" still gets labels.
            std::cout << value << "\n";
        } else {
            std::cout << "channel " << channel << ": " << value << "\n";
        }
    }
    if (a.json) std::cout << "]\n";
}

// Uses the list parser and then insists on one entry: "3" and "3-3" pass, "0-1" and "2,2" do not.
uint32_t OneChannel(const AnalogArgs& a) {
    if (a.channels.empty()) UsageError("needs --channel CH");
    const std::vector<uint32_t> channels = ParseChannels(a.channels);
    if (channels.size() != 1) UsageError("takes one channel, not '" + a.channels + "'");
    return channels.front();
}

void Write(Context& context, const AnalogArgs& a) {
    const BoardName name = ParseBoardName(a.board);
    const uint32_t channel = OneChannel(a);
    const double volts = ParseVolts(a.volts, "output voltage");
    context.Prepare();
    OpenBoard board(name);
    // Must come before the output call, because the driver ignores a channel the board lacks and
    // the command would seem to have worked.
    CheckChannels(board, "output", board.Info().AnalogOutputs, {channel});
    QEDA_DA_Out(board.Handle(), static_cast<int32_t>(channel), static_cast<float>(volts));
}

void Range(Context& context, const AnalogArgs& a) {
    const BoardName name = ParseBoardName(a.board);
    const uint32_t channel = OneChannel(a);
    const Limits limits = ParseLimits(a.range);
    const auto high = static_cast<int32_t>(limits.high);
    const auto low = static_cast<int32_t>(limits.low);
    // Comparing the integers with the original limits catches fractions: 5.5 becomes 5 and no
    // longer matches. The last test demands symmetry, so 0:10 and 10:-10 are refused.
    if (high != limits.high || low != limits.low || (high != 10 && high != 5) || low != -high) {
        UsageError("output range '" + a.range + "' is not -10:10 or -5:5");
    }
    context.Prepare();
    OpenBoard board(name);
    CheckChannels(board, "output", board.Info().AnalogOutputs, {channel});
    // Only the eight-channel output board switches ranges; elsewhere the
    // request would be taken and change nothing.
    if (name.deviceId != kRangedOutputBoard && high != 10) {
        UsageError(name.Text() + " has the one output range -10:10");
    }
    // A return value of 0 is taken as refusal and ends in Fail, not UsageError, since the
    // arguments have passed their checks by now.
    if (QEDA_DA_SetRange(board.Handle(), static_cast<int32_t>(channel), low, high) == 0) {
        Fail("the driver refused the range of output " + std::to_string(channel) + " of " + name.Text());
    }
}

// The option is bound to a.board by reference and written during parsing, so the arguments must
// outlive this call.
CLI::App* AddBoardCommand(CLI::App& parent, const char* name, const char* description, AnalogArgs& a) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("BOARD", a.board, "The board, e.g. B101, B101:1, 0xC101")->required();
    return command;
}

}  // namespace

// Only declares the commands; the work happens in the callbacks when the command line is parsed.
// They hold context by reference, so it has to live until then.
void AddAnalogCommands(CLI::App& app, Context& context) {
    auto* ai = app.add_subcommand("ai", "Analog inputs");
    ai->require_subcommand(1);
    // The callback copies this shared pointer, which keeps the bound fields alive after the
    // function returns. Each subcommand has its own AnalogArgs, so options of one cannot leak into
    // another.
    auto read = std::make_shared<AnalogArgs>();
    auto* readCommand = AddBoardCommand(*ai, "read", "Convert channels once: one, a list, or all", *read);
    readCommand->add_option("-c,--channel", read->channels, "Channels: 3, 0,2,5 or 0-3 (default: all)")
        ->type_name("CH");
    readCommand->add_option("--range", read->range, "Set the channels' range first, in volts: -10:10, 0:5, ...")
        ->type_name("LO:HI");
    readCommand->add_flag("--digits", read->digits, "Print the converter's digits instead of volts");
    readCommand->add_flag("--json", read->json, "Print a JSON list");
    readCommand->callback([&context, read] { Read(context, *read); });

    auto* ao = app.add_subcommand("ao", "Analog outputs");
    ao->require_subcommand(1);
    auto write = std::make_shared<AnalogArgs>();
    auto* writeCommand = AddBoardCommand(*ao, "write", "Drive one output to VOLTS", *write);
    writeCommand->add_option("-c,--channel", write->channels, "The output channel")->type_name("CH")->required();
    // Kept as text for ParseVolts, which names the bad value when it is not a voltage.
    writeCommand->add_option("VOLTS", write->volts, "The voltage, clamped to the channel's range")->required();
    writeCommand->callback([&context, write] { Write(context, *write); });

    auto range = std::make_shared<AnalogArgs>();
    auto* rangeCommand = AddBoardCommand(*ao, "range", "Select an output's range: -10:10 or -5:5", *range);
    rangeCommand->add_option("-c,--channel", range->channels, "The output channel")->type_name("CH")->required();
    rangeCommand->add_option("RANGE", range->range, "-10:10 or -5:5")->type_name("LO:HI")->required();
    rangeCommand->callback([&context, range] { Range(context, *range); });
}

}  // namespace qeda_tool
