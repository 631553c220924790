// 93C46/93C56-type serial EEPROM of 16-bit words, driven at pin level
// through four bits of the PCI interface's control register (window 0 +
// 0x50). The model is a state machine fed on every register write: a rising
// clock with select high shifts a bit in; during a READ the data-out bit
// changes on each rising clock.
//
// Programming a word takes kProgramNs on the virtual clock, during which the
// chip is busy: it ignores instructions and, with select high, shows busy
// (0) on data-out until it is ready (1).
//
// It also watches the protocol's timing on the virtual clock: each clock
// phase (high and low) and the data set-up before a rising edge must last at
// least kMinPhaseNs while the chip is selected. A shorter one is recorded as
// a violation, so a driver whose waits were shortened fails a test.
#pragma once

#include <boards/board.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace boards {

class SerialEeprom : public Part {
public:
    static constexpr unsigned kWindow = 0;
    static constexpr uint32_t kControl = 0x50;
    static constexpr uint32_t kClock = 1u << 24;    // serial clock, driven by the host
    static constexpr uint32_t kSelect = 1u << 25;   // chip select, active high
    static constexpr uint32_t kDataIn = 1u << 26;   // host to EEPROM
    static constexpr uint32_t kDataOut = 1u << 27;  // EEPROM to host
    static constexpr uint64_t kMinPhaseNs = 10'000;
    static constexpr size_t kCapacity = 256;        // words the array can hold
    static constexpr uint64_t kProgramNs = 5'000'000;  // the chip's write cycle

    enum class Rule : uint8_t { ClockHigh, ClockLow, DataSetup };
    struct Violation {
        Rule rule;
        uint64_t heldNs;  // how long the phase actually lasted
        uint64_t atNs;    // virtual time of the edge that ended it
    };

    enum class Op : uint8_t { Read, Write, Erase, WriteEnable, WriteDisable, EraseAll, WriteAll };
    // One instruction as the chip decoded it. For a write, `accepted` is
    // false when writes were disabled or the data field had the wrong length.
    struct Instruction {
        Op op;
        uint16_t address;
        uint16_t data;
        bool accepted;
        uint64_t atNs;
    };

    // 6 address bits (64 words) or 8 (256 words).
    SerialEeprom(Board& board, unsigned addressBits);

    unsigned AddressBits() const { return m_addressBits; }
    size_t WordCount() const { return size_t{1} << m_addressBits; }

    // Contents; words never set read 0xFFFF (an erased cell).
    uint16_t Word(uint16_t address) const;
    void SetWord(uint16_t address, uint16_t value);
    bool WriteEnabled() const;

    std::vector<Violation> Violations() const;
    void ClearViolations();
    std::vector<Instruction> Instructions() const;
    void ClearInstructions();
    // When the current (or last) programming cycle ends; 0 before any.
    uint64_t BusyUntilNs() const;
    // Times of the start bits the chip ignored because it was programming.
    std::vector<uint64_t> IgnoredWhileBusy() const;

private:
    enum class Phase : uint8_t { Idle, Opcode, Address, ReadOut, WriteData, Done };

    void OnControlWrite(uint32_t value);
    void ShiftIn(bool bit);
    void Execute();
    void EndOfSelect();
    void CheckPhase(Rule rule, std::optional<uint64_t> since, uint64_t now);
    bool Busy() const;
    bool DataOut() const;
    uint16_t AddressMask() const { return static_cast<uint16_t>(WordCount() - 1); }

    Board& m_board;
    const unsigned m_addressBits;
    std::array<uint16_t, kCapacity> m_words;

    // Pins as last written.
    bool m_select = false;
    bool m_clock = false;
    bool m_dataIn = false;
    bool m_dataOut = true;  // pulled up while the chip does not drive it
    std::optional<uint64_t> m_lastClockEdge;
    std::optional<uint64_t> m_lastDataChange;

    // Instruction decoding.
    Phase m_phase = Phase::Idle;
    unsigned m_count = 0;
    unsigned m_opcode = 0;
    uint16_t m_address = 0;
    uint32_t m_data = 0;
    uint16_t m_outWord = 0;
    unsigned m_outPos = 0;
    bool m_writeEnabled = false;
    uint64_t m_busyUntil = 0;
    bool m_showStatus = false;  // data-out shows ready/busy
    std::vector<uint64_t> m_ignored;
    bool m_ignoring = false;

    std::vector<Violation> m_violations;
    std::vector<Instruction> m_instructions;
};

}  // namespace boards
