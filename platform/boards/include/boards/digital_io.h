// Digital input and output lines of a board, for every register layout the
// family uses.
//
// Lines are numbered as applications number them: input line L is the L-th
// input, output line L the L-th output, whatever register and bit carry it
// and whether the hardware inverts it. "Input line L is on" therefore means
// an application reading line L gets 1; the model applies the inversion of
// the board's input stage itself. Output levels are what the board drives on
// each output line, taken from the register bits the host wrote.
//
// Where lines sit depends on the layout, on properties fixed at power-up
// (the board generation, the modules fitted) and, for some layouts, on the
// direction (usage) register. The line maps of every usage are built at
// power-up, so a register access never builds anything.
//
// Input levels come from the board's signals (LogicInput::Digital), read at
// the virtual time of each access; SetInput puts a constant level there. The
// part publishes its output levels as the board's digital output reader.
//
// Register map (declared by this part):
//   input/output registers   read: the input lines' levels (bits that carry
//                            no input read 0); write: the output lines
//   output-only registers    write-only (0xB402's banks, output modules);
//                            a read is a fault and returns 0xFFFFFFFF
//   input-only registers     read-only (0xB403's banks, input modules)
//   usage registers          write-only
//   module code registers    0xB434: read: the module's code (0xFF: empty
//                            slot); slot 0's also takes writes (start-up
//                            clears the input-change interrupt control
//                            there), slot 1's is read-only
//   empty module slot        0xB434: reads float high, writes go nowhere
//
// Start-up clears the 64-line board's first output group on every model
// before it knows the model (window 1 + 0x0 and + 0x4 of the newer
// generation). Input registers there take such writes and ignore them, as
// the hardware does.
#pragma once

#include <boards/board.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace boards {

enum class DioLayout : uint8_t {
    None,
    // One 32-bit register; input and output line k both on bit k.
    Plain,
    // 16 lines per register in the low 16 bits of +0x0, +0x4, +0x8, +0xC of
    // window 1, or of window 3 on the older board generation.
    Banks16,
    // Two 8-line ports (window 3 + 0x0 and + 0x4) whose directions the usage
    // register (window 3 + 0x8) sets: bit 0 makes port A an output, bit 1
    // port B. Input lines are numbered over the input ports in the order A,
    // B; output lines likewise over the output ports.
    PortPair,
    // 16 base lines on window 1 + 0x8/+0xC (8 each) plus two module slots
    // (slot 0: window 1 + 0x0/+0x4, slot 1: window 2 + 0x0/+0x4, 8 lines a
    // register), module codes at window 1 + 0x10 and window 2 + 0x10. Lines
    // from 16 on are numbered over the modules in slot order. Every input
    // reads inverted.
    Modular,
    // 32 lines: on the older generation one register (window 3 + 0x0), on
    // the newer two of 16 (window 3 + 0x0, + 0x4). The usage register
    // (window 4 + 0x0) value 1 moves the inputs: to bits 16-31 on the older
    // generation, to window 3 + 0x4 on the newer.
    Split,
};

struct DioSpec {
    DioLayout layout = DioLayout::None;
    unsigned window = 3;   // Plain: where the register is
    uint32_t offset = 0;
    unsigned inputs = 0;   // Plain, Banks16: line counts
    unsigned outputs = 0;
    // Plain: a usage register in the same window that moves no line (it
    // sets what the board's other functions do with them); -1: none.
    int usageOffset = -1;
};

enum class ModuleKind : uint8_t { None, Inputs8, Inputs16, Outputs16 };

class DigitalIo : public Part {
public:
    // Register positions of the fixed layouts.
    static constexpr unsigned kPortWindow = 3;
    static constexpr uint32_t kPortA = 0x0;
    static constexpr uint32_t kPortB = 0x4;
    static constexpr uint32_t kPortUsage = 0x8;
    static constexpr uint32_t kUsagePortAOut = 1u << 0;
    static constexpr uint32_t kUsagePortBOut = 1u << 1;

    static constexpr unsigned kBankWindowNewer = 1;
    static constexpr unsigned kBankWindowOlder = 3;
    static constexpr uint32_t kBankStride = 0x4;
    static constexpr unsigned kBankLines = 16;

    static constexpr uint32_t kBaseLow = 0x8;    // window 1, lines 0-7
    static constexpr uint32_t kBaseHigh = 0xC;   // window 1, lines 8-15
    static constexpr uint32_t kModuleLow = 0x0;  // of the slot's window
    static constexpr uint32_t kModuleHigh = 0x4;
    static constexpr uint32_t kModuleCode = 0x10;
    static constexpr unsigned kModuleSlots = 2;
    static constexpr uint8_t kNoModuleCode = 0xFF;
    // One code of each kind, for tests and racks; KindOfModule knows all.
    static constexpr uint8_t kCodeInputs16 = 0x20;
    static constexpr uint8_t kCodeInputs8 = 0x28;
    static constexpr uint8_t kCodeOutputs16 = 0x40;

    static constexpr unsigned kSplitWindow = 3;
    static constexpr uint32_t kSplitLow = 0x0;
    static constexpr uint32_t kSplitHigh = 0x4;
    static constexpr unsigned kSplitUsageWindow = 4;
    static constexpr uint32_t kSplitUsage = 0x0;
    static constexpr uint32_t kSplitUsageInputsHigh = 1;

    using Modules = std::array<std::optional<uint8_t>, kModuleSlots>;

    // `olderGeneration`: the board is of the older generation (Banks16 and
    // Split layouts), as fixed at power-up.
    DigitalIo(Board& board, const DioSpec& spec, bool olderGeneration, const Modules& modules = {});

    static ModuleKind KindOfModule(uint8_t code);

    // Inputs, by application line number: constant levels on the board's
    // digital input signals (SetInputs replaces all of them).
    void SetInput(unsigned line, bool on);
    void SetInputs(const std::set<unsigned>& linesOn);
    bool Input(unsigned line) const;

    // Outputs as the board drives them now.
    bool Output(unsigned line) const;
    // Bit k is output line 32 * group + k.
    uint32_t OutputGroup(unsigned group) const;

    // Line counts in the current configuration.
    unsigned InputCount() const;
    unsigned OutputCount() const;

    std::optional<uint8_t> ModuleCode(unsigned slot) const;

    const DioSpec& Spec() const { return m_spec; }
    bool OlderGeneration() const { return m_olderGeneration; }

private:
    struct LineBit {
        unsigned window;
        uint32_t offset;
        unsigned bit;
    };
    struct LineMap {
        std::vector<LineBit> inputs;   // index = application line
        std::vector<LineBit> outputs;
        bool invertInputs = false;
    };

    // Line maps are indexed by the usage variant of the layout.
    static constexpr unsigned kVariants = 4;
    LineMap BuildMap(unsigned variant) const;
    void MapPortPair(LineMap& map, uint32_t usage) const;
    void MapModular(LineMap& map) const;
    void MapSplit(LineMap& map, bool inputsHigh) const;
    const LineMap& CurrentMap() const;
    void DeclareRegisters();
    void DeclareInputOutput(unsigned window, uint32_t offset, const char* name);
    void DeclareInputOnly(unsigned window, uint32_t offset, const char* name);
    bool InputOn(unsigned line) const;
    uint32_t ReadRegister(unsigned window, uint32_t offset) const;

    Board& m_board;
    const DioSpec m_spec;
    const bool m_olderGeneration;
    const Modules m_modules;
    std::array<LineMap, kVariants> m_maps;
};

}  // namespace boards
