// The ten 24-bit counters of 0xB502.
//
// Registers (counter ch 0-9, bit ch of every mask register):
//   window 2 + 4ch    read   current count (bits 0-23)
//   window 1 + 4ch    read   old count (bits 0-23)
//   window 4 + 0x04   read   gate inputs, bit ch
//   window 4 + 0x08   write  mode bit A          window 3 + 0x00  write  mode bit B
//   window 4 + 0x0C   write  clear strobe: each set bit clears its counter
//   window 4 + 0x10   write  internal clock enable
//   window 4 + 0x14, 0x18, 0x1C  write  clock codes, four counters per word
//                                (counter ch: bits 4(ch mod 4).. of word ch / 4)
//
// Clock: with its enable bit set a counter counts an internal clock of
// 5 MHz / 2^code; otherwise the rising edges of LogicInput::Counter ch.
// Gate: LogicInput::Gate ch (unconnected: low).
// Modes (A, B):
//   (1, 1) mode 0, gated: counts only while the gate is high;
//   (0, 1) mode 1, restarted: at each rising gate edge the count is copied
//          to the old count and starts again from 0;
//   (0, 0) mode 2, free-running: counts every edge; at each rising gate edge
//          the count is copied to the old count and counting goes on;
//   (1, 0) is taken as mode 2.
// In modes 0 and 2 the old count is likewise the count at the last rising
// gate edge. A clear sets both counts to 0. A change of mode or clock keeps
// the counts reached and carries on from them. Counts wrap at 24 bits.
#pragma once

#include <boards/board.h>
#include <boards/signals.h>

#include <array>
#include <cstdint>
#include <memory>

namespace boards {

class MultiCounter : public Part {
public:
    static constexpr unsigned kCounters = 10;
    static constexpr uint64_t kBaseClockPeriodNs = 200;  // 5 MHz

    explicit MultiCounter(Board& board);
    uint32_t NowCount(unsigned counter, uint64_t tNs) const;
    uint32_t OldCount(unsigned counter, uint64_t tNs) const;
    unsigned Mode(unsigned counter) const { return m_c[counter].mode; }

private:
    struct Setting {
        unsigned mode = 2;
        bool internal = false;
        unsigned code = 0;
        bool operator==(const Setting&) const = default;
    };
    struct Counter {
        unsigned mode = 2;
        bool internal = false;
        unsigned code = 0;
        uint64_t refNs = 0;
        uint32_t base = 0;
        uint32_t oldBase = 0;
    };
    struct Counts {
        uint32_t now;
        uint32_t old;
    };
    Counts CountsAt(unsigned counter, uint64_t tNs) const;
    std::shared_ptr<const LogicSignal> ClockOf(const Counter& c, unsigned counter) const;
    Setting SettingFromRegisters(unsigned counter) const;
    void Reconfigure();

    Board& m_board;
    std::array<Counter, kCounters> m_c{};
};

}  // namespace boards
