// Analog outputs: the value write of every board with outputs and the range
// word of the eight-channel output board 0xB301.
//
// Boards and their converters:
//   0xB301         8 channels, 16-bit offset binary, +-10 V or +-5 V per
//                  channel with EEPROM-held calibration; channels 0 and 1
//                  also play waveforms from board memory
//   0xC302         8 channels, 16-bit two's complement, in window 3
//   0xB104         2 channels that take the 12-bit digit as it is
//   other boards   12-bit outputs that take two's complement codes: the
//                  digit the library sends (offset binary) is converted
//
// Commands: 220 writes one channel in digits, 223 sets a 0xB301 channel's
// range and loads its calibration, 225 reports the range description the
// library turns volts into digits with. They act only on the channels a
// board has: the registers behind a missing channel belong to other
// functions (0xB104's potentiometer port is window 2 + 0x08).
//
// WriteDaChannel takes no lock: command 220 holds m_RegLock around it,
// start-up runs before any request, and the PID loop calls it from the scan
// interrupt routine, where on the boards that run PID a write is a single
// register access.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <atomic>

namespace {

// ---- 0xB301 -------------------------------------------------------------------
constexpr uint16_t kAo8 = 0xB301;
constexpr unsigned kAoWindow = 2;
constexpr uint32_t kAoValueStride = 4;      // window 2 + 4 x channel: output value
constexpr uint32_t kAoRangeWord = 0x20;     // write: bit c set = channel c at +-5 V
constexpr uint32_t kAoLatchBase = 0x20;     // read + 4 x channel (0, 1) after a value write
constexpr uint32_t kAoPreWrite = 0x24;      // written 0 before every value write
constexpr uint32_t kAoControl = 0x28;       // m_DaCtl, byte c = channel c
constexpr uint8_t kDaCtlStrobe = 0x01;      // raised around a value write
constexpr uint8_t kDaCtlWaveform = 0x02;    // cleared: the channel outputs values directly
constexpr unsigned kWfmClockWindow = 4;
constexpr uint32_t kWfmClockControl = 0x10; // m_WfmClkCtl, byte c = channel c
constexpr uint32_t kWaveformChannels = 2;   // channels 0 and 1
constexpr unsigned kRangedChannels = 8;

// ---- 0xC302 -------------------------------------------------------------------
constexpr uint16_t kAoRk8 = 0xC302;
constexpr unsigned kAoRkWindow = 3;
constexpr ULONG kAoRkSettleUs = 5;

// ---- 12-bit outputs ----------------------------------------------------------------
constexpr uint16_t kAoAsIs = 0xB104;
constexpr uint32_t kSignBit12 = 0x800;
constexpr uint32_t kMagnitude12 = 0x7FF;

// Output channels per board; boards not listed have none.
struct AoModel {
    uint16_t deviceId;
    uint32_t channels;
};
constexpr AoModel kAoModels[] = {
    {0xB101, 2}, {0xB102, 2}, {0xB103, 2}, {0xB104, 2}, {kAo8, 8}, {0xC101, 2}, {0xC301, 6}, {kAoRk8, 8},
};

uint32_t OutputChannels(uint16_t deviceId) {
    for (const AoModel& m : kAoModels)
        if (m.deviceId == deviceId) return m.channels;
    return 0;
}

// Range description voltages and digits.
constexpr int32_t kWideVolts = 10;
constexpr int32_t kNarrowVolts = 5;
constexpr int32_t kDigits16 = 0xFFFF;
constexpr int32_t kLowTwos16 = -32768;
constexpr int32_t kHighTwos16 = 32767;
constexpr int32_t kDigits12 = 0x0FFF;
constexpr uint32_t kRangeWide = 0;
constexpr uint32_t kRangeNarrow = 1;
// Channels 6 and 7 of 0xB301 have no calibration for +-5 V.
constexpr uint32_t kFirstUncalibrated5V = 6;

// m_DaRange is changed under m_RegLock by command 223 and read without it
// by command 225.
uint32_t DaRange(const QedrixDevice& dev, uint32_t channel) {
    return std::atomic_ref<const uint32_t>(dev.m_DaRange[channel]).load(std::memory_order_relaxed);
}
void SetDaRange(QedrixDevice& dev, uint32_t channel, uint32_t range) {
    std::atomic_ref<uint32_t>(dev.m_DaRange[channel]).store(range, std::memory_order_relaxed);
}

// Four control bytes, byte i = channel i, as the board takes them.
uint32_t PackBytes(const uint8_t (&bytes)[4]) {
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// Offset binary (0x800 = 0 V) to two's complement (0x000 = 0 V).
uint32_t TwosComplement12(uint32_t digit) {
    return (digit & kSignBit12) != 0 ? (digit & kMagnitude12) : (digit | kSignBit12);
}

// A value write on 0xB301. On channels 0 and 1 it first stops a waveform
// that may be playing there and puts the channel into direct output, and
// strobes the control bit around the write.
void WriteAo8(QedrixDevice& dev, uint32_t channel, uint32_t value) {
    const uint64_t valueReg = dev.Reg(kAoWindow, kAoValueStride * channel);
    const bool waveformChannel = channel < kWaveformChannels;
    dev.WriteReg32(dev.Reg(kAoWindow, kAoPreWrite), 0);
    if (waveformChannel) {
        dev.m_WfmClkCtl[channel] = 0;
        dev.WriteReg32(dev.Reg(kWfmClockWindow, kWfmClockControl), PackBytes(dev.m_WfmClkCtl));
        dev.m_DaCtl[channel] = static_cast<uint8_t>(dev.m_DaCtl[channel] & ~kDaCtlWaveform);
        dev.WriteReg32(dev.Reg(kAoWindow, kAoControl), PackBytes(dev.m_DaCtl));
        dev.m_DaCtl[channel] = static_cast<uint8_t>(dev.m_DaCtl[channel] | kDaCtlStrobe);
        dev.WriteReg32(dev.Reg(kAoWindow, kAoControl), PackBytes(dev.m_DaCtl));
    }
    dev.WriteReg32(valueReg, value);
    if (waveformChannel) {
        (void)dev.ReadReg32(dev.Reg(kAoWindow, kAoLatchBase + kAoValueStride * channel));
        dev.m_DaCtl[channel] = static_cast<uint8_t>(dev.m_DaCtl[channel] & ~kDaCtlStrobe);
        dev.WriteReg32(dev.Reg(kAoWindow, kAoControl), PackBytes(dev.m_DaCtl));
    }
    (void)dev.ReadReg32(valueReg);
}

// ---- Handlers, in command order ---------------------------------------------------

// 220: one channel in digits.
NTSTATUS WriteDa(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t channel = packet.Value16(1);
    if (channel >= OutputChannels(dev.m_DeviceId)) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteDaChannel(channel, packet.Value32(2));
    return STATUS_SUCCESS;
}

// 223: a 0xB301 channel's range: +-10 V for a high limit of 10, +-5 V for
// anything else. The calibration for the new range is loaded after the
// lock is released (each serial transfer takes it itself).
NTSTATUS SetDaRangeCommand(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = packet.Signed32(1);
    const int32_t high = packet.Signed32(3);
    if (dev.m_DeviceId != kAo8 || channel < 0 || channel >= static_cast<int32_t>(kRangedChannels))
        return STATUS_SUCCESS;
    const auto ch = static_cast<uint32_t>(channel);
    const uint32_t range = high == kWideVolts ? kRangeWide : kRangeNarrow;
    {
        KSpinLockGuard lock(dev.m_RegLock);
        SetDaRange(dev, ch, range);
        dev.WriteDaRangeBits();
    }
    if (!(range == kRangeNarrow && ch >= kFirstUncalibrated5V)) dev.LoadDaCalibration(ch, range);
    return STATUS_SUCCESS;
}

// 225: low voltage, high voltage, low digit, high digit of a channel.
NTSTATUS GetDaRange(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t channel = packet.Value32(1);
    if (channel >= OutputChannels(dev.m_DeviceId)) return STATUS_SUCCESS;
    int32_t volts = kWideVolts;
    int32_t lowDigit = 0;
    int32_t highDigit = kDigits12;
    if (dev.m_DeviceId == kAo8 || dev.m_DeviceId == kAoRk8) {
        volts = DaRange(dev, channel) == kRangeWide ? kWideVolts : kNarrowVolts;
        lowDigit = dev.m_DeviceId == kAo8 ? 0 : kLowTwos16;
        highDigit = dev.m_DeviceId == kAo8 ? kDigits16 : kHighTwos16;
    }
    NTSTATUS status = packet.Store32(2, static_cast<uint32_t>(-volts));
    if (NT_SUCCESS(status)) status = packet.Store32(3, static_cast<uint32_t>(volts));
    if (NT_SUCCESS(status)) status = packet.Store32(4, static_cast<uint32_t>(lowDigit));
    if (NT_SUCCESS(status)) status = packet.Store32(5, static_cast<uint32_t>(highDigit));
    return status;
}

}  // namespace

void QedrixDevice::WriteDaChannel(uint32_t channel, uint32_t value) {
    switch (m_DeviceId) {
        case kAo8:
            WriteAo8(*this, channel, value);
            return;
        case kAoRk8:
            WriteReg32(Reg(kAoRkWindow, kAoValueStride * channel), value);
            KeStallExecutionProcessor(kAoRkSettleUs);
            return;
        case kAoAsIs:
            WriteReg32(Reg(kAoWindow, kAoValueStride * channel), value);
            return;
        default:
            WriteReg32(Reg(kAoWindow, kAoValueStride * channel), TwosComplement12(value));
            return;
    }
}

void QedrixDevice::WriteDaRangeBits() {
    uint32_t word = 0;
    for (unsigned c = 0; c < kRangedChannels; ++c)
        if (m_DaRange[c] != 0) word |= 1u << c;
    WriteReg32(Reg(kAoWindow, kAoRangeWord), word);
}

const CommandEntry kAnalogOutputCommands[] = {
    {qeda::kCmdDaOut, &WriteDa, {Arg::Value, Arg::Value}},
    {qeda::kCmdDaSetRange, &SetDaRangeCommand, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdDaGetRange, &GetDaRange, {Arg::Value, Arg::Out32, Arg::Out32, Arg::Out32, Arg::Out32}},
    {0, nullptr, {}},
};
