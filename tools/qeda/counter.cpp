// qeda counter: the counters of a board, whichever kind it has.
//
//   counter config BOARD N [--rw M] [--mode M] [--bcd] COUNT   program an 8254 counter (RK boards)
//   counter load BOARD N COUNT                                 reload it with its control word
//   counter setup BOARD N --mode M [--clock CODE]              set a counter of 0xB502 up
//   counter read BOARD N [--wait MS] [--json]                  read its count
//   counter clear BOARD N                                      clear it (32-bit and 0xB502 counters)
//
// The kind follows the board: the RK boards (0xCxxx) have 8254-type 16-bit
// counters, 0xB502 ten 24-bit counters with an old count and a gate, the
// LV multifunction and analog boards two 32-bit counters.
#include "counting.h"

#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

// Programs, reloads, reads and clears counters from the command line, with three kinds of counter
// behind one command. AddCounterCommand gives each subcommand its own Args, and the callback
// parses the counter number and the count or mode, calls Prepare, opens the board and then lets
// KindOf choose which driver calls fit. Limits that depend on the kind can therefore be tested
// only once the board is open. Errors leave through Fail or the parsers; config, load, setup and
// clear print nothing when they succeed.
constexpr uint16_t kTenCounterBoard = 0xB502;
constexpr uint16_t kRkFamily = 0xC;
// The upper bound shared by all kinds, applied before the board is known. Narrower limits come
// later, from the driver's answer or from the check in Read.
constexpr uint32_t kMaxCounter = 9;

// The switches in Read and Clear have no default branch, so a new kind needs a case in both.
enum class Kind { Chip, Ten, Wide };

// Tests the exact ID first, then the top four bits, and treats what is left as Wide. 0xC401 >> 12
// is 0xC, so that board is Chip; 0xB101 >> 12 is 0xB, so it ends as Wide. Wide is a fallback and
// does not prove that the board has counters.
Kind KindOf(const OpenBoard& board) {
    const uint16_t id = board.Name().deviceId;
    if (id == kTenCounterBoard) return Kind::Ten;
    if ((id >> 12) == kRkFamily) return Kind::Chip;
    return Kind::Wide;
}

// Numbers stay as typed text, so an empty string can mean "not given" and the commands do the
// range checks with their own wording. The subcommands share this struct, and each fills just the
// fields it registers options for.
struct Args {
    std::string board;
    std::string counter;
    std::string count;
    std::string rw = "3";
    std::string mode;
    std::string clock;
    bool bcd = false;
    std::string wait;
    bool json = false;
};

// BOARD is registered before N, and a caller adds COUNT afterwards; positional arguments are
// filled in that order. The options keep references into the Args, which must outlive parsing.
CLI::App* AddCommand(CLI::App& parent, const char* name, const char* description, Args& a) {
    auto* command = AddCountingCommand(parent, name, description, a.board);
    command->add_option("N", a.counter, "Counter number (0-9)")->required();
    return command;
}

int32_t Counter(const Args& a) { return static_cast<int32_t>(ParseNumber(a.counter, "counter", kMaxCounter)); }

void Config(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t n = Counter(a);
    const uint32_t rw = ParseNumber(a.rw, "read/write mode", 3);
    // Without --mode the counter gets mode 0; setup instead makes the option required.
    const uint32_t mode = a.mode.empty() ? 0 : ParseNumber(a.mode, "counting mode", 5);
    const uint32_t count = ParseNumber(a.count, "count", 0xFFFF);
    context.Prepare();
    OpenBoard board(name);
    // Checked before the driver call, so a board of another kind never gets 8254 programming.
    if (KindOf(board) != Kind::Chip) Fail(name.Text() + " has no 8254-type counters (the RK boards have)");
    if (QEDA_SetCounter(board.Handle(), n, static_cast<int32_t>(rw), static_cast<int32_t>(mode), a.bcd ? 1 : 0,
                        static_cast<uint16_t>(count)) == 0) {
        Fail("the driver refused counter " + a.counter + " of " + name.Text());
    }
}

// Sends the count alone: mode, read/write setting and BCD are not passed, so use config first when
// those have to change.
void Load(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t n = Counter(a);
    const uint32_t count = ParseNumber(a.count, "count", 0xFFFF);
    context.Prepare();
    OpenBoard board(name);
    if (KindOf(board) != Kind::Chip) Fail(name.Text() + " has no 8254-type counters (the RK boards have)");
    if (QEDA_LoadCount(board.Handle(), n, static_cast<uint16_t>(count)) == 0) {
        Fail("the driver refused counter " + a.counter + " of " + name.Text());
    }
}

void Setup(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t n = Counter(a);
    const uint32_t mode = ParseNumber(a.mode, "mode", 2);
    // -1 stands for the counter input, and leaving --clock out gives the same. Otherwise the code
    // divides 5 MHz by a power of two: code 3 gives 5 MHz / 8 = 625 kHz.
    const int32_t clock = a.clock.empty() ? -1 : ParseSigned(a.clock, "clock code", -1, 15);
    context.Prepare();
    OpenBoard board(name);
    if (KindOf(board) != Kind::Ten) Fail(name.Text() + " is not the ten-counter board B502");
    if (QEDA_LV502_SetCounter(board.Handle(), n, static_cast<int32_t>(mode), clock) == 0) {
        Fail("the driver refused counter " + a.counter + " of " + name.Text());
    }
}

void Read(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t n = Counter(a);
    context.Prepare();
    OpenBoard board(name);
    // The time passes with the board already open and before any count is fetched, so the reading
    // shows the state at the end of the wait.
    WaitFor(a.wait);
    const QEDA_HANDLE h = board.Handle();
    switch (KindOf(board)) {
        case Kind::Chip: {
            const uint16_t count = QEDA_ReadCount(h, n);
            if (a.json) {
                PrintJson(std::cout, board, {{"counter", std::to_string(n)}, {"count", std::to_string(count)}});
            } else {
                std::cout << count << "\n";
            }
            return;
        }
        case Kind::Ten: {
            // Three separate driver calls, so the values are not one snapshot: a running counter
            // may move on between them.
            const uint32_t now = QEDA_LV502_ReadNowCount(h, n);
            const uint32_t old = QEDA_LV502_ReadOldCount(h, n);
            const uint32_t gate = QEDA_LV502_GetGateState(h, n);
            if (a.json) {
                PrintJson(std::cout, board,
                          {{"counter", std::to_string(n)}, {"count", std::to_string(now)}, {"old_count", std::to_string(old)},
                           {"gate", std::to_string(gate)}});
            } else {
                std::cout << now << " (old " << old << ", gate " << gate << ")\n";
            }
            return;
        }
        case Kind::Wide: {
            // The read below returns a bare count with no separate status, so the number has to be
            // checked here. Clear can rely on its call returning 0 instead.
            if (n > 1) Fail(name.Text() + " has 32-bit counters 0 and 1 only");
            const uint32_t count = QEDA_ReadCounter32(h, n);
            if (a.json) {
                PrintJson(std::cout, board, {{"counter", std::to_string(n)}, {"count", std::to_string(count)}});
            } else {
                std::cout << count << "\n";
            }
            return;
        }
    }
}

void Clear(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const int32_t n = Counter(a);
    context.Prepare();
    OpenBoard board(name);
    switch (KindOf(board)) {
        case Kind::Chip:
            // Fail throws, so control does not run on into the next case although there is no
            // break.
            Fail("an 8254 counter is cleared by loading a count: qeda counter load " + a.board + " " + a.counter + " 0");
        case Kind::Ten:
            QEDA_LV502_Clear(board.Handle(), n);
            return;
        case Kind::Wide:
            if (QEDA_ClearCounter32(board.Handle(), n) == 0) {
                Fail(name.Text() + " has no 32-bit counter " + a.counter);
            }
            return;
    }
}

}  // namespace

void AddCounterCommand(CLI::App& app, Context& context) {
    auto* counter = app.add_subcommand("counter", "Counters: 8254-type (RK), 32-bit (LV), the ten of B502");
    counter->require_subcommand(1);

    // The callback holds a copy of the shared pointer, which keeps the Args alive after this
    // function returns. The options refer to its fields and the callback reads them after parsing,
    // so a plain local would dangle. The context is captured by reference and must outlive the
    // app. The other subcommands follow the same pattern.
    auto config = std::make_shared<Args>();
    auto* c = AddCommand(*counter, "config", "Program an 8254 counter and load COUNT", *config);
    c->add_option("COUNT", config->count, "Initial count (0-65535; 0 means 65536)")->required();
    c->add_option("--rw", config->rw, "Read/write mode: 1 low byte, 2 high byte, 3 both (default)");
    c->add_option("--mode", config->mode, "Counting mode 0-5 (default 0)");
    c->add_flag("--bcd", config->bcd, "Count in BCD");
    c->callback([&context, config] { Config(context, *config); });

    auto load = std::make_shared<Args>();
    auto* l = AddCommand(*counter, "load", "Reload an 8254 counter with COUNT", *load);
    l->add_option("COUNT", load->count, "The count (0-65535)")->required();
    l->callback([&context, load] { Load(context, *load); });

    auto setup = std::make_shared<Args>();
    auto* s = AddCommand(*counter, "setup", "Set a counter of B502 up", *setup);
    s->add_option("--mode", setup->mode, "0 gated, 1 restarted at each gate edge, 2 free-running")->required();
    s->add_option("--clock", setup->clock, "Internal clock code 0-15 (5 MHz / 2^code); -1 or none: the counter input");
    s->callback([&context, setup] { Setup(context, *setup); });

    auto read = std::make_shared<Args>();
    auto* r = AddCommand(*counter, "read", "Read a counter", *read);
    AddWaitOption(*r, read->wait);
    r->add_flag("--json", read->json, "One JSON object");
    r->callback([&context, read] { Read(context, *read); });

    auto clear = std::make_shared<Args>();
    auto* k = AddCommand(*counter, "clear", "Clear a counter", *clear);
    k->callback([&context, clear] { Clear(context, *clear); });
}

}  // namespace qeda_tool
