// qeda encoder: the encoder channels of 0xB501.
//
//   encoder config BOARD CH [--mode M] [--option]   channel counts with mode M (0-3)
//   encoder load BOARD CH POSITION [--z Z]           load a position (and a Z count)
//   encoder reset BOARD CH [--z]                     position 0 (or, with --z, Z count 0)
//   encoder read BOARD CH [--wait MS] [--json]       position and Z count
//
// Channels 0-3; channel 4's position can be read. Positions run from
// -8388608 to 8388607, Z counts from -32768 to 32767.
#include "counting.h"

#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

// Registers four commands that call the driver's encoder functions. CLI11 stores the arguments as
// text in an Args that belongs to the chosen command, then runs that command's callback. Each
// handler first turns the text into numbers within range, then calls context.Prepare(), opens the
// board and passes it through Check before the first encoder call. That order keeps a bad argument
// from reaching a board.
constexpr uint32_t kMaxChannel = 3;
// Used by Read alone; the handlers that change a channel stop at kMaxChannel.
constexpr uint32_t kMaxReadChannel = 4;
// The signed 24-bit range, -2^23 to 2^23 - 1.
constexpr int64_t kMinPosition = -8388608;
constexpr int64_t kMaxPosition = 8388607;

// One struct serves all four commands: each binds just the fields it uses and the rest keep these
// defaults. Numbers stay text, so an empty string can stand for an option that was not given, and
// the handlers do the range checks.
struct Args {
    std::string board;
    std::string channel;
    std::string mode = "0";
    bool option = false;
    std::string position;
    std::string z;
    // reset's --z is a flag and lands here, while load's --z takes a value and lands in z.
    bool zOnly = false;
    std::string wait;
    bool json = false;
};

// Binds references into `a`, so the caller must pass an Args that lives as long as the command.
CLI::App* AddCommand(CLI::App& parent, const char* name, const char* description, Args& a) {
    auto* command = AddCountingCommand(parent, name, description, a.board);
    command->add_option("CH", a.channel, "Channel 0-3")->required();
    return command;
}

// Returns its argument so that the test can sit inside a driver call: in Check(board).Handle() the
// device ID has to match before the call gets its handle. This relies on Fail not returning.
OpenBoard& Check(OpenBoard& board) {
    if (board.Name().deviceId != 0xB501) Fail(board.Name().Text() + " has no encoders (B501 has)");
    return board;
}

void Config(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    const auto mode = static_cast<int32_t>(ParseNumber(a.mode, "mode", 3));
    context.Prepare();
    OpenBoard board(name);
    QEDA_ENC_Config(Check(board).Handle(), ch, mode, a.option ? 1 : 0);
}

void Load(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    const int32_t position = ParseSigned(a.position, "position", kMinPosition, kMaxPosition);
    // Empty means --z was not given; `--z 0` is not empty and does load a Z count of 0.
    const bool withZ = !a.z.empty();
    const int32_t z = withZ ? ParseSigned(a.z, "Z count", -32768, 32767) : 0;
    context.Prepare();
    OpenBoard board(name);
    QEDA_ENC_Load(Check(board).Handle(), ch, position);
    // Check has already passed for this board one call earlier. The cast loses nothing, as z was
    // held to the int16_t range when it was parsed.
    if (withZ) QEDA_ENC_LoadZ(board.Handle(), ch, static_cast<int16_t>(z));
}

void Reset(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxChannel));
    context.Prepare();
    OpenBoard board(name);
    // One run resets either the Z count or the position, not both.
    if (a.zOnly) {
        QEDA_ENC_ResetZ(Check(board).Handle(), ch);
    } else {
        QEDA_ENC_Reset(Check(board).Handle(), ch);
    }
}

void Read(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const auto ch = static_cast<int32_t>(ParseNumber(a.channel, "channel", kMaxReadChannel));
    context.Prepare();
    OpenBoard board(name);
    // Checked on its own line so that a wrong board fails before the wait, not after it.
    Check(board);
    WaitFor(a.wait);
    const int32_t position = QEDA_ENC_Read(board.Handle(), ch);
    // False for channel 4: then ReadZ is not called, and the 0 put in z is printed in neither
    // format.
    const bool hasZ = ch <= static_cast<int32_t>(kMaxChannel);
    const int16_t z = hasZ ? QEDA_ENC_ReadZ(board.Handle(), ch) : 0;
    if (a.json) {
        std::vector<std::pair<std::string, std::string>> members{{"channel", std::to_string(ch)},
                                                                 {"position", std::to_string(position)}};
        if (hasZ) members.emplace_back("z", std::to_string(z));
        PrintJson(std::cout, board, members);
    } else if (hasZ) {
        std::cout << position << " (Z " << z << ")\n";
    } else {
        std::cout << position << "\n";
    }
}

}  // namespace

void AddEncoderCommand(CLI::App& app, Context& context) {
    auto* encoder = app.add_subcommand("encoder", "The encoder channels of B501");
    encoder->require_subcommand(1);

    // Each callback holds its own copy of the shared_ptr, which keeps the Args that the options
    // write into alive after this function returns. context is captured by reference and must
    // outlive the app.
    auto config = std::make_shared<Args>();
    auto* c = AddCommand(*encoder, "config", "Let a channel count, with its mode and option flag", *config);
    c->add_option("--mode", config->mode, "Counting mode 0-3 (default 0)");
    c->add_flag("--option", config->option, "Set the channel's option flag");
    c->callback([&context, config] { Config(context, *config); });

    auto load = std::make_shared<Args>();
    auto* l = AddCommand(*encoder, "load", "Load a position", *load);
    l->add_option("POSITION", load->position, "-8388608 to 8388607")->required();
    l->add_option("--z", load->z, "Also load this Z count (-32768 to 32767)");
    l->callback([&context, load] { Load(context, *load); });

    auto reset = std::make_shared<Args>();
    auto* r = AddCommand(*encoder, "reset", "Reset the position (or the Z count) to 0", *reset);
    r->add_flag("--z", reset->zOnly, "Reset the Z count instead");
    r->callback([&context, reset] { Reset(context, *reset); });

    auto read = std::make_shared<Args>();
    auto* d = AddCommand(*encoder, "read", "Read the position and Z count (channel 4: position only)", *read);
    AddWaitOption(*d, read->wait);
    d->add_flag("--json", read->json, "One JSON object");
    d->callback([&context, read] { Read(context, *read); });
}

}  // namespace qeda_tool
