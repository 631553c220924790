// Pulse-generator commands of 0xB501: 530 base clock, 540 start, 550 change
// the rate, 560 stop, 570 active.
//
// A channel's period is a divisor N of the 10 MHz base clock, split into a
// prescaler f and a main count g (each at most 16 bits wide) written as
// two's complements; a finite train also gets its pulse count. The control
// nibbles of all channels share one register, mirrored in m_PgControl and
// written whole under m_RegLock (shared with the encoder commands, whose
// registers sit in the same windows).
//
// Only 0xB501 has the generator, channels 0-3. On any other board, or for
// another channel, 540-560 touch no register and 570 stores 0; 530 reports
// the base clock whatever the board.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

namespace {

// ---- Register map -----------------------------------------------------------------

constexpr unsigned kControlWindow = 2;
constexpr uint32_t kPgControl = 0x28;      // control nibbles, bits 4ch..4ch+3
constexpr unsigned kCountWindow = 4;
constexpr uint32_t kMainCount = 0x00;      // + 8ch: -g
constexpr uint32_t kPrescaler = 0x04;      // + 8ch: -f
constexpr uint32_t kDivisorStride = 0x08;
constexpr uint32_t kPulseCount = 0x20;     // + 4ch: -(pulses + 2), 16 bits
constexpr uint32_t kPulseCountStride = 0x04;
constexpr uint32_t kTrainDone = 0x10;      // read 8 bits: bit ch = finite train ended

// Control nibble bits.
constexpr uint32_t kNibbleStart = 0x1;
constexpr uint32_t kNibbleLoad = 0x2;
constexpr uint32_t kNibbleRun = 0x4;
constexpr unsigned kFiniteShift = 3;
constexpr uint32_t kNibbleMask = 0xF;

constexpr uint32_t kBaseClockHz = 10000000;
constexpr uint32_t kStageMax = 0x10000;  // a stage counts at most 65535
// The pulse-count register holds pulses + 2 as a 16-bit two's complement;
// 65533 pulses is the most it can hold without wrapping to a short train.
constexpr uint32_t kMaxPulses = 65533;
constexpr uint32_t kPipelinePulses = 2;

constexpr uint16_t kPulseBoard = 0xB501;
constexpr uint32_t kChannels = 4;

bool Serves(const QedrixDevice& dev, uint32_t ch) { return dev.m_DeviceId == kPulseBoard && ch < kChannels; }

void SetNibble(QedrixDevice& dev, uint32_t ch, uint32_t nibble) {
    const unsigned shift = 4 * ch;
    dev.m_PgControl = (dev.m_PgControl & ~(kNibbleMask << shift)) | ((nibble & kNibbleMask) << shift);
    dev.WriteReg32(dev.Reg(kControlWindow, kPgControl), dev.m_PgControl);
}

// The smallest prescaler f for which N / f fits a stage, and g = N / f.
// Closed form: N / f <= 65535 exactly when f > N / 65536.
void WriteDivisor(QedrixDevice& dev, uint32_t ch, uint32_t divisor) {
    const uint32_t f = divisor / kStageMax + 1;
    const uint32_t g = divisor / f;
    dev.WriteReg32(dev.Reg(kCountWindow, kMainCount + kDivisorStride * ch), 0u - g);
    dev.WriteReg32(dev.Reg(kCountWindow, kPrescaler + kDivisorStride * ch), 0u - f);
}

// ---- Handlers, in command order -----------------------------------------------------

// 530: the base clock in hertz.
NTSTATUS GetBaseClock(QedrixDevice&, const CommandPacket& packet) { return packet.Store32(1, kBaseClockHz); }

// 540: start a channel: continuous for a pulse count of 0, else that many
// pulses (at most kMaxPulses).
NTSTATUS StartPulses(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    const uint32_t divisor = packet.Value32(2);
    uint32_t pulses = packet.Value16(3);
    if (pulses > kMaxPulses) pulses = kMaxPulses;
    const uint32_t finite = (pulses != 0 ? 1u : 0u) << kFiniteShift;
    KSpinLockGuard lock(dev.m_RegLock);
    SetNibble(dev, ch, finite | kNibbleStart);
    SetNibble(dev, ch, finite | kNibbleLoad);
    WriteDivisor(dev, ch, divisor);
    if (finite != 0) {
        dev.WriteReg16(dev.Reg(kCountWindow, kPulseCount + kPulseCountStride * ch),
                       static_cast<uint16_t>(0u - (pulses + kPipelinePulses)));
    }
    SetNibble(dev, ch, finite | kNibbleRun);
    return STATUS_SUCCESS;
}

// 550: a new divisor for a running channel, finite or not as it was.
NTSTATUS ChangePulseRate(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    const uint32_t finite = dev.m_PgControl & (1u << (4 * ch + kFiniteShift)) ? 1u << kFiniteShift : 0u;
    SetNibble(dev, ch, finite | kNibbleLoad);
    WriteDivisor(dev, ch, packet.Value32(2));
    SetNibble(dev, ch, finite | kNibbleRun);
    return STATUS_SUCCESS;
}

// 560: stop a channel.
NTSTATUS StopPulses(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    SetNibble(dev, ch, 0);
    return STATUS_SUCCESS;
}

// 570: 1 while the channel runs; a finite train asks the board whether it
// has ended.
NTSTATUS IsPulsing(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (!Serves(dev, ch)) return packet.Store8(2, 0);
    const uint32_t control = dev.m_PgControl;
    if ((control >> (4 * ch + kFiniteShift)) & 1u) {
        const uint8_t done = dev.ReadReg8(dev.Reg(kCountWindow, kTrainDone));
        return packet.Store8(2, ((done >> ch) & 1u) != 0 ? 0 : 1);
    }
    return packet.Store8(2, static_cast<uint8_t>((control >> (4 * ch + 2)) & 1u));
}

}  // namespace

const CommandEntry kPulseCommands[] = {
    {qeda::kCmdPgGetClock, &GetBaseClock, {Arg::Out32}},
    {qeda::kCmdPgStart, &StartPulses, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdPgChangeFreq, &ChangePulseRate, {Arg::Value, Arg::Value}},
    {qeda::kCmdPgStop, &StopPulses, {Arg::Value}},
    {qeda::kCmdPgIsActive, &IsPulsing, {Arg::Value, Arg::Out8}},
    {0, nullptr, {}},
};
