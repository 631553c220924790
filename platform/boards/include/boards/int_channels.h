// The input interrupt of 0xB434: sixteen interrupt channels on the board's
// base input lines (channel k watches input line k, LogicInput::Digital k).
//
// Registers (window 1):
//   + 0x14  write  latch clear: a write with bit 0 set clears a pending
//                  interrupt (the driver writes 1, then 0)
//   + 0x18  r/w    control and status: bits 0-1 input filter mode (stored
//                  only), bit 4 interrupt enabled, bit 7 stored
//   + 0x1C  r/w    channel enable mask, bit k = channel k
//   + 0x20  r/w    channel type, bit k: 0 edge, 1 level
//   + 0x24  r/w    condition bits of channels 0-7: bit 2k low, bit 2k+1 high
//   + 0x28  r/w    condition bits of channels 8-15, the same way
//
// Conditions. On an edge channel a clear condition bit enables its
// component: the low bit stands for the rising edge, the high bit for the
// falling edge (both clear: both edges; high set: rising only; low set:
// falling only; both set: none). On a level channel both bits set ask for
// the high level, anything else for the low level. The driver's modes are
// 0 both edges, 1 rising, 2 falling, 3 high level, 4 low level.
//
// A met condition of an enabled channel sets the interrupt latch; the board
// requests its interrupt (kIrqDigitalInput, passed on by the PCI interface's
// gate) while the latch is set and bit 4 is on. Edges count at the exact
// virtual instants of the input signals; a level condition latches again
// right after a clear while it still holds.
#pragma once

#include <boards/board.h>
#include <boards/board_timer.h>

#include <cstdint>

namespace boards {

class IntChannels : public Part {
public:
    static constexpr unsigned kChannels = 16;
    static constexpr unsigned kWindow = 1;
    static constexpr uint32_t kLatchClear = 0x14;
    static constexpr uint32_t kControl = 0x18;
    static constexpr uint32_t kEnable = 0x1C;
    static constexpr uint32_t kType = 0x20;
    static constexpr uint32_t kCondLow = 0x24;
    static constexpr uint32_t kCondHigh = 0x28;
    static constexpr uint32_t kControlEnabled = 1u << 4;

    explicit IntChannels(Board& board);

    // Interrupts latched since power-up (each met condition that found the
    // latch clear), for tests.
    uint64_t Latched() const;
    bool Pending() const;

private:
    bool Enabled(unsigned ch) const;
    bool LevelType(unsigned ch) const;
    unsigned Condition(unsigned ch) const;  // bit 0 low, bit 1 high
    bool LevelAt(unsigned ch, uint64_t tNs) const;
    bool LevelMet(unsigned ch, uint64_t tNs) const;
    // Re-evaluates level conditions at now and arms the timer for the next
    // input change of an enabled edge channel. Board lock held.
    void Update();
    void OnChange(uint64_t dueNs);
    void Latch();

    Board& m_board;
    BoardTimer m_timer;
    bool m_pending = false;
    uint64_t m_latched = 0;
};

}  // namespace boards
