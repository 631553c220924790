// The LV counting block: 32-bit counters and the frequency counter.
#include "boards/lv_counters.h"

#include "boards/clock_signal.h"

namespace boards {

namespace {

constexpr uint32_t kHalfMask = 0xFFFF;
constexpr unsigned kHalfShift = 16;
constexpr uint64_t kGateBasePeriods = 65536;  // code 0: 2^16 periods
constexpr uint64_t kGateClockHz = 12'000'000;
constexpr uint64_t kNsPerSecond = 1'000'000'000;

uint32_t Merged(const RegCycle& c) { return (c.previous & ~c.mask) | (c.value & c.mask); }

}  // namespace

// ---- 32-bit counters ---------------------------------------------------------------

Counter32Pair::Counter32Pair(Board& board) : m_board(board) {
    for (unsigned c = 0; c < 2; ++c) {
        m_board.OnRead(kWindow, kLow + kStride * c, [this, c](const RegCycle&) {
            // A low read uses the count kept by the preceding high read once, then falls back to
            // the live count.
            const uint32_t count = m_lowLatched[c] ? m_latch[c] : CountAt(c, m_board.Clock().NowNs());
            m_lowLatched[c] = false;
            return count & kHalfMask;
        });
        // Reading the high half first keeps both halves from the same instant. If the count is
        // 0x0001FFFF and another edge arrives between the reads, the low half still gives 0xFFFF
        // instead of 0.
        m_board.OnRead(kWindow, kHigh + kStride * c, [this, c](const RegCycle&) {
            m_latch[c] = CountAt(c, m_board.Clock().NowNs());
            m_lowLatched[c] = true;
            return m_latch[c] >> kHalfShift;
        });
        m_board.OnWrite(kWindow, kClear + kClearStride * c, [this, c](const RegCycle&) {
            m_clearedNs[c] = m_board.Clock().NowNs();
            // A count latched before the clear must go too, or the next low read would still
            // return it.
            m_lowLatched[c] = false;
        });
    }
}

// No count is stored: the edges since the last clear are counted anew for each call, and the
// result wraps at 32 bits.
uint32_t Counter32Pair::CountAt(unsigned counter, uint64_t tNs) const {
    const auto input = m_board.Signals().Logic(LogicInput::Counter, counter);
    const uint64_t since = m_clearedNs.at(counter);
    if (tNs < since) return 0;
    return static_cast<uint32_t>(GatedEdges(input.get(), nullptr, since, tNs));
}

// ---- Frequency counter ---------------------------------------------------------------

FrequencyCounter::FrequencyCounter(Board& board) : m_board(board) {
    m_board.OnWrite(kWindow, kGate, [this](const RegCycle& c) {
        const uint32_t word = Merged(c);
        const uint64_t now = m_board.Clock().NowNs();
        for (unsigned ch = 0; ch < 2; ++ch) {
            const unsigned code = (word >> (2 * ch)) & kCodeMask;
            // Writing the same code again leaves the windows where they are; a new code restarts
            // them from now, for that channel only.
            if (code != m_code[ch]) {
                m_code[ch] = code;
                m_epochNs[ch] = now;
            }
        }
    });
    for (unsigned ch = 0; ch < 2; ++ch) {
        m_board.OnRead(kWindow, kCount + kCountStride * ch,
                       [this, ch](const RegCycle&) { return uint32_t{LatchedAt(ch, m_board.Clock().NowNs())}; });
    }
}

// Each code step makes the window four times longer: code 0 lasts 5,461,333 ns and code 1 lasts
// 21,845,333 ns. Multiplying before dividing limits the rounding to less than one nanosecond.
uint64_t FrequencyCounter::WindowNs(unsigned code) {
    return ((kGateBasePeriods << (2 * code)) * kNsPerSecond) / kGateClockHz;
}

// Gives the edges of the last complete window, and 0 until the first one has ended. With epoch 0,
// code 0 and 12,000,000 ns passed, two windows are complete and the second, from 5,461,333 to
// 10,922,666, is counted.
uint16_t FrequencyCounter::LatchedAt(unsigned channel, uint64_t tNs) const {
    const uint64_t window = WindowNs(m_code.at(channel));
    const uint64_t epoch = m_epochNs.at(channel);
    if (tNs < epoch + window) return 0;
    const uint64_t complete = (tNs - epoch) / window;
    const uint64_t from = epoch + (complete - 1) * window;
    const auto input = m_board.Signals().Logic(LogicInput::Frequency, channel);
    if (!input) return 0;
    // The count wraps at 16 bits, so 65,536 edges read as 0.
    return static_cast<uint16_t>(input->RisingEdges(from, from + window) & kHalfMask);
}

}  // namespace boards
