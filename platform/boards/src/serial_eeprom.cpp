// Serial EEPROM at pin level on bits 24-27 of window 0 + 0x50.
//
// Instructions: a start bit (1; leading zeros with select high are ignored),
// a 2-bit opcode and the address field, most significant bit first.
//   10 READ    the chip answers a dummy 0, then 16 data bits, then goes on
//              with the following words for as long as it is clocked
//   01 WRITE   16 data bits follow; programmed when select falls
//   11 ERASE   programmed when select falls
//   00 with the top two address bits 11: write enable, 00: write disable,
//      10: erase all, 01: write all (16 data bits follow)
// Writes and erases need a preceding write enable; the chip powers up
// disabled.
//
// Programming (write, erase, erase all, write all) starts when select falls
// and takes kProgramNs of virtual time. Meanwhile the chip takes no
// instruction: start bits are ignored (and recorded). While select is high
// after a programming instruction, data-out shows the chip's status, 0 busy
// and 1 ready, until the next start bit. The cells hold the new contents at
// once; nobody can read them before the chip is ready again.
#include "boards/serial_eeprom.h"

namespace boards {

namespace {

constexpr unsigned kOpExtended = 0;
constexpr unsigned kOpWrite = 1;
constexpr unsigned kOpRead = 2;
constexpr unsigned kOpErase = 3;
// Top two bits of the address field of an extended instruction.
constexpr unsigned kExtEraseWriteDisable = 0;
constexpr unsigned kExtWriteAll = 1;
constexpr unsigned kExtEraseAll = 2;
constexpr unsigned kExtEraseWriteEnable = 3;

constexpr unsigned kDataBits = 16;
constexpr uint16_t kErased = 0xFFFF;

}  // namespace

SerialEeprom::SerialEeprom(Board& board, unsigned addressBits)
    : m_board(board), m_addressBits(addressBits == 8 ? 8 : 6) {
    m_words.fill(kErased);
    // The interface's control register: every bit but data-out is a control
    // bit of the chip and reads back as written.
    m_board.Declare(kWindow, kControl,
                    RegSpec::Control(
                        "serial EEPROM / interface control",
                        [this](const RegCycle& cycle) {
                            return DataOut() ? (cycle.previous | kDataOut) : (cycle.previous & ~kDataOut);
                        },
                        [this](const RegCycle& cycle) { OnControlWrite(cycle.Merged()); }));
}

uint16_t SerialEeprom::Word(uint16_t address) const {
    auto guard = m_board.Lock();
    return m_words[address & AddressMask()];
}

void SerialEeprom::SetWord(uint16_t address, uint16_t value) {
    auto guard = m_board.Lock();
    m_words[address & AddressMask()] = value;
}

bool SerialEeprom::WriteEnabled() const {
    auto guard = m_board.Lock();
    return m_writeEnabled;
}

std::vector<SerialEeprom::Violation> SerialEeprom::Violations() const {
    auto guard = m_board.Lock();
    return m_violations;
}

void SerialEeprom::ClearViolations() {
    auto guard = m_board.Lock();
    m_violations.clear();
}

std::vector<SerialEeprom::Instruction> SerialEeprom::Instructions() const {
    auto guard = m_board.Lock();
    return m_instructions;
}

void SerialEeprom::ClearInstructions() {
    auto guard = m_board.Lock();
    m_instructions.clear();
}

uint64_t SerialEeprom::BusyUntilNs() const {
    auto guard = m_board.Lock();
    return m_busyUntil;
}

std::vector<uint64_t> SerialEeprom::IgnoredWhileBusy() const {
    auto guard = m_board.Lock();
    return m_ignored;
}

void SerialEeprom::CheckPhase(Rule rule, std::optional<uint64_t> since, uint64_t now) {
    if (since && now - *since < kMinPhaseNs) {
        m_violations.push_back(Violation{rule, now - *since, now});
    }
}

void SerialEeprom::OnControlWrite(uint32_t value) {
    const bool select = (value & kSelect) != 0;
    const bool clock = (value & kClock) != 0;
    const bool dataIn = (value & kDataIn) != 0;
    const uint64_t now = m_board.Clock().NowNs();

    if (select && !m_select) {
        // A new instruction starts with every select.
        m_ignoring = false;
        m_phase = Phase::Idle;
        m_count = 0;
        m_dataOut = true;
    } else if (!select && m_select) {
        EndOfSelect();
    }
    m_select = select;

    if (dataIn != m_dataIn) {
        m_lastDataChange = now;
        m_dataIn = dataIn;
    }
    if (clock != m_clock) {
        if (select) {
            CheckPhase(m_clock ? Rule::ClockHigh : Rule::ClockLow, m_lastClockEdge, now);
            if (clock) {
                CheckPhase(Rule::DataSetup, m_lastDataChange, now);
            }
        }
        m_lastClockEdge = now;
        m_clock = clock;
        if (clock && select) {
            ShiftIn(dataIn);
        }
    }
}

bool SerialEeprom::Busy() const { return m_board.Clock().NowNs() < m_busyUntil; }

bool SerialEeprom::DataOut() const {
    if (!m_select) {
        return true;  // pulled up while the chip does not drive it
    }
    return m_showStatus ? !Busy() : m_dataOut;
}

void SerialEeprom::ShiftIn(bool bit) {
    switch (m_phase) {
    case Phase::Idle:
        if (bit && Busy()) {
            if (!m_ignoring) {
                m_ignored.push_back(m_board.Clock().NowNs());
                m_ignoring = true;  // once per instruction
            }
            break;
        }
        if (bit) {
            m_showStatus = false;
            m_phase = Phase::Opcode;
            m_opcode = 0;
            m_count = 0;
        }
        break;
    case Phase::Opcode:
        m_opcode = (m_opcode << 1) | (bit ? 1u : 0u);
        if (++m_count == 2) {
            m_phase = Phase::Address;
            m_address = 0;
            m_count = 0;
        }
        break;
    case Phase::Address:
        m_address = static_cast<uint16_t>((m_address << 1) | (bit ? 1u : 0u));
        if (++m_count == m_addressBits) {
            Execute();
        }
        break;
    case Phase::ReadOut:
        if (m_outPos == kDataBits) {
            // Sequential read: carry on with the next word.
            m_address = static_cast<uint16_t>((m_address + 1) & AddressMask());
            m_outWord = m_words[m_address];
            m_outPos = 0;
        }
        m_dataOut = ((m_outWord >> (kDataBits - 1 - m_outPos)) & 1u) != 0;
        ++m_outPos;
        break;
    case Phase::WriteData:
        m_data = (m_data << 1) | (bit ? 1u : 0u);
        ++m_count;
        break;
    case Phase::Done:
        break;
    }
}

// The address field is complete: start the instruction.
void SerialEeprom::Execute() {
    const uint64_t now = m_board.Clock().NowNs();
    const unsigned ext = m_address >> (m_addressBits - 2);
    m_count = 0;
    m_data = 0;
    switch (m_opcode) {
    case kOpRead:
        m_phase = Phase::ReadOut;
        m_outWord = m_words[m_address];
        m_outPos = 0;
        m_dataOut = false;  // the dummy bit ahead of the data
        m_instructions.push_back(Instruction{Op::Read, m_address, m_outWord, true, now});
        break;
    case kOpWrite:
        m_phase = Phase::WriteData;
        break;
    case kOpErase:
        m_phase = Phase::Done;
        break;
    case kOpExtended:
        if (ext == kExtWriteAll) {
            m_phase = Phase::WriteData;
            break;
        }
        m_phase = Phase::Done;
        if (ext == kExtEraseWriteEnable) {
            m_writeEnabled = true;
            m_instructions.push_back(Instruction{Op::WriteEnable, m_address, 0, true, now});
        } else if (ext == kExtEraseWriteDisable) {
            m_writeEnabled = false;
            m_instructions.push_back(Instruction{Op::WriteDisable, m_address, 0, true, now});
        }
        break;
    default:
        m_phase = Phase::Done;
        break;
    }
}

// Select falling ends an instruction; programming instructions take effect
// now, as on the chip.
void SerialEeprom::EndOfSelect() {
    const uint64_t now = m_board.Clock().NowNs();
    const bool extended = m_opcode == kOpExtended;
    const unsigned ext = m_address >> (m_addressBits - 2);
    const bool complete = m_phase == Phase::Done || m_phase == Phase::WriteData;
    if (complete && m_opcode == kOpWrite) {
        const bool ok = m_writeEnabled && m_count == kDataBits;
        if (ok) {
            m_words[m_address] = static_cast<uint16_t>(m_data);
        }
        m_instructions.push_back(
            Instruction{Op::Write, m_address, static_cast<uint16_t>(m_data), ok, now});
    } else if (complete && m_opcode == kOpErase) {
        if (m_writeEnabled) {
            m_words[m_address] = kErased;
        }
        m_instructions.push_back(Instruction{Op::Erase, m_address, kErased, m_writeEnabled, now});
    } else if (complete && extended && ext == kExtEraseAll) {
        if (m_writeEnabled) {
            m_words.fill(kErased);
        }
        m_instructions.push_back(Instruction{Op::EraseAll, 0, kErased, m_writeEnabled, now});
    } else if (complete && extended && ext == kExtWriteAll) {
        const bool ok = m_writeEnabled && m_count == kDataBits;
        if (ok) {
            m_words.fill(static_cast<uint16_t>(m_data));
        }
        m_instructions.push_back(
            Instruction{Op::WriteAll, 0, static_cast<uint16_t>(m_data), ok, now});
    }
    const bool programs = complete && (m_opcode == kOpWrite || m_opcode == kOpErase ||
                                       (extended && (ext == kExtEraseAll || ext == kExtWriteAll)));
    if (programs && m_writeEnabled) {
        m_busyUntil = now + kProgramNs;
        m_showStatus = true;
    }
    m_phase = Phase::Idle;
    m_count = 0;
    m_dataOut = true;
}

}  // namespace boards
