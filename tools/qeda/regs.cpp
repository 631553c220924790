// qeda regs: raw 32-bit register access on a base the driver reports.
//
//   regs read BOARD BASE INDEX [--count N]   registers BASE + 4 * INDEX ..
//   regs write BOARD BASE INDEX VALUE
//
// BASE must be one of the port or memory bases `qeda info` shows, or pK /
// mK for the K-th of them; the tool picks the port or the memory access from
// the list the base is in. The
// driver refuses a register outside the window; a refused read cannot be
// told from a register that reads 0, so reads are checked against the
// window's length (from the rack) before anything is sent.
#include "tool.h"

#include <algorithm>
#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxIndex = 0x3FFF;  // the largest window is 64 KiB

struct Options {
    std::string board;
    std::string base;
    std::string index;
    std::string value;  // write: VALUE; read: --count
};

struct Base {
    uint32_t address;
    bool memory;
    size_t ordinal;  // among the board's port or memory bases
};

// Refuses registers first .. first + count - 1 when they leave the window
// of `base`. The k-th port (memory) base is the board's k-th port (memory)
// window in BAR order.
void CheckInsideWindow(const OpenBoard& board, const Base& base, uint32_t first, uint32_t count) {
    const auto entry = RackEntry(board.Name());
    if (!entry) return;  // the driver still refuses; the read then shows 0
    const boards::WindowKind kind = base.memory ? boards::WindowKind::Memory : boards::WindowKind::Port;
    size_t seen = 0;
    for (const boards::WindowSpec& window : WindowsOf(*entry)) {
        if (window.kind != kind || seen++ != base.ordinal) continue;
        const uint32_t registers = window.length / 4;
        if (uint64_t{first} + count > registers) {
            UsageError("index " + std::to_string(first + count - 1) + " lies outside the window at " +
                       Hex(base.address) + " of " + board.Name().Text() + " (" + Hex(window.length, 0) +
                       " bytes: indexes 0-" + std::to_string(registers - 1) + ")");
        }
        return;
    }
}

// BASE is a base as `qeda info` shows it, or pK / mK for the K-th port or
// memory base. Memory bases are where the driver mapped the windows and
// change from run to run; the short forms name them in any run.
Base ResolveBase(const OpenBoard& board, const std::string& text) {
    const Resources resources = QueryResources(board);
    if (text.size() == 2 && (text[0] == 'p' || text[0] == 'm') && text[1] >= '0' && text[1] <= '9') {
        const bool memory = text[0] == 'm';
        const auto& bases = memory ? resources.memoryBases : resources.portBases;
        const size_t k = static_cast<size_t>(text[1] - '0');
        if (k >= bases.size()) {
            UsageError(board.Name().Text() + " has " + std::to_string(bases.size()) + " " +
                       (memory ? "memory" : "port") + " bases, so there is no " + text);
        }
        return {bases[k], memory, k};
    }
    const uint32_t address = ParseNumber(text, "base", 0xFFFFFFFF);
    const auto ordinal = [address](const std::vector<uint32_t>& bases) {
        return static_cast<size_t>(std::find(bases.begin(), bases.end(), address) - bases.begin());
    };
    if (const size_t k = ordinal(resources.portBases); k < resources.portBases.size()) return {address, false, k};
    if (const size_t k = ordinal(resources.memoryBases); k < resources.memoryBases.size()) return {address, true, k};
    std::string bases;
    for (const uint32_t b : resources.portBases) bases += " " + Hex(b) + " (ports)";
    for (const uint32_t b : resources.memoryBases) bases += " " + Hex(b) + " (memory)";
    UsageError(text + " is not a register base of " + board.Name().Text() +
               (bases.empty() ? " (it reports none)" : "; its bases are" + bases));
}

void Read(Context& context, const Options& o) {
    const BoardName name = ParseBoardName(o.board);
    const uint32_t index = ParseNumber(o.index, "index", kMaxIndex);
    const uint32_t count = o.value.empty() ? 1 : ParseNumber(o.value, "count", kMaxIndex + 1);
    context.Prepare();
    OpenBoard board(name);
    const Base base = ResolveBase(board, o.base);
    CheckInsideWindow(board, base, index, count);
    for (uint32_t k = index; k < index + count; ++k) {
        const auto i = static_cast<int32_t>(k);
        const uint32_t value = base.memory ? QEDA_ReadMemPortDW(board.Handle(), base.address, i)
                                           : QEDA_ReadIoPortDW(board.Handle(), base.address, i);
        std::cout << Hex(value, 8) << "\n";
    }
}

void Write(Context& context, const Options& o) {
    const BoardName name = ParseBoardName(o.board);
    const uint32_t index = ParseNumber(o.index, "index", kMaxIndex);
    const uint32_t value = ParseNumber(o.value, "value", 0xFFFFFFFF);
    context.Prepare();
    OpenBoard board(name);
    const Base base = ResolveBase(board, o.base);
    const auto i = static_cast<int32_t>(index);
    const int32_t done = base.memory ? QEDA_WriteMemPortDW(board.Handle(), base.address, i, value)
                                     : QEDA_WriteIoPortDW(board.Handle(), base.address, i, value);
    if (done == 0) {
        Fail("the driver refused the write to " + Hex(base.address) + " index " + o.index + " of " +
             name.Text() + " (outside the window?)");
    }
}

CLI::App* AddRegister(CLI::App& parent, const char* name, const char* description, Options& o) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("BOARD", o.board, "The board, e.g. B101, B101:1, 0xC401")->required();
    command->add_option("BASE", o.base, "A base `qeda info` shows, or pK / mK: its K-th port / memory base")
        ->required();
    command->add_option("INDEX", o.index, "Register index in 32-bit units")->required();
    return command;
}

}  // namespace

void AddRegsCommand(CLI::App& app, Context& context) {
    auto* regs = app.add_subcommand("regs", "Raw 32-bit register access");
    regs->require_subcommand(1);

    auto read = std::make_shared<Options>();
    auto* readCommand = AddRegister(*regs, "read", "Read registers BASE + 4 * INDEX onwards, one per line", *read);
    readCommand->add_option("--count", read->value, "How many registers (default 1)")->type_name("N");
    readCommand->callback([&context, read] { Read(context, *read); });

    auto write = std::make_shared<Options>();
    auto* writeCommand = AddRegister(*regs, "write", "Write VALUE to register BASE + 4 * INDEX", *write);
    writeCommand->add_option("VALUE", write->value, "32-bit value")->required();
    writeCommand->callback([&context, write] { Write(context, *write); });
}

}  // namespace qeda_tool
