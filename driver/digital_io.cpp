// Digital inputs and outputs of every board of the family: the usage of
// configurable lines (commands 190, 191), input reads of one line, of lines
// 0-31 and of a 32-line group (200, 201, 202), output writes of one line, of
// lines 0-31 and of a group (210, 211, 212), and the read-back of an output
// group from its shadow (215). WriteDoGroup is also what start-up uses to
// clear the outputs.
//
// The boards put their lines in very different places. Most layouts are
// either one 32-bit register or 16-line banks, and differ only in window and
// group count; those are rows of kDioModels. Three boards have layouts of
// their own, each kept in a small group of routines below: the port pair of
// 0xB301 whose directions follow the usage code, the module slots of 0xB434
// (inverted inputs, absent lines read 1) and the split register of 0xC401.
// Boards without inputs or without outputs (0xB402, 0xB403, 0xB501, 0xC501)
// touch no register for the side they lack.
//
// Outputs cannot be read back from any board, so the last value of each
// output group lives in m_DoShadow and whole registers are written from it.
// Every shadow update and the register writes that follow it happen under
// m_RegLock; results are stored through caller addresses only after the lock
// is released. Input reads and the read-back take no lock.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace {

// ---- Register map -----------------------------------------------------------

// One-register layouts: all lines of a group in one 32-bit register, at
// window 3 on every board that has no layout of its own.
constexpr uint32_t kWordReg = 0x0;
constexpr unsigned kDefaultWindow = 3;

// 16-line banks: bank k at base + 4k carries lines 16k .. 16k + 15 in its
// low 16 bits; banks 0 and 1 are group 0, banks 2 and 3 group 1. The base is
// window 1, or window 3 on the first board generation.
constexpr unsigned kBankWindow = 1;
constexpr unsigned kBankFirstGenWindow = 3;
constexpr uint32_t kBankStride = 0x4;
constexpr uint32_t kBankMask = 0xFFFF;
constexpr int32_t kBankLines = 16;
constexpr unsigned kBanksPerGroup = 2;
constexpr unsigned kMaxBanks = 4;

// 0xB301: two 8-line ports and their direction (usage) register, window 3.
constexpr unsigned kPortWindow = 3;
constexpr uint32_t kPortAReg = 0x0;
constexpr uint32_t kPortBReg = 0x4;
constexpr uint32_t kPortUsageReg = 0x8;
constexpr uint32_t kPortMask = 0xFF;
constexpr unsigned kPortBShift = 8;
// Usage codes: bit 0 makes port A an output, bit 1 port B.
constexpr uint8_t kPortsBothIn = 0;
constexpr uint8_t kPortsAOutBIn = 1;
constexpr uint8_t kPortsAInBOut = 2;
constexpr uint8_t kPortsBothOut = 3;

// 0xB434: 16 base lines in window 1 and two module slots, 8 lines per
// register in bits 0-7. Slot s has its registers in window s + 1.
constexpr unsigned kBaseLinesWindow = 1;
constexpr uint32_t kBaseLowReg = 0x8;    // lines 0-7
constexpr uint32_t kBaseHighReg = 0xC;   // lines 8-15
constexpr uint32_t kModuleLowReg = 0x0;  // the module's first 8 lines
constexpr uint32_t kModuleHighReg = 0x4; // its second 8 lines
constexpr unsigned kSlotWindow[2] = {1, 2};
constexpr uint32_t kModuleRowMask = 0xFF;
constexpr int32_t kModuleRowLines = 8;
constexpr unsigned kModuleRows = 6;      // lines 0-47; 48 and up do not exist
constexpr unsigned kRowsPerGroup = 4;
// Module kinds as command 5011 records them in m_DioModule.
constexpr uint32_t kModuleInputs8 = 1;
constexpr uint32_t kModuleInputs16 = 2;
constexpr uint32_t kModuleOutputs16 = 4;

// 0xC401: 32 lines in window 3, one register on the first generation, two
// 16-line halves on later ones; the usage register is window 4 + 0x0.
constexpr unsigned kSplitWindow = 3;
constexpr uint32_t kSplitLowReg = 0x0;
constexpr uint32_t kSplitHighReg = 0x4;
constexpr uint32_t kSplitHalfMask = 0xFFFF;
constexpr int32_t kSplitHalfLines = 16;
constexpr unsigned kSplitUsageWindow = 4;
constexpr uint32_t kSplitUsageReg = 0x0;
// Usage 1 moves the inputs to the upper half of the lines.
constexpr uint8_t kSplitInputsHigh = 1;

// 0xB502: 32 lines at window 4 + 0x0, usage register beside them.
constexpr unsigned kB502UsageWindow = 4;
constexpr uint32_t kB502UsageReg = 0x4;

// m_Minver value of the first board generation, whose 16-line banks sit in
// window 3 instead of window 1 and whose 0xC401 has one 32-bit register.
constexpr uint8_t kFirstGeneration = 1;

constexpr uint32_t kGroupLines = 32;

// ---- Per-model tables -------------------------------------------------------

enum class DioLayout : uint8_t {
    Word,     // one 32-bit register at window + 0x0
    Banks16,  // four 16-line banks from window + 0x0
    Ports,    // 0xB301
    Modules,  // 0xB434
    Split,    // 0xC401
    None,     // the board has no lines of this kind
};

// What a group-1 request does on a Word or Banks16 layout.
enum class GroupRule : uint8_t {
    Ignored,    // the board has one group: group 1 means group 0's register
    FirstOnly,  // group 1 has no register: nothing is read or written
    Both,       // group 1 has registers of its own
};

// The inputs or the outputs of a model.
struct DioSide {
    DioLayout layout;
    unsigned window;          // Word and Banks16: window of the registers ...
    unsigned firstGenWindow;  // ... and on the first generation (m_Minver 1)
    GroupRule group1;
};

// The usage register of boards with configurable lines. Codes 0-3 are
// written as fold[code]; higher codes are written unchanged.
struct UsageRegister {
    bool present;
    unsigned window;
    uint32_t offset;
    uint8_t fold[4];
};

struct DioModel {
    uint16_t deviceId;
    DioSide inputs;
    DioSide outputs;
    UsageRegister usage;
};

constexpr DioSide Word(unsigned window, GroupRule group1 = GroupRule::Ignored) {
    return {DioLayout::Word, window, window, group1};
}
constexpr DioSide Banks(GroupRule group1) {
    return {DioLayout::Banks16, kBankWindow, kBankFirstGenWindow, group1};
}
constexpr DioSide Special(DioLayout layout) { return {layout, 0, 0, GroupRule::Ignored}; }
// A board without inputs or without outputs has no register for them:
// reads store nothing and writes only keep the shadow, as for a group a
// board does not have.
constexpr DioSide kAbsent = Special(DioLayout::None);
constexpr UsageRegister kNoUsage{false, 0, 0, {0, 1, 2, 3}};

// Every board without a row of its own.
constexpr DioModel kDefaultModel{0, Word(kDefaultWindow), Word(kDefaultWindow), kNoUsage};

constexpr DioModel kDioModels[] = {
    {0xB301, Special(DioLayout::Ports), Special(DioLayout::Ports),
     {true, kPortWindow, kPortUsageReg, {0, 1, 2, 3}}},
    // 0xB402 has outputs only and 0xB403 inputs only. Window 3 + 0x0, where
    // other boards keep their lines, is not theirs (on the first generation
    // it is a bank of the other direction), so the missing side touches no
    // register.
    {0xB402, kAbsent, Banks(GroupRule::Both), kNoUsage},
    {0xB403, Banks(GroupRule::Both), kAbsent, kNoUsage},
    {0xB404, Banks(GroupRule::FirstOnly), Banks(GroupRule::FirstOnly), kNoUsage},
    {0xB414, Banks(GroupRule::Both), Banks(GroupRule::Both), kNoUsage},
    {0xB424, Word(1, GroupRule::FirstOnly), Word(1, GroupRule::FirstOnly), kNoUsage},
    {0xB434, Special(DioLayout::Modules), Special(DioLayout::Modules), kNoUsage},
    // Outputs only.
    {0xB501, kAbsent, Word(kDefaultWindow), kNoUsage},
    // The board knows usage 0 and 3 only; 1 and 2 are written as 0.
    {0xB502, Word(4), Word(4), {true, kB502UsageWindow, kB502UsageReg, {0, 0, 0, 3}}},
    {0xC302, Word(2), Word(2), kNoUsage},
    // Code 2 means the same as code 1 on this board.
    {0xC401, Special(DioLayout::Split), Special(DioLayout::Split),
     {true, kSplitUsageWindow, kSplitUsageReg, {0, 1, 1, 3}}},
    // The ten-counter board has no digital lines at all.
    {0xC501, kAbsent, kAbsent, kNoUsage},
};

// ---- Helpers ------------------------------------------------------------------

struct RegRef {
    unsigned window;
    uint32_t offset;
};

const DioModel& ModelOf(const QedrixDevice& dev) {
    for (const DioModel& model : kDioModels) {
        if (model.deviceId == dev.m_DeviceId) {
            return model;
        }
    }
    return kDefaultModel;
}

unsigned WindowOf(const QedrixDevice& dev, const DioSide& side) {
    return dev.m_Minver == kFirstGeneration ? side.firstGenWindow : side.window;
}

uint32_t Read(const QedrixDevice& dev, RegRef reg) { return dev.ReadReg32(dev.Reg(reg.window, reg.offset)); }
void Write(const QedrixDevice& dev, RegRef reg, uint32_t value) {
    dev.WriteReg32(dev.Reg(reg.window, reg.offset), value);
}

// Bit b of a register value; like the shifts of the hardware's processors,
// the position is taken modulo 32, so no line number is ever rejected.
// Bit positions are unsigned: a caller's line number plus an offset must wrap,
// not overflow.
uint32_t BitOf(uint32_t value, uint32_t b) { return (value >> (b % 32)) & 1u; }
uint32_t GroupOf(uint32_t group) { return group == 0 ? 0 : 1; }

// The shadows are changed only under m_RegLock but read back without it
// (command 215), so they are stored atomically and read atomically outside
// the lock. Inside the lock a plain load is enough; it also lets the thread
// checker report any update that forgets the lock, which an atomic
// read-modify-write would hide.
uint32_t Shadow(const QedrixDevice& dev, unsigned group) { return dev.m_DoShadow[group]; }
uint32_t ShadowUnlocked(QedrixDevice& dev, unsigned group) {
    return std::atomic_ref<uint32_t>(dev.m_DoShadow[group]).load(std::memory_order_relaxed);
}
void SetShadow(QedrixDevice& dev, unsigned group, uint32_t value) {
    std::atomic_ref<uint32_t>(dev.m_DoShadow[group]).store(value, std::memory_order_relaxed);
}
// The usage code likewise: set under the lock, read by the input reads
// without it.
uint8_t Usage(QedrixDevice& dev) {
    return std::atomic_ref<uint8_t>(dev.m_DioUsage).load(std::memory_order_relaxed);
}
void SetUsage(QedrixDevice& dev, uint8_t code) {
    std::atomic_ref<uint8_t>(dev.m_DioUsage).store(code, std::memory_order_relaxed);
}
// And the module kinds, which command 5011 records while the line handlers
// read them.
uint32_t ModuleKind(const QedrixDevice& dev, unsigned slot) {
    return std::atomic_ref<const uint32_t>(dev.m_DioModule[slot]).load(std::memory_order_relaxed);
}

std::optional<uint32_t> ReadInputLine(QedrixDevice& dev, int32_t line);
std::optional<uint32_t> ReadInputGroup(QedrixDevice& dev, unsigned group);
void WriteOutputLine(QedrixDevice& dev, int32_t line);

NTSTATUS StoreResult(const CommandPacket& packet, unsigned slot, std::optional<uint32_t> value) {
    // A layout without the register leaves the caller's variable as it was.
    return value ? packet.Store32(slot, *value) : STATUS_SUCCESS;
}

// ---- Handlers, in command order ------------------------------------------------

// 190: set the usage of the configurable lines.
NTSTATUS SetDioUsage(QedrixDevice& dev, const CommandPacket& packet) {
    const UsageRegister& usage = ModelOf(dev).usage;
    uint8_t code = packet.Value8(1);
    if (usage.present && code < sizeof usage.fold) {
        code = usage.fold[code];
    }
    KSpinLockGuard lock(dev.m_RegLock);
    SetUsage(dev, code);
    if (usage.present) {
        dev.WriteReg8(dev.Reg(usage.window, usage.offset), code);
    }
    return STATUS_SUCCESS;
}

// 191: report the usage code, one byte.
NTSTATUS GetDioUsage(QedrixDevice& dev, const CommandPacket& packet) {
    return packet.Store8(1, Usage(dev));
}

// 200: read one input line, 0 or 1.
NTSTATUS ReadInput(QedrixDevice& dev, const CommandPacket& packet) {
    return StoreResult(packet, 2, ReadInputLine(dev, packet.Signed32(1)));
}

// 201: read inputs 0 to 31.
NTSTATUS ReadInputs(QedrixDevice& dev, const CommandPacket& packet) {
    return StoreResult(packet, 1, ReadInputGroup(dev, 0));
}

// 202: read a group of 32 inputs.
NTSTATUS ReadInputsEx(QedrixDevice& dev, const CommandPacket& packet) {
    return StoreResult(packet, 2, ReadInputGroup(dev, GroupOf(packet.Value32(1))));
}

// 210: set or clear one output line.
NTSTATUS WriteOutput(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t line = packet.Signed32(1);
    const bool on = packet.Value32(2) != 0;
    const unsigned group = line < static_cast<int32_t>(kGroupLines) ? 0 : 1;
    const uint32_t bit = 1u << (static_cast<uint32_t>(line) % kGroupLines);

    KSpinLockGuard lock(dev.m_RegLock);
    const uint32_t shadow = Shadow(dev, group);
    SetShadow(dev, group, on ? (shadow | bit) : (shadow & ~bit));
    WriteOutputLine(dev, line);
    return STATUS_SUCCESS;
}

// 211: write outputs 0 to 31.
NTSTATUS WriteOutputs(QedrixDevice& dev, const CommandPacket& packet) {
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteDoGroup(0, packet.Value32(1));
    return STATUS_SUCCESS;
}

// 212: write a group of 32 outputs.
NTSTATUS WriteOutputsEx(QedrixDevice& dev, const CommandPacket& packet) {
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteDoGroup(packet.Value32(1), packet.Value32(2));
    return STATUS_SUCCESS;
}

// 215: report an output group as last written; the hardware is not read.
NTSTATUS ReadBackOutputs(QedrixDevice& dev, const CommandPacket& packet) {
    return packet.Store32(2, ShadowUnlocked(dev, GroupOf(packet.Value32(1))));
}

// ---- 0xB301: two 8-line ports, directions by usage code -----------------------

std::optional<uint32_t> ReadPortInputs(QedrixDevice& dev) {
    switch (Usage(dev)) {
    case kPortsBothIn: {
        const uint32_t portA = Read(dev, {kPortWindow, kPortAReg});
        const uint32_t portB = Read(dev, {kPortWindow, kPortBReg});
        return (portB << kPortBShift) | (portA & kPortMask);
    }
    case kPortsAInBOut:
        return Read(dev, {kPortWindow, kPortAReg});
    case kPortsAOutBIn:
        return Read(dev, {kPortWindow, kPortBReg});
    default:  // both ports are outputs: there is nothing to read
        return std::nullopt;
    }
}

// The output ports always carry group 0's word.
void WritePortOutputs(QedrixDevice& dev) {
    const uint32_t g0 = Shadow(dev, 0);
    switch (Usage(dev)) {
    case kPortsBothOut:
        Write(dev, {kPortWindow, kPortAReg}, g0 & kPortMask);
        Write(dev, {kPortWindow, kPortBReg}, g0 >> kPortBShift);
        break;
    case kPortsAInBOut:
        Write(dev, {kPortWindow, kPortBReg}, g0);
        break;
    case kPortsAOutBIn:
        Write(dev, {kPortWindow, kPortAReg}, g0);
        break;
    default:  // no output port
        break;
    }
}

// ---- 0xB434: base lines and two module slots ----------------------------------
//
// Lines are taken in rows of 8: rows 0 and 1 are the base lines, rows 2-5
// (lines 16-47) come from the modules as their kinds k0 (slot 0) and k1
// (slot 1) allow. Every input reads inverted; an input line without a
// register reads 1.

bool IsInputModule(uint32_t kind) { return kind == kModuleInputs8 || kind == kModuleInputs16; }

// How an input row is read: one line (command 200) or a word (201, 202).
// They agree except for lines 24-31 when slot 0 holds no input module and
// slot 1 an 8-input module: the line read takes them from slot 1's second
// register, the word read treats them as absent.
enum class RowRead : uint8_t { Line, Word };

std::optional<RegRef> ModuleInputRow(const QedrixDevice& dev, unsigned row, RowRead form) {
    const uint32_t k0 = ModuleKind(dev, 0);
    const uint32_t k1 = ModuleKind(dev, 1);
    const RegRef slot0Low{kSlotWindow[0], kModuleLowReg};
    const RegRef slot0High{kSlotWindow[0], kModuleHighReg};
    const RegRef slot1Low{kSlotWindow[1], kModuleLowReg};
    const RegRef slot1High{kSlotWindow[1], kModuleHighReg};
    switch (row) {
    case 0:
        return RegRef{kBaseLinesWindow, kBaseLowReg};
    case 1:
        return RegRef{kBaseLinesWindow, kBaseHighReg};
    case 2:  // lines 16-23
        if (IsInputModule(k0)) {
            return slot0Low;
        }
        if (IsInputModule(k1)) {
            return slot1Low;
        }
        return std::nullopt;
    case 3:  // lines 24-31
        if (k0 == kModuleInputs16) {
            return slot0High;
        }
        if (!IsInputModule(k1)) {
            return std::nullopt;
        }
        if (k0 == kModuleInputs8) {
            return slot1Low;
        }
        if (form == RowRead::Word && k1 == kModuleInputs8) {
            return std::nullopt;
        }
        return slot1High;
    case 4:  // lines 32-39
        if (k0 == kModuleInputs16 && IsInputModule(k1)) {
            return slot1Low;
        }
        if (k0 == kModuleInputs8 && k1 == kModuleInputs16) {
            return slot1High;
        }
        return std::nullopt;
    case 5:  // lines 40-47
        if (k0 == kModuleInputs16 && k1 == kModuleInputs16) {
            return slot1High;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<RegRef> ModuleOutputRow(const QedrixDevice& dev, unsigned row) {
    const bool out0 = ModuleKind(dev, 0) == kModuleOutputs16;
    const bool out1 = ModuleKind(dev, 1) == kModuleOutputs16;
    switch (row) {
    case 0:
        return RegRef{kBaseLinesWindow, kBaseLowReg};
    case 1:
        return RegRef{kBaseLinesWindow, kBaseHighReg};
    case 2:  // lines 16-23
    case 3:  // lines 24-31
        if (out0 || out1) {
            return RegRef{kSlotWindow[out0 ? 0 : 1], row == 2 ? kModuleLowReg : kModuleHighReg};
        }
        return std::nullopt;
    case 4:  // lines 32-39
    case 5:  // lines 40-47
        if (out0 && out1) {
            return RegRef{kSlotWindow[1], row == 4 ? kModuleLowReg : kModuleHighReg};
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Row of a line; everything below 8 is row 0, 48 and up is no row.
unsigned ModuleRowOf(int32_t line) {
    return line < kModuleRowLines ? 0 : static_cast<unsigned>(line / kModuleRowLines);
}

uint32_t ReadModuleInputLine(QedrixDevice& dev, int32_t line) {
    const unsigned row = ModuleRowOf(line);
    const std::optional<RegRef> reg = ModuleInputRow(dev, row, RowRead::Line);
    if (!reg) {
        return 1;
    }
    return 1 - BitOf(Read(dev, *reg), line - static_cast<int32_t>(row) * kModuleRowLines);
}

uint32_t ReadModuleInputGroup(QedrixDevice& dev, unsigned group) {
    uint32_t word = 0;
    for (unsigned k = 0; k < kRowsPerGroup; ++k) {
        if (const auto reg = ModuleInputRow(dev, group * kRowsPerGroup + k, RowRead::Word)) {
            word |= (Read(dev, *reg) & kModuleRowMask) << (k * kModuleRowLines);
        }
    }
    return ~word;
}

// Writes the register of one output row from its group's shadow word.
void WriteModuleRow(QedrixDevice& dev, unsigned row) {
    if (const auto reg = ModuleOutputRow(dev, row)) {
        const uint32_t shadow = Shadow(dev, row / kRowsPerGroup);
        Write(dev, *reg, shadow >> ((row % kRowsPerGroup) * kModuleRowLines));
    }
}

// ---- 0xC401: 32 lines in one register or two halves ---------------------------

std::optional<uint32_t> ReadSplitInputLine(QedrixDevice& dev, int32_t line) {
    const bool inputsHigh = Usage(dev) == kSplitInputsHigh;
    if (dev.m_Minver == kFirstGeneration) {
        const uint32_t b = static_cast<uint32_t>(line) + (inputsHigh ? uint32_t{kSplitHalfLines} : 0u);
        return BitOf(Read(dev, {kSplitWindow, kSplitLowReg}), b);
    }
    if (inputsHigh) {
        return BitOf(Read(dev, {kSplitWindow, kSplitHighReg}), line);
    }
    if (line < kSplitHalfLines) {
        return BitOf(Read(dev, {kSplitWindow, kSplitLowReg}), line);
    }
    return BitOf(Read(dev, {kSplitWindow, kSplitHighReg}), line - kSplitHalfLines);
}

uint32_t ReadSplitInputs(QedrixDevice& dev) {
    const bool inputsHigh = Usage(dev) == kSplitInputsHigh;
    if (dev.m_Minver == kFirstGeneration) {
        const uint32_t value = Read(dev, {kSplitWindow, kSplitLowReg});
        return inputsHigh ? value >> kSplitHalfLines : value;
    }
    if (inputsHigh) {
        return Read(dev, {kSplitWindow, kSplitHighReg});
    }
    const uint32_t low = Read(dev, {kSplitWindow, kSplitLowReg});
    const uint32_t high = Read(dev, {kSplitWindow, kSplitHighReg});
    return (high << kSplitHalfLines) | (low & kSplitHalfMask);
}

// Writes the register(s) of group 0's word that hold `line`, or all of them
// when `line` is empty.
void WriteSplitOutputs(QedrixDevice& dev, std::optional<int32_t> line) {
    const uint32_t g0 = Shadow(dev, 0);
    const bool low = !line || *line < kSplitHalfLines;
    const bool high = !line || *line >= kSplitHalfLines;
    if (dev.m_Minver == kFirstGeneration) {
        Write(dev, {kSplitWindow, kSplitLowReg}, g0);
        return;
    }
    if (low) {
        Write(dev, {kSplitWindow, kSplitLowReg}, g0);
    }
    if (high) {
        Write(dev, {kSplitWindow, kSplitHighReg}, g0 >> kSplitHalfLines);
    }
}

// ---- 16-line banks -----------------------------------------------------------

// Bank of a line: lines below 16 (negative ones too) are bank 0, lines from
// 48 on bank 3.
unsigned BankOf(int32_t line) {
    if (line < kBankLines) {
        return 0;
    }
    return line < static_cast<int32_t>(kMaxBanks - 1) * kBankLines
               ? static_cast<unsigned>(line / kBankLines)
               : kMaxBanks - 1;
}

RegRef BankReg(const QedrixDevice& dev, const DioSide& side, unsigned bank) {
    return {WindowOf(dev, side), bank * kBankStride};
}

// Writes one bank from its group's shadow word.
void WriteBank(QedrixDevice& dev, const DioSide& side, unsigned bank) {
    const uint32_t shadow = Shadow(dev, bank / kBanksPerGroup);
    Write(dev, BankReg(dev, side, bank), shadow >> ((bank % kBanksPerGroup) * kBankLines));
}

// ---- Layout dispatch -----------------------------------------------------------

std::optional<uint32_t> ReadInputLine(QedrixDevice& dev, int32_t line) {
    const DioSide& side = ModelOf(dev).inputs;
    switch (side.layout) {
    case DioLayout::Word:
        return BitOf(Read(dev, {WindowOf(dev, side), kWordReg}), line);
    case DioLayout::Banks16: {
        const unsigned bank = BankOf(line);
        return BitOf(Read(dev, BankReg(dev, side, bank)), line - static_cast<int32_t>(bank) * kBankLines);
    }
    case DioLayout::Ports:
        if (const auto value = ReadPortInputs(dev)) {
            return BitOf(*value, line);
        }
        return std::nullopt;
    case DioLayout::Modules:
        return ReadModuleInputLine(dev, line);
    case DioLayout::Split:
        return ReadSplitInputLine(dev, line);
    case DioLayout::None:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint32_t> ReadInputGroup(QedrixDevice& dev, unsigned group) {
    const DioSide& side = ModelOf(dev).inputs;
    switch (side.layout) {
    case DioLayout::Word:
        if (group == 1 && side.group1 == GroupRule::FirstOnly) {
            return std::nullopt;
        }
        return Read(dev, {WindowOf(dev, side), kWordReg});
    case DioLayout::Banks16: {
        if (group == 1 && side.group1 == GroupRule::FirstOnly) {
            return std::nullopt;
        }
        const unsigned first = group * kBanksPerGroup;
        const uint32_t low = Read(dev, BankReg(dev, side, first));
        const uint32_t high = Read(dev, BankReg(dev, side, first + 1));
        return ((high & kBankMask) << kBankLines) | (low & kBankMask);
    }
    case DioLayout::Ports:
        return ReadPortInputs(dev);
    case DioLayout::Modules:
        return ReadModuleInputGroup(dev, group);
    case DioLayout::Split:
        return ReadSplitInputs(dev);
    case DioLayout::None:
        return std::nullopt;
    }
    return std::nullopt;
}

// Writes the register that holds output `line` from the shadows; m_RegLock
// is held.
void WriteOutputLine(QedrixDevice& dev, int32_t line) {
    const DioSide& side = ModelOf(dev).outputs;
    switch (side.layout) {
    case DioLayout::Word:
        Write(dev, {WindowOf(dev, side), kWordReg}, Shadow(dev, 0));
        break;
    case DioLayout::Banks16: {
        // A board with one group has two banks: every line from 16 on
        // lands in its second bank.
        const unsigned banks = side.group1 == GroupRule::Both ? kMaxBanks : kBanksPerGroup;
        const unsigned bank = BankOf(line);
        WriteBank(dev, side, bank < banks ? bank : banks - 1);
        break;
    }
    case DioLayout::Ports:
        WritePortOutputs(dev);
        break;
    case DioLayout::Modules:
        WriteModuleRow(dev, ModuleRowOf(line));
        break;
    case DioLayout::Split:
        WriteSplitOutputs(dev, line);
        break;
    case DioLayout::None:
        break;
    }
}

}  // namespace

// Stores an output group's word and writes its registers. Takes no lock:
// command 212 holds m_RegLock around it, and start-up calls it before any
// request is served.
void QedrixDevice::WriteDoGroup(uint32_t group, uint32_t value) {
    const unsigned g = GroupOf(group);
    SetShadow(*this, g, value);

    const DioSide& side = ModelOf(*this).outputs;
    switch (side.layout) {
    case DioLayout::Word:
        if (g == 1 && side.group1 == GroupRule::FirstOnly) {
            return;
        }
        // Boards with one group ignore the group: group 0's word is written.
        Write(*this, {WindowOf(*this, side), kWordReg}, Shadow(*this, 0));
        return;
    case DioLayout::Banks16:
        if (g == 1 && side.group1 == GroupRule::FirstOnly) {
            return;
        }
        WriteBank(*this, side, g * kBanksPerGroup);
        WriteBank(*this, side, g * kBanksPerGroup + 1);
        return;
    case DioLayout::Ports:
        WritePortOutputs(*this);
        return;
    case DioLayout::Modules:
        for (unsigned k = 0; k < kRowsPerGroup; ++k) {
            WriteModuleRow(*this, g * kRowsPerGroup + k);
        }
        return;
    case DioLayout::Split:
        WriteSplitOutputs(*this, std::nullopt);
        return;
    case DioLayout::None:
        return;
    }
}

const CommandEntry kDigitalIoCommands[] = {
    {qeda::kCmdDioSetUsage, &SetDioUsage, {Arg::Value}},
    {qeda::kCmdDioGetUsage, &GetDioUsage, {Arg::Out8}},
    {qeda::kCmdDiGetOne, &ReadInput, {Arg::Value, Arg::Out32}},
    {qeda::kCmdDiGetAll, &ReadInputs, {Arg::Out32}},
    {qeda::kCmdDiGetGroup, &ReadInputsEx, {Arg::Value, Arg::Out32}},
    {qeda::kCmdDoPutOne, &WriteOutput, {Arg::Value, Arg::Value}},
    {qeda::kCmdDoPutAll, &WriteOutputs, {Arg::Value}},
    {qeda::kCmdDoPutGroup, &WriteOutputsEx, {Arg::Value, Arg::Value}},
    {qeda::kCmdDoReadBack, &ReadBackOutputs, {Arg::Value, Arg::Out32}},
    {0, nullptr, {}},
};
