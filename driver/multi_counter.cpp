// Commands of the ten-counter board 0xB502: 610 set a counter up, 620 read
// its current count, 630 its old count, 640 its gate input, 650 clear one
// counter, 660 clear the counters of a mask.
//
// Mode bits, clock enables and clock codes are write-only registers
// mirrored in the device record and rewritten whole under m_RegLock. Only
// 0xB502 has these counters, numbered 0-9: on any other board (the analog
// boards' window 4 holds their scan clock) or for another counter a command
// touches no register and the readers store 0; 660 clears only counters
// that exist.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

namespace {

// ---- Register map -----------------------------------------------------------------

constexpr unsigned kNowWindow = 2;   // + 4ch: current count, bits 0-23
constexpr unsigned kOldWindow = 1;   // + 4ch: old count, bits 0-23
constexpr uint32_t kCountStride = 0x04;
constexpr unsigned kControlWindow = 4;
constexpr uint32_t kGates = 0x04;        // read: gate inputs, bit ch
constexpr uint32_t kModeA = 0x08;        // write: m_McModeA
constexpr uint32_t kClear = 0x0C;        // write: clear strobe, mask then 0
constexpr uint32_t kClockEnable = 0x10;  // write: m_McClockEnable
constexpr uint32_t kClockCode = 0x14;    // + 4k: m_McClockCode[k]
constexpr unsigned kModeBWindow = 3;
constexpr uint32_t kModeB = 0x00;        // write: m_McModeB
constexpr uint32_t kMask24 = 0xFFFFFF;

constexpr uint32_t kCodesPerWord = 4;
constexpr uint32_t kCodeMask = 0xF;
constexpr int32_t kMaxCode = 15;

constexpr uint16_t kCounterBoard = 0xB502;
constexpr uint32_t kCounters = 10;
constexpr uint32_t kAllCounters = (1u << kCounters) - 1;

bool Serves(const QedrixDevice& dev, uint32_t ch) { return dev.m_DeviceId == kCounterBoard && ch < kCounters; }

void Strobe(QedrixDevice& dev, uint32_t mask) {
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteReg32(dev.Reg(kControlWindow, kClear), mask);
    dev.WriteReg32(dev.Reg(kControlWindow, kClear), 0);
}

// ---- Handlers, in command order -----------------------------------------------------

// 610: mode 0-2 (others keep the mode) and clock code (negative: no
// internal clock; above 15: 15).
NTSTATUS SetUpCounter(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    const int32_t mode = packet.Signed32(2);
    const int32_t code = packet.Signed32(3);
    const uint32_t bit = 1u << ch;
    KSpinLockGuard lock(dev.m_RegLock);
    switch (mode) {
        case 0:
            dev.m_McModeA |= bit;
            dev.m_McModeB |= bit;
            break;
        case 1:
            dev.m_McModeA &= ~bit;
            dev.m_McModeB |= bit;
            break;
        case 2:
            dev.m_McModeA &= ~bit;
            dev.m_McModeB &= ~bit;
            break;
        default:
            break;
    }
    dev.WriteReg32(dev.Reg(kControlWindow, kModeA), dev.m_McModeA);
    dev.WriteReg32(dev.Reg(kModeBWindow, kModeB), dev.m_McModeB);
    if (code < 0) {
        dev.m_McClockEnable &= ~bit;
        dev.WriteReg32(dev.Reg(kControlWindow, kClockEnable), dev.m_McClockEnable);
        return STATUS_SUCCESS;
    }
    dev.m_McClockEnable |= bit;
    dev.WriteReg32(dev.Reg(kControlWindow, kClockEnable), dev.m_McClockEnable);
    const uint32_t value = static_cast<uint32_t>(code > kMaxCode ? kMaxCode : code);
    const uint32_t word = ch / kCodesPerWord;
    const unsigned shift = 4 * (ch % kCodesPerWord);
    dev.m_McClockCode[word] = (dev.m_McClockCode[word] & ~(kCodeMask << shift)) | (value << shift);
    dev.WriteReg32(dev.Reg(kControlWindow, kClockCode + 4 * word), dev.m_McClockCode[word]);
    return STATUS_SUCCESS;
}

// 620: the current count.
NTSTATUS ReadNowCount(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return packet.Store32(2, 0);
    return packet.Store32(2, dev.ReadReg32(dev.Reg(kNowWindow, kCountStride * ch)) & kMask24);
}

// 630: the old count.
NTSTATUS ReadOldCount(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return packet.Store32(2, 0);
    return packet.Store32(2, dev.ReadReg32(dev.Reg(kOldWindow, kCountStride * ch)) & kMask24);
}

// 640: the gate input, 0 or 1.
NTSTATUS ReadGate(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return packet.Store32(2, 0);
    return packet.Store32(2, (dev.ReadReg32(dev.Reg(kControlWindow, kGates)) >> ch) & 1u);
}

// 650: clear one counter.
NTSTATUS ClearOne(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (Serves(dev, ch)) Strobe(dev, 1u << ch);
    return STATUS_SUCCESS;
}

// 660: clear the counters of a mask.
NTSTATUS ClearMask(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId == kCounterBoard) Strobe(dev, packet.Value32(1) & kAllCounters);
    return STATUS_SUCCESS;
}

}  // namespace

const CommandEntry kMultiCounterCommands[] = {
    {qeda::kCmdMcSetCounter, &SetUpCounter, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdMcReadNowCount, &ReadNowCount, {Arg::Value, Arg::Out32}},
    {qeda::kCmdMcReadOldCount, &ReadOldCount, {Arg::Value, Arg::Out32}},
    {qeda::kCmdMcGetGateState, &ReadGate, {Arg::Value, Arg::Out32}},
    {qeda::kCmdMcClear, &ClearOne, {Arg::Value}},
    {qeda::kCmdMcClearMulti, &ClearMask, {Arg::Value}},
    {0, nullptr, {}},
};
