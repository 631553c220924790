// The two serial buses every board carries beside its PCI interface, driven
// bit by bit from the host:
//
//  - the 93C46/93C56-type EEPROM of 16-bit words (calibration values and the
//    board's revision mark) on bits 24-27 of the interface's control
//    register, window 0 + 0x50 (m_SerialCtl);
//  - the AD8402-type calibration potentiometers (two 8-bit wipers per
//    device, loaded with a 10-bit word) on the nibbles of window 2 + 0x08
//    (the trim groups of the multifunction boards) and of window 3 + 0x20 /
//    + 0x24 (the output calibration of the eight-channel output board).
//
// There is no clock on either bus but ours: every edge is followed by a
// busy wait of kBitWaitUs, and those waits are the buses' timing. They are
// not to be shortened, whatever start-up costs.
//
// Each transfer holds m_RegLock from its first to its last register access
// so no other register sequence of the board can slip between two edges;
// the loaders that move EEPROM words into potentiometers are sequences of
// transfers and let the lock go in between. None of these routines may be
// called with m_RegLock held.
//
// Commands 3 (write an EEPROM word), 4 (load a potentiometer) and 5 (read
// an EEPROM word) live here.
#include "qedrixdevice.h"

#include <qeda/protocol.h>

namespace {

// ---- EEPROM control register (window 0 + 0x50) ------------------------------
constexpr uint32_t kEeClock = 1u << 24;    // serial clock
constexpr uint32_t kEeSelect = 1u << 25;   // chip select, active high
constexpr uint32_t kEeDataIn = 1u << 26;   // data to the EEPROM
constexpr uint32_t kEeDataOut = 1u << 27;  // data from the EEPROM

// Instruction opcodes, sent after the start bit.
constexpr unsigned kOpExtended = 0;  // write enable / disable by the address field
constexpr unsigned kOpWrite = 1;
constexpr unsigned kOpRead = 2;
// Address fields of the extended instructions: "11" then zeros enables
// writes, all zeros disables them.
constexpr uint8_t kWriteEnable6 = 0x30;
constexpr uint8_t kWriteEnable8 = 0xC0;
constexpr uint8_t kWriteDisable = 0x00;

constexpr unsigned kWordBits = 16;

// The PCI interface whose EEPROM takes eight address bits (and whose boards
// keep their calibration words 18 further up); every other has six.
constexpr uint16_t kBridgeWideEeprom = 0x9030;

// ---- Potentiometer ports -------------------------------------------------------
// One port per nibble of the register's low 16 bits.
constexpr unsigned kPotData = 0;    // bit of the nibble: serial data
constexpr unsigned kPotClock = 1;   // data taken on the rising edge
constexpr unsigned kPotSelect = 2;  // active low; the word loads when it rises
constexpr uint32_t kPotIdle = 0xFFFF;  // every line of every port high
constexpr unsigned kPortsPerRegister = 4;

constexpr unsigned kPotGroupWindow = 2;
constexpr uint32_t kPotGroupReg = 0x08;    // trim groups 0-3
constexpr uint16_t kTrimPotBoard = 0xB104;  // the one board with trim groups
constexpr unsigned kDaCalWindow = 3;
constexpr uint32_t kDaCalLowReg = 0x20;    // output channels 0-3
constexpr uint32_t kDaCalHighReg = 0x24;   // output channels 4-7
constexpr uint32_t kDaCalChannels = 8;

// Wipers of a potentiometer device.
constexpr uint32_t kWiper0 = 0;
constexpr uint32_t kWiper1 = 1;

// ---- The bus clock -----------------------------------------------------------------
constexpr ULONG kBitWaitUs = 10;
// The chip's programming cycle is a few milliseconds (10 at the most on the
// slowest parts); ready is polled this often, for at most twice that.
constexpr ULONG kReadyPollUs = 100;
constexpr ULONG kProgramTimeoutUs = 20'000;

// ---- EEPROM map ------------------------------------------------------------------------
// Calibration words sit at the first figure on boards with the six-bit
// EEPROM and kWideEepromShift higher on boards with the eight-bit one. The
// revision mark (word 50, read by start-up) never moves.
constexpr uint8_t kWideEepromShift = 18;
constexpr uint8_t kTrimGroup0Wiper0 = 50;  // low byte each
constexpr uint8_t kTrimGroup0Wiper1 = 51;
constexpr uint8_t kTrimGroup1Wiper0 = 52;
constexpr uint8_t kTrimGroup23 = 53;       // group 2 + p: words 53 + 2p (wiper 0), 54 + 2p (wiper 1)
constexpr uint8_t kDaCal10V = 50;          // + channel: +-10 V calibration
constexpr uint8_t kDaCal5V = 58;           // + channel: +-5 V calibration

// A calibration word's address for this board's EEPROM.
uint8_t CalibrationWord(const QedrixDevice& dev, uint32_t word) {
    return static_cast<uint8_t>(dev.m_BridgeId == kBridgeWideEeprom ? word + kWideEepromShift : word);
}

void Wait() { KeStallExecutionProcessor(kBitWaitUs); }

// One EEPROM transfer in progress: the private copy of the control register
// (read once at the start; only clock, select and data-in ever change in
// it, so every other bit of the register is written back as it was) and the
// bit-level steps of the three-wire protocol. The caller holds m_RegLock.
class EepromBus {
public:
    explicit EepromBus(QedrixDevice& dev)
        : m_Dev(dev), m_WideAddress(dev.m_BridgeId == kBridgeWideEeprom) {}

    void Sample() { m_Copy = m_Dev.ReadReg32(m_Dev.m_SerialCtl); }
    void Write() const { m_Dev.WriteReg32(m_Dev.m_SerialCtl, m_Copy); }
    void Set(uint32_t line, bool on) { m_Copy = on ? (m_Copy | line) : (m_Copy & ~line); }

    // The data line changes with the clock low; the chip takes it on the
    // rising edge.
    void SendBit(bool bit) {
        Wait();
        Set(kEeDataIn, bit);
        Set(kEeClock, false);
        Write();
        Wait();
        PulseClock();
    }

    // The chip presents its next bit after a rising edge, so the line is
    // sampled before the pulse that moves it on.
    bool ReceiveBit() {
        Wait();
        const uint32_t sampled = m_Dev.ReadReg32(m_Dev.m_SerialCtl);
        Wait();
        PulseClock();
        return (sampled & kEeDataOut) != 0;
    }

    // Start bit and opcode.
    void SendHead(unsigned op) {
        SendBit(true);
        SendBit((op & 2u) != 0);
        SendBit((op & 1u) != 0);
    }

    // Most significant first; the six-bit chip never sees bits 7 and 6.
    void SendAddress(uint8_t address) {
        const int top = m_WideAddress ? 7 : 5;
        for (int bit = top; bit >= 0; --bit) SendBit(((address >> bit) & 1u) != 0);
    }

    // Select low, then high again for the next instruction.
    void PulseSelect() {
        Set(kEeSelect, false);
        Write();
        Wait();
        Set(kEeSelect, true);
        Write();
        Wait();
    }

    // Polls data-out (select high) until the chip reports ready, or gives
    // up after kProgramTimeoutUs: a missing chip's line floats high anyway.
    void WaitReady() const {
        for (ULONG waited = 0; waited < kProgramTimeoutUs; waited += kReadyPollUs) {
            if ((m_Dev.ReadReg32(m_Dev.m_SerialCtl) & kEeDataOut) != 0) return;
            KeStallExecutionProcessor(kReadyPollUs);
        }
    }

    bool WideAddress() const { return m_WideAddress; }

private:
    // One full clock period, high then low, each level held for a bit time.
    void PulseClock() {
        Set(kEeClock, true);
        Write();
        Wait();
        Set(kEeClock, false);
        Write();
        Wait();
    }

    QedrixDevice& m_Dev;
    const bool m_WideAddress;
    uint32_t m_Copy = 0;
};

// The register and nibble of a potentiometer port.
struct PotPort {
    uint64_t reg;
    unsigned nibble;
};

// Clocks one 10-bit word (0, the wiper address bit, the eight value bits
// from the most significant) into the port and loads it when select rises.
// The other ports of the register see all their lines held high.
void SendPotWord(QedrixDevice& dev, const PotPort& port, uint32_t wiper, uint32_t value) {
    const unsigned s = 4 * port.nibble;
    const uint32_t data = 1u << (s + kPotData);
    const uint32_t clock = 1u << (s + kPotClock);
    const uint32_t select = 1u << (s + kPotSelect);

    KSpinLockGuard lock(dev.m_RegLock);
    Wait();
    uint32_t x = kPotIdle;
    auto write = [&] {
        dev.WriteReg32(port.reg, x);
        Wait();
    };
    auto clockIn = [&](bool bit) {
        x = bit ? (x | data) : (x & ~data);
        write();
        x &= ~clock;
        write();
        x |= clock;
        write();
    };

    write();
    x &= ~select;
    write();
    clockIn(false);  // the leading 0 of every word
    clockIn(wiper != 0);
    for (int k = 7; k >= 0; --k) clockIn(((value >> k) & 1u) != 0);
    x |= select;
    write();
}

// ---- Commands ------------------------------------------------------------------------------

// 3: write an EEPROM word.
NTSTATUS WriteEeprom(QedrixDevice& dev, const CommandPacket& packet) {
    DbgPrint("[WRITE EEPROM] addr = %x, data = %d\n", packet.Value32(1), packet.Signed32(2));
    dev.WriteEepromWord(packet.Value8(1), packet.Value16(2));
    return STATUS_SUCCESS;
}

// 4: load one wiper of a trim-group potentiometer. Only 0xB104 carries the
// trim groups; on every other board window 2 + 0x08 is another function's
// register or none, and the serial word would be clocked into it.
NTSTATUS WritePotentiometer(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kTrimPotBoard) return STATUS_SUCCESS;
    dev.WritePot(packet.Value32(1), packet.Value32(2), packet.Value32(3));
    return STATUS_SUCCESS;
}

// 5: read an EEPROM word; the caller gets it as an unsigned 32-bit value.
NTSTATUS ReadEeprom(QedrixDevice& dev, const CommandPacket& packet) {
    const uint16_t word = dev.ReadEepromWord(packet.Value8(1));
    DbgPrint("[READ EEPROM] addr = %x, data = %d\n", packet.Value32(1), static_cast<int>(word));
    return packet.Store32(2, word);
}

}  // namespace

// ---- EEPROM transfers ------------------------------------------------------------------------

uint16_t QedrixDevice::ReadEepromWord(uint8_t address) {
    KSpinLockGuard lock(m_RegLock);
    EepromBus bus(*this);
    Wait();
    bus.Sample();
    Wait();
    bus.Set(kEeSelect, true);
    bus.Write();

    bus.SendHead(kOpRead);
    bus.SendAddress(address);
    Wait();
    bus.ReceiveBit();  // the chip's leading 0

    uint16_t word = 0;
    for (unsigned i = 0; i < kWordBits; ++i) {
        Wait();
        if (bus.ReceiveBit()) word = static_cast<uint16_t>(word | (1u << (kWordBits - 1 - i)));
    }

    Wait();
    bus.Set(kEeSelect, false);
    bus.Write();
    Wait();
    return word;
}

// The chip programs the word when select falls after the data and takes no
// instruction until it is done (several milliseconds). With select high
// again its data-out line shows busy (0) until then, so the routine waits for
// ready, at most kProgramTimeoutUs, before the write-disable instruction:
// sent at once, that instruction would be lost and the chip left enabled, and
// the next command would find the chip still busy and read nothing.
void QedrixDevice::WriteEepromWord(uint8_t address, uint16_t data) {
    KSpinLockGuard lock(m_RegLock);
    EepromBus bus(*this);
    Wait();
    bus.Sample();
    Wait();
    bus.Set(kEeClock, false);
    bus.Set(kEeSelect, true);
    bus.Write();
    Wait();

    // Write enable, then a select pulse to end the instruction.
    bus.SendHead(kOpExtended);
    bus.SendAddress(bus.WideAddress() ? kWriteEnable8 : kWriteEnable6);
    Wait();
    bus.PulseSelect();

    bus.SendHead(kOpWrite);
    bus.SendAddress(address);
    for (int bit = kWordBits - 1; bit >= 0; --bit) bus.SendBit(((data >> bit) & 1u) != 0);

    // Select low programs the word.
    bus.PulseSelect();
    bus.WaitReady();

    bus.SendHead(kOpExtended);
    bus.SendAddress(kWriteDisable);
    bus.Set(kEeSelect, false);
    bus.Write();
}

// ---- Potentiometer transfers ------------------------------------------------------------------

// A group outside 0-3 names no port of the register: nothing is sent.
void QedrixDevice::WritePot(uint32_t group, uint32_t wiper, uint32_t value) {
    if (group >= kPortsPerRegister) return;
    SendPotWord(*this, {Reg(kPotGroupWindow, kPotGroupReg), group}, wiper, value);
}

void QedrixDevice::WriteDaCalPot(uint32_t channel, uint32_t wiper, uint32_t value) {
    if (channel >= kDaCalChannels) return;
    const PotPort port = channel < kPortsPerRegister
                             ? PotPort{Reg(kDaCalWindow, kDaCalLowReg), channel}
                             : PotPort{Reg(kDaCalWindow, kDaCalHighReg), channel - kPortsPerRegister};
    SendPotWord(*this, port, wiper, value);
}

// ---- Loaders: EEPROM words into potentiometers, one transfer at a time --------------------------

// Start-up loads the pair with which = 0 (group 1's wiper 0, then group 0's
// wiper 1) and then which = 1 (group 0's wiper 0). Group 1's wiper 1 has no
// EEPROM word and keeps its power-on setting.
void QedrixDevice::LoadPotPairA(uint32_t which) {
    if (which != 0) {
        WritePot(0, kWiper0, ReadEepromWord(CalibrationWord(*this, kTrimGroup0Wiper0)) & 0xFF);
        return;
    }
    WritePot(1, kWiper0, ReadEepromWord(CalibrationWord(*this, kTrimGroup1Wiper0)) & 0xFF);
    WritePot(0, kWiper1, ReadEepromWord(CalibrationWord(*this, kTrimGroup0Wiper1)) & 0xFF);
}

// Groups 2 and 3, both wipers.
void QedrixDevice::LoadPotPairB(uint32_t pair) {
    const uint8_t word = CalibrationWord(*this, 2 * pair + kTrimGroup23);
    WritePot(pair + 2, kWiper0, ReadEepromWord(word) & 0xFF);
    WritePot(pair + 2, kWiper1, ReadEepromWord(static_cast<uint8_t>(word + 1)) & 0xFF);
}

// One output channel's calibration for a range (set 0: +-10 V, 1: +-5 V):
// the word's low byte trims wiper 1, its high byte wiper 0.
void QedrixDevice::LoadDaCalibration(uint32_t channel, uint32_t set) {
    const uint8_t address = CalibrationWord(*this, channel + (set == 0 ? kDaCal10V : kDaCal5V));
    const uint16_t word = ReadEepromWord(address);
    WriteDaCalPot(channel, kWiper1, word & 0xFF);
    WriteDaCalPot(channel, kWiper0, word >> 8);
}

const CommandEntry kSerialCommands[] = {
    {qeda::kCmdWriteEeprom, &WriteEeprom, {Arg::Value, Arg::Value}},
    {qeda::kCmdWritePot, &WritePotentiometer, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdReadEeprom, &ReadEeprom, {Arg::Value, Arg::Out32}},
    {0, nullptr, {}},
};
