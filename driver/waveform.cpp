// Waveform playback on the eight-channel output board 0xB301: channels 0
// and 1 each have a point memory of 4096 points, an address counter, a loop
// counter and a two-stage clock divider of the board's 10 MHz clock. The
// driver loads the points, programs the clock and the loops and starts,
// re-clocks or stops playback; the board then plays by itself.
//
// Commands: 230 load and start, 232 nothing, 234 change the rate, 236 the
// current point, 238 the completed loops, 240 stop, 250 load without
// starting, 260 start several armed channels with one write.
//
// Every command acts only on 0xB301 and its channels 0 and 1: elsewhere the
// registers belong to other functions. A refused command touches no
// register and stores its status where the rate or position would go: -200
// for another board, -150 for another channel, -500 for a point count
// outside 1..4096, -400 for a rate of 0 or above the clock.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <vector>

namespace {

constexpr uint16_t kWaveformBoard = 0xB301;
constexpr uint32_t kWaveformChannels = 2;
constexpr uint32_t kMaxPoints = 4096;
constexpr uint32_t kClockHz = 10'000'000;
constexpr uint32_t kMaxDivider = 0xFFFF;

// Output control word (m_DaCtl), window 2 + 0x28, byte c = channel c.
constexpr unsigned kAoWindow = 2;
constexpr uint32_t kAoControl = 0x28;
constexpr uint32_t kAoValueStride = 4;        // window 2 + 4 x c: the point written
constexpr uint32_t kAoPointAck = 0x30;        // read + 4 x c after each point
constexpr uint8_t kDaCtlStrobe = 0x01;
constexpr uint8_t kDaCtlLoading = 5;
constexpr uint8_t kDaCtlLoaded = 3;
constexpr uint8_t kDaCtlStopped = 1;

// Point memory, window 3.
constexpr unsigned kMemWindow = 3;
constexpr uint32_t kMemControl = 0x0C;        // m_WfmMemCtl, byte c = channel c
constexpr uint32_t kMemEndIndex = 0x10;       // + 8 x c: index of the last point
constexpr uint32_t kMemLoops = 0x14;          // + 8 x c: loops - 1, or | 0xFFFF for endless
constexpr uint32_t kMemChannelStride = 8;
constexpr uint8_t kMemStrobe = 0x01;
constexpr uint8_t kMemLoopsActive = 0x02;
constexpr uint8_t kMemAddressEnable = 0x04;
constexpr uint32_t kEndIndexLoading = 0xFFF;
constexpr uint32_t kLoopsLoading = 0xFFFF0000u;
constexpr uint32_t kEndlessLoops = 0xFFFF;

// Clock, window 4.
constexpr unsigned kClockWindow = 4;
constexpr uint32_t kClockDivider = 0x00;      // + 8 x c: NOT (q - 1)
constexpr uint32_t kClockPrescaler = 0x04;    // + 8 x c: NOT k
constexpr uint32_t kClockControl = 0x10;      // m_WfmClkCtl, byte c = channel c (write)
constexpr uint32_t kClockPosition = 0x10;     // + 8 x c: current point, low 12 bits (read)
constexpr uint32_t kClockLoopsLeft = 0x14;    // + 8 x c: remaining loops, low 16 bits (read)
constexpr uint32_t kClockChannelStride = 8;
constexpr uint8_t kClkReset = 0x01;
constexpr uint8_t kClkLatch = 0x02;
constexpr uint8_t kClkRunLow = 0x04;
constexpr uint8_t kClkRunHigh = 0x08;
constexpr uint8_t kClkRunning = kClkRunLow | kClkRunHigh;
constexpr uint32_t kPositionMask = 0xFFF;
constexpr uint32_t kLoopsMask = 0xFFFF;

constexpr ULONG kPointStepUs = 2;
constexpr ULONG kClockSettleUs = 100;

uint32_t PackBytes(const uint8_t (&bytes)[4]) {
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

void WriteDaCtl(QedrixDevice& dev) { dev.WriteReg32(dev.Reg(kAoWindow, kAoControl), PackBytes(dev.m_DaCtl)); }
void WriteMemCtl(QedrixDevice& dev) { dev.WriteReg32(dev.Reg(kMemWindow, kMemControl), PackBytes(dev.m_WfmMemCtl)); }
void WriteClkCtl(QedrixDevice& dev) { dev.WriteReg32(dev.Reg(kClockWindow, kClockControl), PackBytes(dev.m_WfmClkCtl)); }

void SetMem(QedrixDevice& dev, uint32_t c, uint8_t bits, bool on) {
    dev.m_WfmMemCtl[c] = static_cast<uint8_t>(on ? (dev.m_WfmMemCtl[c] | bits) : (dev.m_WfmMemCtl[c] & ~bits));
    WriteMemCtl(dev);
}
void SetClk(QedrixDevice& dev, uint32_t c, uint8_t bits, bool on) {
    dev.m_WfmClkCtl[c] = static_cast<uint8_t>(on ? (dev.m_WfmClkCtl[c] | bits) : (dev.m_WfmClkCtl[c] & ~bits));
    WriteClkCtl(dev);
}
void PulseClk(QedrixDevice& dev, uint32_t c, uint8_t bit) {
    SetClk(dev, c, bit, true);
    SetClk(dev, c, bit, false);
}
uint32_t PointAck(const QedrixDevice& dev, uint32_t c) { return dev.ReadReg32(dev.Reg(kAoWindow, kAoPointAck + 4 * c)); }

// The divisor of the 10 MHz clock for a rate: D = 10 MHz / rate, split as
// prescaler j (written as k = j - 1) times divider q <= 0xFFFF. The closed
// form gives the j the stepwise search ends at.
struct ClockSplit {
    uint32_t divisor;   // D
    uint32_t divider;   // q
    uint32_t prescale;  // k
};
ClockSplit SplitClock(uint32_t rate) {
    ClockSplit s{};
    s.divisor = kClockHz / rate;
    uint32_t j = s.divisor / kMaxDivider;
    if (j == 0) j = 1;
    while (s.divisor / j > kMaxDivider) ++j;  // at most one or two steps past the estimate
    s.prescale = j - 1;
    s.divider = s.divisor / j;
    return s;
}

// Steps 15 and 16 of a load: program the divider and latch it.
uint32_t ProgramClock(QedrixDevice& dev, uint32_t c, uint32_t rate) {
    const ClockSplit s = SplitClock(rate);
    dev.WriteReg32(dev.Reg(kClockWindow, kClockDivider + kClockChannelStride * c), ~(s.divider - 1));
    KeStallExecutionProcessor(kClockSettleUs);
    dev.WriteReg32(dev.Reg(kClockWindow, kClockPrescaler + kClockChannelStride * c), ~s.prescale);
    KeStallExecutionProcessor(kClockSettleUs);
    PulseClk(dev, c, kClkLatch);
    return kClockHz / s.divisor;
}

// The status a command on this board and channel is refused with, or 0.
int32_t Refusal(const QedrixDevice& dev, int32_t channel) {
    if (dev.m_DeviceId != kWaveformBoard) return qeda::kErrNotSupported;
    if (channel < 0 || static_cast<uint32_t>(channel) >= kWaveformChannels) return qeda::kErrInvalidPosition;
    return 0;
}

int32_t RateRefusal(uint32_t rate) { return rate == 0 || rate > kClockHz ? qeda::kErrZeroRate : 0; }

// 230 and 250: load the points, program loops and clock; 230 also starts.
NTSTATUS Load(QedrixDevice& dev, const CommandPacket& packet, bool start) {
    const int32_t channel = packet.Signed32(1);
    const uint32_t count = packet.Value32(3);
    const uint32_t rate = packet.Value32(4);
    const int32_t loops = packet.Signed32(5);
    int32_t refusal = Refusal(dev, channel);
    if (refusal == 0 && (count == 0 || count > kMaxPoints)) refusal = qeda::kErrTableSize;
    if (refusal == 0) refusal = RateRefusal(rate);
    if (refusal != 0) return packet.Store32(6, static_cast<uint32_t>(refusal));
    const auto c = static_cast<uint32_t>(channel);

    // The points are copied in before any lock is taken, into a buffer of
    // this request's own.
    std::vector<uint32_t> points(count);
    if (NTSTATUS status = packet.LoadBytes(2, points.data(), points.size() * sizeof(uint32_t)); !NT_SUCCESS(status))
        return status;

    uint32_t actual = 0;
    {
        KSpinLockGuard lock(dev.m_RegLock);
        dev.m_WfmClkCtl[c] = 0;
        WriteClkCtl(dev);
        dev.m_DaCtl[c] = kDaCtlLoading;
        WriteDaCtl(dev);
        dev.m_WfmMemCtl[c] = static_cast<uint8_t>(dev.m_WfmMemCtl[c] & ~(kMemStrobe | kMemAddressEnable));
        WriteMemCtl(dev);
        dev.WriteReg32(dev.Reg(kMemWindow, kMemEndIndex + kMemChannelStride * c), kEndIndexLoading);
        dev.WriteReg32(dev.Reg(kMemWindow, kMemLoops + kMemChannelStride * c), kLoopsLoading);
        (void)PointAck(dev, c);
        dev.m_WfmMemCtl[c] = static_cast<uint8_t>((dev.m_WfmMemCtl[c] & ~kMemLoopsActive) | kMemAddressEnable);
        WriteMemCtl(dev);

        const uint64_t data = dev.Reg(kAoWindow, kAoValueStride * c);
        for (const uint32_t point : points) {
            KeStallExecutionProcessor(kPointStepUs);
            dev.m_DaCtl[c] = static_cast<uint8_t>(dev.m_DaCtl[c] & ~kDaCtlStrobe);
            WriteDaCtl(dev);
            KeStallExecutionProcessor(kPointStepUs);
            dev.WriteReg32(data, point);
            KeStallExecutionProcessor(kPointStepUs);
            dev.m_DaCtl[c] = static_cast<uint8_t>(dev.m_DaCtl[c] | kDaCtlStrobe);
            WriteDaCtl(dev);
            (void)PointAck(dev, c);
        }

        SetMem(dev, c, kMemAddressEnable, false);
        (void)PointAck(dev, c);
        SetMem(dev, c, kMemAddressEnable, true);
        SetMem(dev, c, kMemStrobe, true);
        SetMem(dev, c, kMemStrobe, false);
        dev.WriteReg32(dev.Reg(kMemWindow, kMemEndIndex + kMemChannelStride * c), count - 1);

        const uint64_t loopReg = dev.Reg(kMemWindow, kMemLoops + kMemChannelStride * c);
        if (loops > 0) {
            dev.m_WfmLoops[c] = static_cast<uint32_t>(loops);
            dev.WriteReg32(loopReg, static_cast<uint32_t>(loops) - 1);
            dev.m_WfmMemCtl[c] = static_cast<uint8_t>(dev.m_WfmMemCtl[c] | kMemLoopsActive);
        } else {
            const uint32_t old = dev.ReadReg32(loopReg);
            dev.m_WfmLoops[c] = kEndlessLoops;
            dev.WriteReg32(loopReg, old | kEndlessLoops);
            dev.m_WfmMemCtl[c] = static_cast<uint8_t>(dev.m_WfmMemCtl[c] & ~kMemLoopsActive);
        }
        WriteMemCtl(dev);
        dev.m_DaCtl[c] = kDaCtlLoaded;
        WriteDaCtl(dev);
        PulseClk(dev, c, kClkReset);
        actual = ProgramClock(dev, c, rate);
        if (start) {
            dev.m_WfmClkCtl[c] = kClkRunning;
            WriteClkCtl(dev);
        }
    }
    return packet.Store32(6, actual);
}

// ---- Handlers, in command order ---------------------------------------------------

NTSTATUS LoadAndStart(QedrixDevice& dev, const CommandPacket& packet) { return Load(dev, packet, true); }

NTSTATUS Nothing(QedrixDevice&, const CommandPacket&) { return STATUS_SUCCESS; }

// 234: re-clock and (re)start, whether or not the channel ran.
NTSTATUS ChangeRate(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = packet.Signed32(1);
    const uint32_t rate = packet.Value32(2);
    int32_t refusal = Refusal(dev, channel);
    if (refusal == 0) refusal = RateRefusal(rate);
    if (refusal != 0) return packet.Store32(3, static_cast<uint32_t>(refusal));
    const auto c = static_cast<uint32_t>(channel);
    uint32_t actual = 0;
    {
        KSpinLockGuard lock(dev.m_RegLock);
        SetClk(dev, c, kClkRunHigh, true);
        SetClk(dev, c, kClkRunning, false);
        PulseClk(dev, c, kClkReset);
        actual = ProgramClock(dev, c, rate);
        SetClk(dev, c, kClkRunning, true);
    }
    return packet.Store32(3, actual);
}

// 236: the point the board outputs now.
NTSTATUS CurrentPoint(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = packet.Signed32(1);
    if (const int32_t refusal = Refusal(dev, channel); refusal != 0)
        return packet.Store32(2, static_cast<uint32_t>(refusal));
    const auto c = static_cast<uint32_t>(channel);
    return packet.Store32(2, dev.ReadReg32(dev.Reg(kClockWindow, kClockPosition + kClockChannelStride * c)) & kPositionMask);
}

// 238: loops completed: the loops given less the board's remaining count
// less the one playing.
NTSTATUS CompletedLoops(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = packet.Signed32(1);
    if (const int32_t refusal = Refusal(dev, channel); refusal != 0)
        return packet.Store32(2, static_cast<uint32_t>(refusal));
    const auto c = static_cast<uint32_t>(channel);
    const uint32_t left = dev.ReadReg32(dev.Reg(kClockWindow, kClockLoopsLeft + kClockChannelStride * c)) & kLoopsMask;
    return packet.Store32(2, dev.m_WfmLoops[c] - left - 1);
}

// 240: stop the clock; the output keeps its last point.
NTSTATUS Stop(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = packet.Signed32(1);
    if (Refusal(dev, channel) != 0) return STATUS_SUCCESS;
    const auto c = static_cast<uint32_t>(channel);
    KSpinLockGuard lock(dev.m_RegLock);
    dev.m_WfmClkCtl[c] = 0;
    WriteClkCtl(dev);
    dev.m_DaCtl[c] = kDaCtlStopped;
    WriteDaCtl(dev);
    return STATUS_SUCCESS;
}

NTSTATUS LoadAndArm(QedrixDevice& dev, const CommandPacket& packet) { return Load(dev, packet, false); }

// 260: start the masked channels with one write of the clock word. Only the
// waveform channels' bits count: the other bytes are not clocks.
NTSTATUS StartArmed(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kWaveformBoard) return STATUS_SUCCESS;
    const uint32_t mask = packet.Value32(1) & ((1u << kWaveformChannels) - 1);
    if (mask == 0) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    for (uint32_t c = 0; c < kWaveformChannels; ++c)
        if ((mask & (1u << c)) != 0) dev.m_WfmClkCtl[c] = kClkRunning;
    WriteClkCtl(dev);
    return STATUS_SUCCESS;
}

}  // namespace

const CommandEntry kWaveformCommands[] = {
    {qeda::kCmdWfmStart, &LoadAndStart, {Arg::Value, Arg::Ref, Arg::Value, Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdWfmNop, &Nothing, {Arg::Value}},
    {qeda::kCmdWfmRateChange, &ChangeRate, {Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdWfmGetPosition, &CurrentPoint, {Arg::Value, Arg::Out32}},
    {qeda::kCmdWfmGetLoops, &CompletedLoops, {Arg::Value, Arg::Out32}},
    {qeda::kCmdWfmStop, &Stop, {Arg::Value}},
    {qeda::kCmdWfmArm, &LoadAndArm, {Arg::Value, Arg::Ref, Arg::Value, Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdWfmStartArmed, &StartArmed, {Arg::Value}},
    {0, nullptr, {}},
};
