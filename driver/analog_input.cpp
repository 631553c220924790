// Analog input, one conversion at a time: the range of each channel
// (command 10), the range description the library scales with (command 15)
// and a software-started conversion (command 20). SelectAdChannel and
// ReadAdResult12 also serve continuous scanning.
//
// Two converters exist:
//   LV family (0xB1xx, 0xB2xx)  result register read as 16 bits and masked
//                               with m_AdMask; 12-bit offset binary, 14-bit
//                               two's complement on 0xB104, 16-bit two's
//                               complement on 0xB201, 0xB202, 0xB203, 0xB209
//   RK family (0xC101, 0xC201)  12-bit result read in two 8-bit halves
//                               through a control word; always bipolar
//
// Only boards with inputs are driven. On any other board the commands touch
// no register and store nothing: the input registers' offsets belong to
// other functions there (the digital banks of 0xB402 sit in window 1).
//
// m_AdRange holds one range code per channel 0-31: gain code in bits 0-1,
// bipolar in bit 2. Channels outside 0-31 have no entry and are ignored.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <atomic>

namespace {

// ---- Register map (window 1) --------------------------------------------------
constexpr unsigned kAdWindow = 1;
constexpr uint32_t kAdResult = 0x00;       // read 16: result (RK: one half in bits 0-7)
constexpr uint32_t kAdStatus = 0x04;       // read 16: bit 0 = conversion done
constexpr uint32_t kAdMode = 0x04;         // LV write 32: 0 before a single conversion
constexpr uint32_t kRkControl = 0x04;      // RK write 32: control word
constexpr uint32_t kAdStart = 0x08;        // write 16: start a conversion
constexpr uint32_t kAdChannelSelect = 0x0C;  // LV write 32: channel | range << shift
constexpr uint32_t kAdStartSource = 0x1C;  // LV write 32: start source
constexpr uint16_t kStatusDone = 0x0001;

// RK control word.
constexpr uint32_t kRkGainShift = 4;
constexpr uint32_t kRkSourceShift = 6;
constexpr uint32_t kRkLowHalf = 0x200;
constexpr uint32_t kRkByte = 0xFF;
constexpr uint32_t kRkLowShift = 4;

// Range codes.
constexpr uint8_t kGainMask = 0x03;
constexpr uint8_t kBipolar = 0x04;
constexpr uint32_t kSelectShift = 4;
constexpr uint32_t kSelectShiftB203 = 6;
constexpr uint32_t kSoftwareStart = 1;
constexpr uint32_t kRangeChannels = 32;

// 0xB104's 14-bit two's complement result, turned into offset binary.
constexpr uint16_t kSign14 = 0x2000;
constexpr uint16_t kMagnitude14 = 0x1FFF;

// Waits of a conversion (µs): the channel multiplexer settles, then the
// converter runs.
constexpr ULONG kLvSettleUs = 7;
constexpr ULONG kLvConvertUs = 1;
constexpr ULONG kRkSettleUs = 12;
constexpr ULONG kRkConvertUs = 3;
// A conversion takes a few microseconds; a converter that has not finished
// after this many further polls, 1 µs apart, never will. The lock is held
// throughout, so the bound stays short.
constexpr unsigned kDonePolls = 100;
constexpr ULONG kPollUs = 1;

// ---- Models ---------------------------------------------------------------------

constexpr uint16_t kB104 = 0xB104;
constexpr uint16_t kB203 = 0xB203;

// The boards that have analog inputs.
constexpr uint16_t kInputBoards[] = {0xB101, 0xB102, 0xB103, 0xB104, 0xB201,
                                     0xB202, 0xB203, 0xB209, 0xC101, 0xC201};

enum class Converter : uint8_t { None, Lv, Rk };

Converter ConverterOf(uint16_t deviceId) {
    bool present = false;
    for (uint16_t id : kInputBoards) present = present || id == deviceId;
    if (!present) return Converter::None;
    return (deviceId & 0xF000) == 0xC000 ? Converter::Rk : Converter::Lv;
}

bool IsRk(uint16_t deviceId) { return (deviceId & 0xF000) == 0xC000; }

// Range description digits and whole-volt full scales; 0xB203 reports its
// full scales in 1/10000 V and is always bipolar.
struct DigitSpan {
    int32_t low;
    int32_t high;
};
constexpr int32_t kFullScaleVolts[4] = {10, 5, 2, 1};
constexpr int32_t kFullScaleB203[4] = {100000, 50000, 25000, 12500};

DigitSpan DigitsOf(uint16_t deviceId) {
    switch (deviceId) {
        case 0xB201:
        case 0xB202:
        case 0xB203:
        case 0xB209:
            return {-32768, 32767};
        case kB104:
            return {0, 0x3FFF};
        default:
            return {0, 0x0FFF};
    }
}

// m_AdRange is written by command 10 and read by 15, 20 and the scan without
// a common lock: one byte each way.
uint8_t RangeCode(const QedrixDevice& dev, uint32_t channel) {
    return std::atomic_ref<const uint8_t>(dev.m_AdRange[channel]).load(std::memory_order_relaxed);
}
void SetRangeCode(QedrixDevice& dev, uint32_t channel, uint8_t code) {
    std::atomic_ref<uint8_t>(dev.m_AdRange[channel]).store(code, std::memory_order_relaxed);
}

uint32_t RkControlWord(uint32_t channel, uint8_t range, uint32_t source) {
    return channel | ((uint32_t{range} & kGainMask) << kRkGainShift) | (source << kRkSourceShift);
}

// Polls the done flag; false when the converter never finished.
bool WaitDone(QedrixDevice& dev, bool trace) {
    const uint64_t status = dev.Reg(kAdWindow, kAdStatus);
    for (unsigned polls = 0; polls <= kDonePolls; ++polls) {
        const uint16_t bit = dev.ReadReg16(status) & kStatusDone;
        if (bit != 0) return true;
        if (trace) DbgPrint("AD status : %x\n", bit);
        KeStallExecutionProcessor(kPollUs);
    }
    return false;
}

// ---- Handlers, in command order ---------------------------------------------------

// 10: the range of a channel from two whole-volt limits. Gain 0 for 10 V,
// 1 for 5 V, 2 for 2 V, 3 for anything else; bipolar when the low limit is
// negative, except on the RK family, which is bipolar whatever it is told.
NTSTATUS SetAdRange(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channel = static_cast<int16_t>(packet.Value16(1));
    const int32_t low = packet.Signed32(2);
    const int32_t high = packet.Signed32(3);
    if (channel < 0 || channel >= static_cast<int32_t>(kRangeChannels)) return STATUS_SUCCESS;
    uint8_t gain = 3;
    if (high == 10)
        gain = 0;
    else if (high == 5)
        gain = 1;
    else if (high == 2)
        gain = 2;
    const uint8_t bipolar = !IsRk(dev.m_DeviceId) && low < 0 ? kBipolar : 0;
    SetRangeCode(dev, static_cast<uint32_t>(channel), static_cast<uint8_t>(gain | bipolar));
    return STATUS_SUCCESS;
}

// 15: the channel's range description: low digit, high digit, low voltage,
// high voltage.
NTSTATUS GetAdRange(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t channel = packet.Value32(1);
    if (ConverterOf(dev.m_DeviceId) == Converter::None || channel >= kRangeChannels) return STATUS_SUCCESS;
    const uint8_t range = RangeCode(dev, channel);
    const DigitSpan digits = DigitsOf(dev.m_DeviceId);
    int32_t high = kFullScaleVolts[range & kGainMask];
    int32_t low = 0;
    if (dev.m_DeviceId == kB203) {
        high = kFullScaleB203[range & kGainMask];
        low = -high;
    } else if (IsRk(dev.m_DeviceId) || (range & kBipolar) != 0) {
        low = -high;
    }
    NTSTATUS status = packet.Store32(2, static_cast<uint32_t>(digits.low));
    if (NT_SUCCESS(status)) status = packet.Store32(3, static_cast<uint32_t>(digits.high));
    if (NT_SUCCESS(status)) status = packet.Store32(4, static_cast<uint32_t>(low));
    if (NT_SUCCESS(status)) status = packet.Store32(5, static_cast<uint32_t>(high));
    return status;
}

// 20: one software-started conversion, the whole sequence under m_RegLock.
// A converter that never reports done fails the request: the result
// register would only hold an older conversion.
NTSTATUS ReadAdSample(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t channel = packet.Value32(1);
    const Converter converter = ConverterOf(dev.m_DeviceId);
    if (converter == Converter::None || channel >= kRangeChannels) return STATUS_SUCCESS;
    const uint8_t range = RangeCode(dev, channel);
    uint16_t value = 0;
    {
        KSpinLockGuard lock(dev.m_RegLock);
        if (converter == Converter::Lv) {
            dev.WriteReg32(dev.Reg(kAdWindow, kAdMode), 0);
            dev.SelectAdChannel(channel, range, kSoftwareStart);
            KeStallExecutionProcessor(kLvSettleUs);
            dev.WriteReg16(dev.Reg(kAdWindow, kAdStart), 0);
            KeStallExecutionProcessor(kLvConvertUs);
            if (!WaitDone(dev, true)) return STATUS_DEVICE_NOT_READY;
            value = dev.ReadReg16(dev.Reg(kAdWindow, kAdResult)) & dev.m_AdMask;
            if (dev.m_DeviceId == kB104)
                value = (value & kSign14) != 0 ? (value & kMagnitude14) : (value | kSign14);
        } else {
            dev.SelectAdChannel(channel, range, kSoftwareStart);
            KeStallExecutionProcessor(kRkSettleUs);
            dev.WriteReg16(dev.Reg(kAdWindow, kAdStart), 0);
            KeStallExecutionProcessor(kRkConvertUs);
            if (!WaitDone(dev, false)) return STATUS_DEVICE_NOT_READY;
            value = dev.ReadAdResult12(channel, range, kSoftwareStart);
        }
    }
    return packet.Store16(2, value);
}

}  // namespace

// Selects a channel and start source without starting a conversion. The
// caller holds m_RegLock.
void QedrixDevice::SelectAdChannel(uint32_t channel, uint8_t range, uint32_t source) {
    if ((m_DeviceId & 0xF000) == 0xB000) {
        const uint32_t shift = m_DeviceId == kB203 ? kSelectShiftB203 : kSelectShift;
        WriteReg32(Reg(kAdWindow, kAdStartSource), source & 0xFF);
        WriteReg32(Reg(kAdWindow, kAdChannelSelect), channel | (uint32_t{range} << shift));
    } else if (IsRk(m_DeviceId)) {
        WriteReg32(Reg(kAdWindow, kRkControl), RkControlWord(channel, range, source));
    }
}

// The RK converter's last result, high eight bits then low four, read
// through the control word's half select. The caller holds m_RegLock.
uint16_t QedrixDevice::ReadAdResult12(uint32_t channel, uint8_t range, uint32_t source) {
    const uint32_t control = RkControlWord(channel, range, source);
    WriteReg32(Reg(kAdWindow, kRkControl), control);
    const uint32_t high = ReadReg16(Reg(kAdWindow, kAdResult)) & kRkByte;
    WriteReg32(Reg(kAdWindow, kRkControl), control | kRkLowHalf);
    const uint32_t low = (ReadReg16(Reg(kAdWindow, kAdResult)) & kRkByte) >> kRkLowShift;
    return static_cast<uint16_t>((high << kRkLowShift) | low);
}

const CommandEntry kAnalogInputCommands[] = {
    {qeda::kCmdAdSetRange, &SetAdRange, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdAdGetRange, &GetAdRange, {Arg::Value, Arg::Out32, Arg::Out32, Arg::Out32, Arg::Out32}},
    {qeda::kCmdAdReadSample, &ReadAdSample, {Arg::Value, Arg::Out16}},
    {0, nullptr, {}},
};
