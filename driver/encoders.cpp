// Encoder commands of 0xB501: 430 configure, 440 reset, 450 read, 460 load
// the position; 470 reset, 480 read, 490 load the index (Z) count.
//
// The position is a 24-bit count held with an offset of 0x800000 (raw
// 0x800000 is position 0); the Z count a 16-bit count with an offset of
// 0x8000. The control nibbles and mode fields of all channels share one
// register each, mirrored in m_EncConfig and m_EncCountMode and written
// whole under m_RegLock; reads (450, 480) take no lock.
//
// Only 0xB501 has encoders, and only channels 0-3 (450 also reads channel
// 4's position). On any other board, or for another channel, a command
// touches no register (window 3 + 0x20 of 0xB301, for one, is its output
// range word) and the readers store 0.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

namespace {

// ---- Register map -----------------------------------------------------------------

constexpr unsigned kControlWindow = 2;
constexpr uint32_t kEncControl = 0x20;  // control nibbles, bits 4ch..4ch+3
constexpr uint32_t kEncModes = 0x24;    // mode fields, bits 2ch, 2ch+1
constexpr unsigned kCountWindow = 3;
constexpr uint32_t kPositionLow = 0x20;   // + 8ch: preset / count bits 0-15
constexpr uint32_t kPositionHigh = 0x24;  // + 8ch: preset / count bits 16-23
constexpr uint32_t kPositionStride = 0x08;
constexpr unsigned kStatusWindow = 4;
constexpr uint32_t kModesRead = 0x18;
constexpr uint32_t kChannel4Low = 0x20;
constexpr uint32_t kChannel4High = 0x24;
constexpr uint32_t kZCount = 0x00;  // + 4ch
constexpr uint32_t kZPreset = 0x30; // + 4ch
constexpr uint32_t kZStride = 0x04;

// Control nibble bits.
constexpr uint32_t kNibbleLoad = 0x2;
constexpr uint32_t kNibbleCount = 0x4;
constexpr unsigned kOptionShift = 3;
constexpr uint32_t kOptionMask = 0x1;
constexpr uint32_t kNibbleMask = 0xF;
constexpr uint32_t kModeMask = 0x3;

constexpr uint32_t kPositionOffset = 0x800000;
constexpr uint32_t kMask24 = 0xFFFFFF;
constexpr uint16_t kZOffset = 0x8000;
constexpr uint16_t kPresetHighZero = 0x80;  // bits 16-23 of 0x800000

constexpr uint16_t kEncoderBoard = 0xB501;
constexpr uint32_t kChannels = 4;
constexpr uint32_t kReadableChannel4 = 4;

bool Serves(const QedrixDevice& dev, uint32_t ch) { return dev.m_DeviceId == kEncoderBoard && ch < kChannels; }

// Replaces channel ch's control nibble and writes every channel's.
void SetNibble(QedrixDevice& dev, uint32_t ch, uint32_t nibble) {
    const unsigned shift = 4 * ch;
    dev.m_EncConfig = (dev.m_EncConfig & ~(kNibbleMask << shift)) | ((nibble & kNibbleMask) << shift);
    dev.WriteReg32(dev.Reg(kControlWindow, kEncControl), dev.m_EncConfig);
}

uint32_t OptionBits(const QedrixDevice& dev, uint32_t ch) {
    return ((dev.m_EncConfig >> (4 * ch + kOptionShift)) & kOptionMask) << kOptionShift;
}

// ---- Handlers, in command order -----------------------------------------------------

// 430: the channel counts, with its option flag and mode. The mode is
// masked to its two bits so it cannot change the next channel's mode.
NTSTATUS ConfigureEncoder(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    const uint32_t mode = packet.Value32(2) & kModeMask;
    const uint32_t option = (packet.Value32(3) & kOptionMask) << kOptionShift;
    KSpinLockGuard lock(dev.m_RegLock);
    SetNibble(dev, ch, option | kNibbleCount);
    dev.m_EncCountMode = dev.ReadReg32(dev.Reg(kStatusWindow, kModesRead));
    dev.m_EncCountMode = (dev.m_EncCountMode & ~(kModeMask << (2 * ch))) | (mode << (2 * ch));
    dev.WriteReg32(dev.Reg(kControlWindow, kEncModes), dev.m_EncCountMode);
    return STATUS_SUCCESS;
}

// 440: position 0 (preset 0x800000), keeping the option flag.
NTSTATUS ResetEncoder(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    const uint32_t option = OptionBits(dev, ch);
    SetNibble(dev, ch, kNibbleLoad);
    dev.WriteReg16(dev.Reg(kCountWindow, kPositionLow + kPositionStride * ch), 0);
    dev.WriteReg16(dev.Reg(kCountWindow, kPositionHigh + kPositionStride * ch), kPresetHighZero);
    SetNibble(dev, ch, option | kNibbleLoad);
    SetNibble(dev, ch, option | kNibbleCount);
    return STATUS_SUCCESS;
}

// 450: the signed position, the high part read first.
NTSTATUS ReadEncoder(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (dev.m_DeviceId != kEncoderBoard || ch > kReadableChannel4) return packet.Store32(2, 0);
    uint64_t high = 0;
    uint64_t low = 0;
    if (ch == kReadableChannel4) {
        high = dev.Reg(kStatusWindow, kChannel4High);
        low = dev.Reg(kStatusWindow, kChannel4Low);
    } else {
        high = dev.Reg(kCountWindow, kPositionHigh + kPositionStride * ch);
        low = dev.Reg(kCountWindow, kPositionLow + kPositionStride * ch);
    }
    const uint32_t highPart = dev.ReadReg32(high);
    const uint32_t lowPart = dev.ReadReg32(low);
    const uint32_t raw = (highPart << 16) | (lowPart & 0xFFFF);
    const int32_t position = static_cast<int32_t>(raw & kMask24) - static_cast<int32_t>(kPositionOffset);
    return packet.Store32(2, static_cast<uint32_t>(position));
}

// 460: load a position, keeping the option flag.
NTSTATUS LoadEncoder(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    const uint32_t raw = packet.Value32(2) + kPositionOffset;
    KSpinLockGuard lock(dev.m_RegLock);
    const uint32_t option = OptionBits(dev, ch);
    SetNibble(dev, ch, kNibbleLoad);
    dev.WriteReg32(dev.Reg(kCountWindow, kPositionLow + kPositionStride * ch), raw & 0xFFFF);
    dev.WriteReg32(dev.Reg(kCountWindow, kPositionHigh + kPositionStride * ch), raw >> 16);
    SetNibble(dev, ch, option | kNibbleCount);
    return STATUS_SUCCESS;
}

void WriteZPreset(QedrixDevice& dev, uint32_t ch, uint16_t raw) {
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteReg16(dev.Reg(kStatusWindow, kZPreset + kZStride * ch), raw);
}

// 470: Z count 0.
NTSTATUS ResetEncoderZ(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (Serves(dev, ch)) WriteZPreset(dev, ch, kZOffset);
    return STATUS_SUCCESS;
}

// 480: the signed Z count.
NTSTATUS ReadEncoderZ(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return packet.Store16(2, 0);
    const uint16_t raw = dev.ReadReg16(dev.Reg(kStatusWindow, kZCount + kZStride * ch));
    return packet.Store16(2, static_cast<uint16_t>(raw - kZOffset));
}

// 490: load a Z count.
NTSTATUS LoadEncoderZ(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (Serves(dev, ch)) WriteZPreset(dev, ch, static_cast<uint16_t>(packet.Value16(2) + kZOffset));
    return STATUS_SUCCESS;
}

}  // namespace

const CommandEntry kEncoderCommands[] = {
    {qeda::kCmdEncConfig, &ConfigureEncoder, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdEncReset, &ResetEncoder, {Arg::Value}},
    {qeda::kCmdEncRead, &ReadEncoder, {Arg::Value, Arg::Out32}},
    {qeda::kCmdEncLoad, &LoadEncoder, {Arg::Value, Arg::Value}},
    {qeda::kCmdEncResetZ, &ResetEncoderZ, {Arg::Value}},
    {qeda::kCmdEncReadZ, &ReadEncoderZ, {Arg::Value, Arg::Out16}},
    {qeda::kCmdEncLoadZ, &LoadEncoderZ, {Arg::Value, Arg::Value}},
    {0, nullptr, {}},
};
