// Counting commands of the boards that count with chips or counter blocks:
// the 8254-type counters of the RK family (340 program, 350 reload, 360
// read), the LV boards' two 32-bit counters (370 read, 380 clear) and their
// two-channel frequency counter (390 gate, 391 gate time, 400 count, 401
// frequency), and FcGateTime.
//
// Each command acts only on boards that carry its function; anywhere else it
// touches no register, stores 0 where it has a result (360 and the status
// commands as noted) and succeeds. The chip routines (counter_chip.cpp) are
// shared with the RK scan pacer, whose chip 0 counters 1 and 2 these
// commands can also reach.
//
// 0xB301 has the 32-bit counters, but its window 4 + 0x10 and + 0x14 are the
// waveform clock control and point registers: the frequency-counter commands
// do not reach them there (390 changes nothing, 391, 400 and 401 store 0).
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

namespace {

// ---- Register map -----------------------------------------------------------------

// Counter chips, window 4: chip k at 16k, counter j's data at + 4j, control
// at + 0xC.
constexpr unsigned kChipWindow = 4;
constexpr uint32_t kChipStride = 0x10;
constexpr uint32_t kChipCounterStride = 0x4;
constexpr uint32_t kChipControl = 0xC;
constexpr uint32_t kCountersPerChip = 3;
constexpr uint32_t kMaxCounters = 10;
// Control word fields, as ProgramCounter builds them.
constexpr unsigned kSelectShift = 6;
constexpr unsigned kAccessShift = 4;
constexpr uint32_t kAccessMask = 0x3;
constexpr unsigned kModeShift = 1;
constexpr uint32_t kModeMask = 0x7;
constexpr uint32_t kBcdMask = 0x1;
constexpr uint16_t kLatchMask = 0xCF;  // keeps the select and mode: read/write mode 0 = latch

// 32-bit counters and frequency counter, window 4.
constexpr unsigned kBlockWindow = 4;
constexpr uint32_t kCount32Low = 0x00;   // + 8n
constexpr uint32_t kCount32High = 0x04;  // + 8n
constexpr uint32_t kCount32Stride = 0x08;
constexpr uint32_t kCount32Clear = 0x18;  // + 4n
constexpr uint32_t kCount32ClearStride = 0x04;
constexpr uint32_t kHalfMask = 0xFFFF;
constexpr unsigned kHalfShift = 16;
constexpr uint32_t kCounters32 = 2;
constexpr uint32_t kFcGate = 0x10;        // write
constexpr uint32_t kFcCount = 0x10;       // read, + 4ch
constexpr uint32_t kFcCountStride = 0x04;
constexpr uint32_t kFcChannels = 2;
constexpr uint32_t kFcCodeMask = 0x3;
constexpr unsigned kFcChannel1Shift = 2;
constexpr uint16_t kFcChannel0Bits = 0x3;
constexpr uint16_t kFcChannel1Bits = 0xC;

// Gate times in microseconds, by gate code.
constexpr uint32_t kGateTimeUs[] = {5461, 21845, 87381, 349525};
constexpr uint64_t kUsPerSecond = 1000000;

// ---- Per-model tables -------------------------------------------------------------

struct ChipBoard {
    uint16_t model;
    uint32_t chips;
};
const ChipBoard kChipBoards[] = {{0xC101, 1}, {0xC201, 1}, {0xC501, 4}};

struct CountingBlock {
    uint16_t model;
    bool frequencyCounter;  // reachable at window 4 + 0x10 / + 0x14
};
const CountingBlock kCountingBlocks[] = {
    {0xB101, true}, {0xB102, true}, {0xB103, true}, {0xB104, true},
    {0xB201, true}, {0xB202, true}, {0xB301, false},
};

// Counter n exists on this board.
bool HasCounter(const QedrixDevice& dev, uint32_t n) {
    if (n >= kMaxCounters) return false;
    for (const ChipBoard& b : kChipBoards)
        if (b.model == dev.m_DeviceId) return n / kCountersPerChip < b.chips;
    return false;
}
const CountingBlock* FindBlock(const QedrixDevice& dev) {
    for (const CountingBlock& b : kCountingBlocks)
        if (b.model == dev.m_DeviceId) return &b;
    return nullptr;
}
bool HasFrequencyCounter(const QedrixDevice& dev) {
    const CountingBlock* b = FindBlock(dev);
    return b != nullptr && b->frequencyCounter;
}

uint64_t ChipControl(const QedrixDevice& dev, uint32_t n) {
    return dev.Reg(kChipWindow, kChipStride * (n / kCountersPerChip) + kChipControl);
}
uint64_t ChipCounter(const QedrixDevice& dev, uint32_t n) {
    return dev.Reg(kChipWindow, kChipStride * (n / kCountersPerChip) + kChipCounterStride * (n % kCountersPerChip));
}

// ---- Handlers, in command order -----------------------------------------------------

// 340: program counter n and load its count. Each field is masked to its
// width, so a large mode cannot reach the select bits and reprogram
// another counter.
NTSTATUS ProgramChipCounter(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t n = packet.Value32(1);
    if (!HasCounter(dev, n)) return STATUS_SUCCESS;
    const uint32_t word = ((n % kCountersPerChip) << kSelectShift) |
                          ((packet.Value32(2) & kAccessMask) << kAccessShift) |
                          ((packet.Value32(3) & kModeMask) << kModeShift) | (packet.Value32(4) & kBcdMask);
    KSpinLockGuard lock(dev.m_RegLock);
    dev.m_CounterCtrl[n] = static_cast<uint16_t>(word);
    dev.WriteReg16(ChipControl(dev, n), dev.m_CounterCtrl[n]);
    dev.LoadCount16(ChipCounter(dev, n), packet.Value16(5));
    return STATUS_SUCCESS;
}

// 350: reload counter n with its stored control word.
NTSTATUS ReloadChipCounter(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t n = packet.Value32(1);
    if (!HasCounter(dev, n)) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteReg16(ChipControl(dev, n), dev.m_CounterCtrl[n]);
    dev.LoadCount16(ChipCounter(dev, n), packet.Value16(2));
    return STATUS_SUCCESS;
}

// 360: latch counter n and read both bytes of the latched count.
NTSTATUS ReadChipCounter(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t n = packet.Value32(1);
    if (!HasCounter(dev, n)) return STATUS_SUCCESS;
    uint16_t count = 0;
    {
        KSpinLockGuard lock(dev.m_RegLock);
        dev.WriteReg16(ChipControl(dev, n), static_cast<uint16_t>(dev.m_CounterCtrl[n] & kLatchMask));
        const uint8_t low = dev.ReadReg8(ChipCounter(dev, n));
        const uint8_t high = dev.ReadReg8(ChipCounter(dev, n));
        count = static_cast<uint16_t>((high << 8) | low);
    }
    return packet.Store16(2, count);
}

// The status of a 32-bit counter command: 0, -150 or -200.
int32_t Counter32Status(const QedrixDevice& dev, uint32_t n) {
    if (FindBlock(dev) == nullptr) return qeda::kErrNotSupported;
    if (n >= kCounters32) return qeda::kErrInvalidPosition;
    return 0;
}

// 370: read a 32-bit counter, the high half first.
NTSTATUS ReadCounter32(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t n = packet.Value32(1);
    const int32_t status = Counter32Status(dev, n);
    if (status != 0) return packet.Store32(3, static_cast<uint32_t>(status));
    const uint32_t high = dev.ReadReg32(dev.Reg(kBlockWindow, kCount32High + kCount32Stride * n));
    const uint32_t low = dev.ReadReg32(dev.Reg(kBlockWindow, kCount32Low + kCount32Stride * n));
    const NTSTATUS stored = packet.Store32(2, (high << kHalfShift) | (low & kHalfMask));
    if (!NT_SUCCESS(stored)) return stored;
    return packet.Store32(3, 0);
}

// 380: clear a 32-bit counter.
NTSTATUS ClearCounter32(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t n = packet.Value32(1);
    const int32_t status = Counter32Status(dev, n);
    if (status == 0) {
        KSpinLockGuard lock(dev.m_RegLock);
        dev.WriteReg32(dev.Reg(kBlockWindow, kCount32Clear + kCount32ClearStride * n), 0);
    }
    return packet.Store32(2, static_cast<uint32_t>(status));
}

// 390: select a channel's gate time. Codes above 3 do not exist and are
// ignored (they would reach the other channel's bits); the image and the
// register change together under the lock.
NTSTATUS SelectFcGate(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    const uint32_t code = packet.Value32(2);
    if (!HasFrequencyCounter(dev) || ch >= kFcChannels || code > kFcCodeMask) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    if (ch == 0) {
        dev.m_FcGate = static_cast<uint16_t>((dev.m_FcGate & kFcChannel1Bits) | code);
    } else {
        dev.m_FcGate = static_cast<uint16_t>((dev.m_FcGate & kFcChannel0Bits) | (code << kFcChannel1Shift));
    }
    dev.WriteReg16(dev.Reg(kBlockWindow, kFcGate), dev.m_FcGate);
    return STATUS_SUCCESS;
}

bool ServesFcChannel(const QedrixDevice& dev, uint32_t ch) { return HasFrequencyCounter(dev) && ch < kFcChannels; }

// 391: the channel's gate time in microseconds.
NTSTATUS GetFcGateTime(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    return packet.Store32(2, ServesFcChannel(dev, ch) ? dev.FcGateTime(ch) : 0);
}

uint16_t ReadFcCount(const QedrixDevice& dev, uint32_t ch) {
    return dev.ReadReg16(dev.Reg(kBlockWindow, kFcCount + kFcCountStride * ch));
}

// 400: pulses counted in the channel's last gate period.
NTSTATUS GetFcCount(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    return packet.Store32(2, ServesFcChannel(dev, ch) ? ReadFcCount(dev, ch) : 0);
}

// 401: the channel's frequency in hertz: count x 1000000 / gate time.
NTSTATUS GetFcFrequency(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!ServesFcChannel(dev, ch)) return packet.Store32(2, 0);
    const uint64_t count = ReadFcCount(dev, ch);
    return packet.Store32(2, static_cast<uint32_t>(count * kUsPerSecond / dev.FcGateTime(ch)));
}

}  // namespace

uint32_t QedrixDevice::FcGateTime(uint32_t channel) const {
    const uint32_t code = channel == 0 ? (m_FcGate & kFcCodeMask) : ((m_FcGate >> kFcChannel1Shift) & kFcCodeMask);
    return kGateTimeUs[code];
}

const CommandEntry kCounterCommands[] = {
    {qeda::kCmdCounterConfig, &ProgramChipCounter, {Arg::Value, Arg::Value, Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdCounterLoad, &ReloadChipCounter, {Arg::Value, Arg::Value}},
    {qeda::kCmdCounterRead, &ReadChipCounter, {Arg::Value, Arg::Out16}},
    {qeda::kCmdCounter32Read, &ReadCounter32, {Arg::Value, Arg::Out32, Arg::Out32}},
    {qeda::kCmdCounter32Clear, &ClearCounter32, {Arg::Value, Arg::Out32}},
    {qeda::kCmdFcSelectGate, &SelectFcGate, {Arg::Value, Arg::Value}},
    {qeda::kCmdFcGateTime, &GetFcGateTime, {Arg::Value, Arg::Out32}},
    {qeda::kCmdFcReadCount, &GetFcCount, {Arg::Value, Arg::Out32}},
    {qeda::kCmdFcReadFreq, &GetFcFrequency, {Arg::Value, Arg::Out32}},
    {0, nullptr, {}},
};
