// Digital lines and modules: maps application line numbers onto register
// bits for each layout, declares the registers and answers the input
// registers from the line levels a test or rack sets.
#include "boards/digital_io.h"

#include "boards/signal_sources.h"

namespace boards {

namespace {

// Gives application digital lines a place in the board's registers. At construction it builds one
// line map per usage variant and declares the matching registers; later the usage register's
// latched value picks the map in force. Input register reads gather line levels from the board
// signals through that map, and output queries look up the line's bit in the latched register
// value. BuildMap and DeclareRegisters must agree on windows and offsets for each layout.
constexpr unsigned kPortLines = 8;
constexpr uint32_t kPortMask = 0xFF;
constexpr unsigned kModuleRegisterLines = 8;
constexpr unsigned kBaseLines = 16;
constexpr unsigned kSplitLines = 32;
constexpr unsigned kSplitHalf = 16;
constexpr unsigned kBanks = 4;
// Two bits, so the masked usage value is a map index from 0 to 3.
constexpr uint32_t kUsageDirectionBits = 0x3;
constexpr uint32_t kFloating = 0xFFFFFFFF;  // what an undriven register reads

// Data registers are read and written 32 bits at a time; the usage
// registers also take the byte writes of the driver's memory mode.
constexpr uint8_t kDataWidths = kWidth32;
constexpr uint8_t kUsageWidths = kWidth8 | kWidth32;

struct ModuleCodeKind {
    uint8_t code;
    ModuleKind kind;
};

// Module codes as the modules report them in their code register.
constexpr ModuleCodeKind kModuleCodes[] = {
    {0x20, ModuleKind::Inputs16}, {0x21, ModuleKind::Inputs16}, {0x24, ModuleKind::Inputs16},
    {0x25, ModuleKind::Inputs16}, {0x34, ModuleKind::Inputs16}, {0x35, ModuleKind::Inputs16},
    {0x28, ModuleKind::Inputs8},  {0x29, ModuleKind::Inputs8},  {0x2C, ModuleKind::Inputs8},
    {0x2D, ModuleKind::Inputs8},  {0x3C, ModuleKind::Inputs8},  {0x3D, ModuleKind::Inputs8},
    {0x40, ModuleKind::Outputs16}, {0x41, ModuleKind::Outputs16}, {0x50, ModuleKind::Outputs16},
    {0x51, ModuleKind::Outputs16},
};

// Module slot s sits in window s + 1.
constexpr unsigned SlotWindow(unsigned slot) { return slot + 1; }

}  // namespace

DigitalIo::DigitalIo(Board& board, const DioSpec& spec, bool olderGeneration,
                     const Modules& modules)
    : m_board(board), m_spec(spec), m_olderGeneration(olderGeneration), m_modules(modules) {
    // Built before the registers are declared, because their read handlers use the maps.
    for (unsigned variant = 0; variant < kVariants; ++variant) {
        m_maps[variant] = BuildMap(variant);
    }
    DeclareRegisters();
    m_board.Signals().SetDigitalOutputReader([this](unsigned line) {
        // One lock covers the range check and the read, so the usage cannot change between them;
        // both calls lock again, which relies on a re-entrant board lock. Lines outside the
        // current map give -1.
        auto guard = m_board.Lock();
        return line < OutputCount() ? static_cast<int>(Output(line)) : -1;
    });
}

ModuleKind DigitalIo::KindOfModule(uint8_t code) {
    for (const auto& entry : kModuleCodes) {
        if (entry.code == code) {
            return entry.kind;
        }
    }
    // An unlisted code is handled like an empty slot: its lines are not mapped and its data
    // registers float.
    return ModuleKind::None;
}

// --- Register map -----------------------------------------------------------------

void DigitalIo::DeclareInputOutput(unsigned window, uint32_t offset, const char* name) {
    m_board.Declare(window, offset,
                    RegSpec::Control(
                        name, [this, window, offset](const RegCycle&) { return ReadRegister(window, offset); },
                        {}, kDataWidths));
}

void DigitalIo::DeclareInputOnly(unsigned window, uint32_t offset, const char* name) {
    m_board.Declare(window, offset,
                    RegSpec::Input(
                        name, [this, window, offset](const RegCycle&) { return ReadRegister(window, offset); },
                        kDataWidths));
}

void DigitalIo::DeclareRegisters() {
    switch (m_spec.layout) {
    case DioLayout::None:
        break;
    case DioLayout::Plain:
        // Inputs and outputs share one offset, so a board with both needs a single register: reads
        // give the inputs, and writes set the outputs.
        if (m_spec.inputs > 0 && m_spec.outputs > 0) {
            DeclareInputOutput(m_spec.window, m_spec.offset, "digital inputs/outputs");
        } else if (m_spec.inputs > 0) {
            DeclareInputOnly(m_spec.window, m_spec.offset, "digital inputs");
        } else if (m_spec.outputs > 0) {
            m_board.Declare(m_spec.window, m_spec.offset,
                            RegSpec::Output("digital outputs", {}, kDataWidths));
        }
        // A negative offset means the board has no usage register.
        if (m_spec.usageOffset >= 0) {
            m_board.Declare(m_spec.window, static_cast<uint32_t>(m_spec.usageOffset),
                            RegSpec::Output("digital usage", {}, kUsageWidths));
        }
        break;
    case DioLayout::Banks16: {
        static constexpr const char* kInOut[kBanks] = {"input/output bank 0", "input/output bank 1",
                                                       "input/output bank 2", "input/output bank 3"};
        static constexpr const char* kIn[kBanks] = {"input bank 0", "input bank 1", "input bank 2",
                                                    "input bank 3"};
        static constexpr const char* kOut[kBanks] = {"output bank 0", "output bank 1", "output bank 2",
                                                     "output bank 3"};
        // Banks come in pairs of one 32-line group: a board with any line of
        // a group decodes both of its registers.
        const unsigned window = m_olderGeneration ? kBankWindowOlder : kBankWindowNewer;
        for (unsigned bank = 0; bank < kBanks; ++bank) {
            // First line of the bank's pair: with 16-line banks, banks 0 and 1 give 0, and banks 2
            // and 3 give 32. A board with 8 inputs therefore still gets input banks 0 and 1, but
            // not 2 and 3.
            const unsigned groupStart = (bank / 2) * 2 * kBankLines;
            const bool in = m_spec.inputs > groupStart;
            const bool out = m_spec.outputs > groupStart;
            const uint32_t offset = bank * kBankStride;
            if (in && out) {
                DeclareInputOutput(window, offset, kInOut[bank]);
            } else if (in) {
                DeclareInputOnly(window, offset, kIn[bank]);
            } else if (out) {
                m_board.Declare(window, offset, RegSpec::Output(kOut[bank], {}, kDataWidths));
            }
        }
        break;
    }
    case DioLayout::PortPair:
        DeclareInputOutput(kPortWindow, kPortA, "port A");
        DeclareInputOutput(kPortWindow, kPortB, "port B");
        m_board.Declare(kPortWindow, kPortUsage, RegSpec::Output("port directions", {}, kUsageWidths));
        break;
    case DioLayout::Modular:
        DeclareInputOutput(1, kBaseLow, "base lines 0-7");
        DeclareInputOutput(1, kBaseHigh, "base lines 8-15");
        for (unsigned slot = 0; slot < kModuleSlots; ++slot) {
            static constexpr const char* kLow[kModuleSlots] = {"module 0 lines 0-7", "module 1 lines 0-7"};
            static constexpr const char* kHigh[kModuleSlots] = {"module 0 lines 8-15", "module 1 lines 8-15"};
            const unsigned window = SlotWindow(slot);
            const ModuleKind kind = m_modules[slot] ? KindOfModule(*m_modules[slot]) : ModuleKind::None;
            // An empty slot (or the unused half of an 8-line module) decodes
            // nothing: reads float high and writes go nowhere.
            RegSpec empty;
            empty.name = "empty module slot";
            empty.readable = true;
            empty.writable = true;
            empty.read = [](const RegCycle&) { return kFloating; };
            switch (kind) {
            case ModuleKind::None:
                m_board.Declare(window, kModuleLow, empty);
                m_board.Declare(window, kModuleHigh, empty);
                break;
            case ModuleKind::Inputs8:
                DeclareInputOnly(window, kModuleLow, kLow[slot]);
                // The module has eight lines, so its upper register behaves like an empty slot.
                m_board.Declare(window, kModuleHigh, empty);
                break;
            case ModuleKind::Inputs16:
                DeclareInputOnly(window, kModuleLow, kLow[slot]);
                DeclareInputOnly(window, kModuleHigh, kHigh[slot]);
                break;
            case ModuleKind::Outputs16:
                m_board.Declare(window, kModuleLow, RegSpec::Output(kLow[slot], {}, kDataWidths));
                m_board.Declare(window, kModuleHigh, RegSpec::Output(kHigh[slot], {}, kDataWidths));
                break;
            }
            auto code = [this, slot](const RegCycle&) {
                // The raw code is reported even when KindOfModule does not know it; an empty slot
                // reports kNoModuleCode.
                return uint32_t{m_modules[slot].value_or(kNoModuleCode)};
            };
            // Slot 0's code register is also the input-change interrupt
            // control on write (start-up clears it); slot 1's is read-only.
            if (slot == 0) {
                m_board.Declare(window, kModuleCode,
                                RegSpec::Control("module 0 code / interrupt control", code, {}, kDataWidths));
            } else {
                m_board.Declare(window, kModuleCode, RegSpec::Input("module 1 code", code, kDataWidths));
            }
        }
        break;
    case DioLayout::Split:
        // The older generation holds all 32 lines in one register, the newer one splits them into
        // two of 16. MapSplit makes the same choice.
        if (m_olderGeneration) {
            DeclareInputOutput(kSplitWindow, kSplitLow, "lines 0-31");
        } else {
            DeclareInputOutput(kSplitWindow, kSplitLow, "lines 0-15");
            DeclareInputOutput(kSplitWindow, kSplitHigh, "lines 16-31");
        }
        m_board.Declare(kSplitUsageWindow, kSplitUsage, RegSpec::Output("line usage", {}, kUsageWidths));
        break;
    }
}

// --- Line maps ------------------------------------------------------------------

DigitalIo::LineMap DigitalIo::BuildMap(unsigned variant) const {
    // A line's position in its vector is its application line number, so the order of the
    // push_back calls defines the numbering.
    LineMap map;
    switch (m_spec.layout) {
    case DioLayout::None:
        break;
    case DioLayout::Plain:
        for (unsigned k = 0; k < m_spec.inputs; ++k) {
            map.inputs.push_back({m_spec.window, m_spec.offset, k});
        }
        for (unsigned k = 0; k < m_spec.outputs; ++k) {
            map.outputs.push_back({m_spec.window, m_spec.offset, k});
        }
        break;
    case DioLayout::Banks16: {
        const unsigned window = m_olderGeneration ? kBankWindowOlder : kBankWindowNewer;
        auto bankBit = [window](unsigned line) {
            return LineBit{window, (line / kBankLines) * kBankStride, line % kBankLines};
        };
        for (unsigned line = 0; line < m_spec.inputs; ++line) {
            map.inputs.push_back(bankBit(line));
        }
        for (unsigned line = 0; line < m_spec.outputs; ++line) {
            map.outputs.push_back(bankBit(line));
        }
        break;
    }
    case DioLayout::PortPair:
        MapPortPair(map, variant);
        break;
    case DioLayout::Modular:
        MapModular(map);
        break;
    case DioLayout::Split:
        // The variant that equals the usage value gets the reduced input map; the other variants
        // build the same full map.
        MapSplit(map, variant == kSplitUsageInputsHigh);
        break;
    }
    return map;
}

void DigitalIo::MapPortPair(LineMap& map, uint32_t usage) const {
    const struct {
        uint32_t offset;
        bool output;
    } ports[] = {{kPortA, (usage & kUsagePortAOut) != 0}, {kPortB, (usage & kUsagePortBOut) != 0}};
    for (const auto& port : ports) {
        auto& lines = port.output ? map.outputs : map.inputs;
        for (unsigned bit = 0; bit < kPortLines; ++bit) {
            lines.push_back({kPortWindow, port.offset, bit});
        }
    }
}

void DigitalIo::MapModular(LineMap& map) const {
    // In this layout an input that is on reads as 0, so an unconnected line reads as 1.
    map.invertInputs = true;
    for (unsigned line = 0; line < kBaseLines; ++line) {
        const LineBit base{1, line < kModuleRegisterLines ? kBaseLow : kBaseHigh,
                           line % kModuleRegisterLines};
        map.inputs.push_back(base);
        map.outputs.push_back(base);
    }
    for (unsigned slot = 0; slot < kModuleSlots; ++slot) {
        const ModuleKind kind =
            m_modules[slot] ? KindOfModule(*m_modules[slot]) : ModuleKind::None;
        const unsigned window = SlotWindow(slot);
        // Module lines are numbered after the 16 base lines, in slot order. An 8-input module in
        // slot 0 takes inputs 16 to 23, so inputs in slot 1 start at 24; an output module in slot
        // 1 would start at output 16 instead.
        const unsigned lines = kind == ModuleKind::Inputs8 ? 8 : kind == ModuleKind::None ? 0 : 16;
        auto& target = kind == ModuleKind::Outputs16 ? map.outputs : map.inputs;
        for (unsigned line = 0; line < lines; ++line) {
            target.push_back({window, line < kModuleRegisterLines ? kModuleLow : kModuleHigh,
                              line % kModuleRegisterLines});
        }
    }
}

void DigitalIo::MapSplit(LineMap& map, bool inputsHigh) const {
    if (m_olderGeneration) {
        // One 32-bit register.
        const unsigned inputs = inputsHigh ? kSplitHalf : kSplitLines;
        const unsigned first = inputsHigh ? kSplitHalf : 0;
        for (unsigned line = 0; line < inputs; ++line) {
            map.inputs.push_back({kSplitWindow, kSplitLow, first + line});
        }
        for (unsigned line = 0; line < kSplitLines; ++line) {
            map.outputs.push_back({kSplitWindow, kSplitLow, line});
        }
        return;
    }
    auto half = [](unsigned line) {
        return LineBit{kSplitWindow, line < kSplitHalf ? kSplitLow : kSplitHigh, line % kSplitHalf};
    };
    if (inputsHigh) {
        for (unsigned line = 0; line < kSplitHalf; ++line) {
            map.inputs.push_back({kSplitWindow, kSplitHigh, line});
        }
    } else {
        for (unsigned line = 0; line < kSplitLines; ++line) {
            map.inputs.push_back(half(line));
        }
    }
    for (unsigned line = 0; line < kSplitLines; ++line) {
        map.outputs.push_back(half(line));
    }
}

// The map of the usage now in force; built at power-up, never per access.
const DigitalIo::LineMap& DigitalIo::CurrentMap() const {
    switch (m_spec.layout) {
    case DioLayout::PortPair:
        // The mask keeps the index inside the four direction variants whatever else was written to
        // the register.
        return m_maps[m_board.Latch(kPortWindow, kPortUsage) & kUsageDirectionBits];
    case DioLayout::Split:
        // Only the low byte is compared, and any other value falls back to the full map.
        return (m_board.Latch(kSplitUsageWindow, kSplitUsage) & 0xFF) == kSplitUsageInputsHigh
                   ? m_maps[kSplitUsageInputsHigh]
                   : m_maps[0];
    default:
        return m_maps[0];
    }
}

// --- Registers ------------------------------------------------------------------------

// Lines read their signals at the virtual time of the access.
bool DigitalIo::InputOn(unsigned line) const {
    return m_board.Signals().LogicLevel(LogicInput::Digital, line, m_board.Clock().NowNs());
}

// Input lines answer from their levels; bits that carry no input read 0,
// except on a port set to output, whose pins show the levels it drives.
uint32_t DigitalIo::ReadRegister(unsigned window, uint32_t offset) const {
    const LineMap& map = CurrentMap();
    uint32_t value = 0;
    if (m_spec.layout == DioLayout::PortPair) {
        for (const LineBit& lb : map.outputs) {
            if (lb.window == window && lb.offset == offset) {
                value = m_board.Latch(window, offset) & kPortMask;
                break;
            }
        }
    }
    // The register's lines, then their levels in one look-up.
    unsigned lines[BoardSignals::kMaxLevels];
    unsigned bits[BoardSignals::kMaxLevels];
    size_t n = 0;
    for (unsigned line = 0; line < map.inputs.size() && n < BoardSignals::kMaxLevels; ++line) {
        const LineBit& lb = map.inputs[line];
        if (lb.window == window && lb.offset == offset) {
            lines[n] = line;
            bits[n] = lb.bit;
            ++n;
        }
    }
    if (n == 0) return value;
    const uint64_t on = m_board.Signals().LogicLevels(LogicInput::Digital, lines, n, m_board.Clock().NowNs());
    for (size_t i = 0; i < n; ++i) value = WithBit(value, bits[i], (((on >> i) & 1) != 0) != map.invertInputs);
    return value;
}

// --- Test and rack interface -------------------------------------------------------------

void DigitalIo::SetInput(unsigned line, bool on) {
    m_board.Signals().SetLogicInput(LogicInput::Digital, line, ConstantLevel(on));
}

void DigitalIo::SetInputs(const std::set<unsigned>& linesOn) {
    BoardSignals& signals = m_board.Signals();
    // Clearing first turns off the lines that are not in the set. Listeners run for the clear and
    // again for each line, so a set of two lines gives three notifications with partial states in
    // between.
    signals.ClearLogicInputs(LogicInput::Digital);
    for (const unsigned line : linesOn) {
        signals.SetLogicInput(LogicInput::Digital, line, ConstantLevel(true));
    }
}

// Returns the line's level itself, without the inversion a register read may apply and without
// checking that the current map has such a line.
bool DigitalIo::Input(unsigned line) const { return InputOn(line); }

bool DigitalIo::Output(unsigned line) const {
    auto guard = m_board.Lock();
    const LineMap& map = CurrentMap();
    // The number of outputs depends on the usage in force, so a line valid earlier may now be out
    // of range; it reads as off.
    if (line >= map.outputs.size()) {
        return false;
    }
    const LineBit& lb = map.outputs[line];
    return Bit(m_board.Latch(lb.window, lb.offset), lb.bit);
}

uint32_t DigitalIo::OutputGroup(unsigned group) const {
    auto guard = m_board.Lock();
    uint32_t word = 0;
    for (unsigned k = 0; k < 32; ++k) {
        word = WithBit(word, k, Output(32 * group + k));
    }
    return word;
}

unsigned DigitalIo::InputCount() const {
    auto guard = m_board.Lock();
    // Can change at run time in the layouts where CurrentMap follows the usage register.
    return static_cast<unsigned>(CurrentMap().inputs.size());
}

unsigned DigitalIo::OutputCount() const {
    auto guard = m_board.Lock();
    return static_cast<unsigned>(CurrentMap().outputs.size());
}

std::optional<uint8_t> DigitalIo::ModuleCode(unsigned slot) const {
    auto guard = m_board.Lock();
    return slot < kModuleSlots ? m_modules[slot] : std::nullopt;
}

}  // namespace boards
