// Digital lines and modules: maps application line numbers onto register
// bits for each layout, and answers the input registers from the line levels
// a test or rack sets.
#include "boards/digital_io.h"

#include "boards/signal_sources.h"

namespace boards {

namespace {

constexpr unsigned kPortLines = 8;
constexpr unsigned kModuleRegisterLines = 8;
constexpr unsigned kBaseLines = 16;
constexpr unsigned kSplitLines = 32;
constexpr unsigned kSplitHalf = 16;
constexpr unsigned kBanks = 4;
constexpr uint32_t kUsageDirectionBits = 0x3;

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

DigitalIo::DigitalIo(Board& board, const DioSpec& spec, std::function<bool()> olderGeneration,
                     const Modules& modules)
    : m_board(board), m_spec(spec), m_olderGeneration(std::move(olderGeneration)),
      m_modules(modules) {
    m_board.Signals().SetDigitalOutputReader([this](unsigned line) {
        auto guard = m_board.Lock();
        return line < OutputCount() ? static_cast<int>(Output(line)) : -1;
    });
    switch (m_spec.layout) {
    case DioLayout::None:
        break;
    case DioLayout::Plain:
        Claim(m_spec.window, m_spec.offset);
        break;
    case DioLayout::Banks16:
        for (unsigned bank = 0; bank < kBanks; ++bank) {
            Claim(kBankWindowNewer, bank * kBankStride);
            Claim(kBankWindowOlder, bank * kBankStride);
        }
        break;
    case DioLayout::PortPair:
        Claim(kPortWindow, kPortA);
        Claim(kPortWindow, kPortB);
        break;
    case DioLayout::Modular:
        Claim(1, kBaseLow);
        Claim(1, kBaseHigh);
        for (unsigned slot = 0; slot < kModuleSlots; ++slot) {
            Claim(SlotWindow(slot), kModuleLow);
            Claim(SlotWindow(slot), kModuleHigh);
            m_board.OnRead(SlotWindow(slot), kModuleCode, [this, slot](const RegCycle&) {
                return uint32_t{m_modules[slot].value_or(kNoModuleCode)};
            });
        }
        break;
    case DioLayout::Split:
        Claim(kSplitWindow, kSplitLow);
        Claim(kSplitWindow, kSplitHigh);
        break;
    }
}

ModuleKind DigitalIo::KindOfModule(uint8_t code) {
    for (const auto& entry : kModuleCodes) {
        if (entry.code == code) {
            return entry.kind;
        }
    }
    return ModuleKind::None;
}

void DigitalIo::Claim(unsigned window, uint32_t offset) {
    m_board.OnRead(window, offset, [this, window, offset](const RegCycle& cycle) {
        return ReadRegister(window, offset, cycle.previous);
    });
}

// --- Line maps ------------------------------------------------------------------

DigitalIo::LineMap DigitalIo::CurrentMap() const {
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
        const unsigned window = m_olderGeneration() ? kBankWindowOlder : kBankWindowNewer;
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
        MapPortPair(map);
        break;
    case DioLayout::Modular:
        MapModular(map);
        break;
    case DioLayout::Split:
        MapSplit(map);
        break;
    }
    return map;
}

void DigitalIo::MapPortPair(LineMap& map) const {
    const uint32_t usage = m_board.Latch(kPortWindow, kPortUsage) & kUsageDirectionBits;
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
        const unsigned lines = kind == ModuleKind::Inputs8 ? 8 : kind == ModuleKind::None ? 0 : 16;
        auto& target = kind == ModuleKind::Outputs16 ? map.outputs : map.inputs;
        for (unsigned line = 0; line < lines; ++line) {
            target.push_back({window, line < kModuleRegisterLines ? kModuleLow : kModuleHigh,
                              line % kModuleRegisterLines});
        }
    }
}

void DigitalIo::MapSplit(LineMap& map) const {
    const bool inputsHigh =
        (m_board.Latch(kSplitUsageWindow, kSplitUsage) & 0xFF) == kSplitUsageInputsHigh;
    if (m_olderGeneration()) {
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

// --- Registers ------------------------------------------------------------------------

uint32_t DigitalIo::ReadRegister(unsigned window, uint32_t offset, uint32_t latch) const {
    const LineMap map = CurrentMap();
    const uint64_t now = m_board.Clock().NowNs();
    uint32_t value = latch;
    for (unsigned line = 0; line < map.inputs.size(); ++line) {
        const LineBit& lb = map.inputs[line];
        if (lb.window == window && lb.offset == offset) {
            const bool on = m_board.Signals().LogicLevel(LogicInput::Digital, line, now);
            value = WithBit(value, lb.bit, on != map.invertInputs);
        }
    }
    return value;
}

// --- Test and rack interface -------------------------------------------------------------

void DigitalIo::SetInput(unsigned line, bool on) {
    m_board.Signals().SetLogicInput(LogicInput::Digital, line, ConstantLevel(on));
}

void DigitalIo::SetInputs(const std::set<unsigned>& linesOn) {
    BoardSignals& signals = m_board.Signals();
    signals.ClearLogicInputs(LogicInput::Digital);
    for (const unsigned line : linesOn) {
        signals.SetLogicInput(LogicInput::Digital, line, ConstantLevel(true));
    }
}

bool DigitalIo::Input(unsigned line) const {
    return m_board.Signals().LogicLevel(LogicInput::Digital, line, m_board.Clock().NowNs());
}

bool DigitalIo::Output(unsigned line) const {
    auto guard = m_board.Lock();
    const LineMap map = CurrentMap();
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

void DigitalIo::SetModuleCode(unsigned slot, std::optional<uint8_t> code) {
    auto guard = m_board.Lock();
    if (slot < kModuleSlots) {
        m_modules[slot] = code;
    }
}

}  // namespace boards
