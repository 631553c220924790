// One 8254-type counter chip: three 16-bit down counters and a control
// register, each reached through one byte-wide register of a window.
//
// Layout: the chip at window W + base has counter j's data register at
// base + 4j (j = 0..2) and its control register at base + 0xC (write only).
// The control word selects a counter (bits 7-6; 3 is the read-back command,
// which the chip ignores here), its read/write mode (bits 5-4: 0 latches the
// count, 1 low byte only, 2 high byte only, 3 low byte then high byte), its
// counting mode 0-5 (bits 3-1; 6 and 7 are 2 and 3) and BCD counting (bit 0).
// A count of 0 means 65536 (10000 in BCD). A one-byte mode takes each byte
// written as a whole new count, so a host that always sends two bytes loads
// the second one.
//
// Counting, computed lazily from virtual time. A count written at t takes
// effect at the first rising clock edge after t (that edge loads it); each
// further edge counts down. Modes:
//   0  counts down while the gate is high; output low from the control word,
//      high from the edge at which the count reaches 0; the count wraps on.
//   1  a rising gate edge (re)starts the count; output low from the next
//      clock until the count reaches 0.
//   2  rate generator: period N clocks, output low for the one clock at
//      which the count is 1; a low gate pauses, a rising gate restarts.
//   3  square wave: period N, high for ceil(N/2) clocks; gate as mode 2.
//   4  software strobe: output low for one clock when the count reaches 0;
//      the gate pauses counting.
//   5  as 4, started by a rising gate edge.
// Each counter's clock and gate come from its wiring (below); a gate that is
// not wired is high, as the boards tie unused gates.
//
// Other parts ask about a counter's output through Output(j), a LogicSignal
// like any input: RisingEdges(t0, t1) gives the output's rising edges in
// [t0, t1), NthRisingEdge(from, 1) the next one, so a pacer schedules one
// event per edge it needs and nothing else. Output(j) is valid as long as
// the chip; its answers change whenever the host reprograms the counter, and
// AddChangeListener tells a user when (called with the board's lock held,
// after the write took effect).
//
// Wiring a board's chip, at construction:
//   Counter8254::Wiring w = Counter8254::BoardInputs(firstCounter);
//     counter j counts the board's LogicInput::Counter firstCounter + j and
//     is gated by LogicInput::Gate firstCounter + j;
//   Counter8254::RkPacerCascade(): the RK analog boards' chip 0: counter 0
//     as BoardInputs(0), counter 1 on the 5 MHz crystal, counter 2 on
//     counter 1's output; counters 1 and 2 ungated. Counter 2's output is the
//     conversion clock: FindPart<Counter8254>(0)->Output(2).
#pragma once

#include <boards/board.h>
#include <boards/signals.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace boards {

class Counter8254 : public Part {
public:
    static constexpr unsigned kCounters = 3;
    static constexpr uint32_t kCounterStride = 0x4;
    static constexpr uint32_t kControl = 0xC;
    static constexpr uint32_t kChipStride = 0x10;  // chips of one board lie 16 bytes apart
    static constexpr uint64_t kCrystalPeriodNs = 200;  // 5 MHz

    // Where each counter's clock comes from.
    enum class Clock : uint8_t {
        Input,    // the board's LogicInput::Counter firstInput + j
        Crystal,  // 5 MHz
        Cascade,  // the output of counter j - 1 of this chip
    };
    struct Wiring {
        unsigned firstInput = 0;  // counter j <-> Counter and Gate inputs firstInput + j
        std::array<Clock, kCounters> clock{Clock::Input, Clock::Input, Clock::Input};
        std::array<bool, kCounters> gated{true, true, true};  // false: gate tied high
    };
    static Wiring BoardInputs(unsigned firstCounter);
    static Wiring RkPacerCascade();

    Counter8254(Board& board, unsigned window, uint32_t base, Wiring wiring);
    ~Counter8254() override;

    const LogicSignal& Output(unsigned counter) const;
    // The count as a read without a latch would see it at tNs (binary or BCD
    // digits, as programmed).
    uint16_t CountAt(unsigned counter, uint64_t tNs) const;
    // The last control word given to the counter (select bits 0), if any.
    std::optional<uint8_t> ControlWord(unsigned counter) const;
    void AddChangeListener(std::function<void()> listener);

    // Internal: one counter's programming, copied out for computation.
    struct State {
        bool programmed = false;
        uint8_t word = 0;       // the last control word, select bits 0
        bool loaded = false;
        uint8_t rwMode = 3;
        uint8_t mode = 0;
        bool bcd = false;
        uint32_t count = 0;     // as written, 16 bits
        uint64_t loadNs = 0;
        uint16_t frozen = 0;    // shown while a count is awaited
        // Byte toggles and the latch.
        bool writeHigh = false;
        uint8_t lowByte = 0;
        bool readHigh = false;
        bool latched = false;
        uint16_t latch = 0;
    };

private:
    class OutputSignal;

    void WriteControl(uint8_t word);
    void WriteData(unsigned counter, uint8_t value);
    uint8_t ReadData(unsigned counter);
    State Snapshot(unsigned counter) const;
    std::shared_ptr<const LogicSignal> ClockOf(unsigned counter) const;
    std::shared_ptr<const LogicSignal> GateOf(unsigned counter) const;
    void Changed();

    Board& m_board;
    Wiring m_wiring;
    mutable std::mutex m_mutex;  // a leaf: nothing is called while it is held
    std::array<State, kCounters> m_state{};
    std::array<std::unique_ptr<OutputSignal>, kCounters> m_outputs;
    std::vector<std::function<void()>> m_listeners;
};

}  // namespace boards
