// The counting block of the LV multifunction and analog boards, window 4:
// two 32-bit counters and the two-channel frequency counter.
//
// 32-bit counters (Counter32Pair). Counter c counts the rising edges of the
// board's LogicInput::Counter c since power-up or its last clear.
//   + 0x00 + 8c  read   low 16 bits of the count (bits 0-15)
//   + 0x04 + 8c  read   high 16 bits; reading it also latches the low half,
//                       so a low read right after it belongs to the same count
//   + 0x18 + 4c  write  clear the counter (any value)
// The counts wrap at 32 bits.
//
// Frequency counter (FrequencyCounter). Channel c counts the rising edges
// of LogicInput::Frequency c in back-to-back gate windows and latches each
// window's count (16 bits, wrapping) at the window's end; a read returns the
// last complete window, 0 before the first one ends.
//   + 0x10       write  gate codes: bits 0-1 channel 0, bits 2-3 channel 1
//   + 0x10 + 4c  read   the latched count of channel c
// Gate code k gives a window of 2^(16 + 2k) periods of a 12 MHz clock:
// 5461.33, 21845.33, 87381.33 and 349525.33 us. The windows run from
// power-up with code 0; writing a different code for a channel restarts
// that channel's windows at the write.
//
// On 0xB301 window 4 + 0x10 and + 0x14 belong to the waveform clock and
// point registers: that board has the 32-bit counters only.
#pragma once

#include <boards/board.h>

#include <array>
#include <cstdint>

namespace boards {

class Counter32Pair : public Part {
public:
    static constexpr unsigned kWindow = 4;
    static constexpr uint32_t kLow = 0x00;
    static constexpr uint32_t kHigh = 0x04;
    static constexpr uint32_t kStride = 0x08;
    static constexpr uint32_t kClear = 0x18;
    static constexpr uint32_t kClearStride = 0x04;

    explicit Counter32Pair(Board& board);
    uint32_t CountAt(unsigned counter, uint64_t tNs) const;

private:
    Board& m_board;
    std::array<uint64_t, 2> m_clearedNs{};
    std::array<bool, 2> m_lowLatched{};
    std::array<uint32_t, 2> m_latch{};
};

class FrequencyCounter : public Part {
public:
    static constexpr unsigned kWindow = 4;
    static constexpr uint32_t kGate = 0x10;
    static constexpr uint32_t kCount = 0x10;
    static constexpr uint32_t kCountStride = 0x04;
    static constexpr uint32_t kCodeMask = 0x3;

    explicit FrequencyCounter(Board& board);
    static uint64_t WindowNs(unsigned code);
    uint16_t LatchedAt(unsigned channel, uint64_t tNs) const;
    unsigned Code(unsigned channel) const { return m_code[channel]; }

private:
    Board& m_board;
    std::array<unsigned, 2> m_code{};
    std::array<uint64_t, 2> m_epochNs{};
};

}  // namespace boards
