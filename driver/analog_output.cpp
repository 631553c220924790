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
// WriteDaChannel takes no lock: command 220 holds m_RegLock around it,
// start-up runs before any request, and the PID loop calls it from the scan
// interrupt routine, where on the boards that run PID a write is a single
// register access.
#include <qedrixdevice/qedrixdevice.h>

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
