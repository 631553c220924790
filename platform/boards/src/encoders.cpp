// Encoder position and index counters of 0xB501.
#include "boards/encoders.h"

#include <cmath>

namespace boards {

namespace {

constexpr unsigned kControlWindow = 2;
constexpr uint32_t kControl = 0x20;
constexpr uint32_t kModes = 0x24;
constexpr unsigned kStatusWindow = 4;
constexpr uint32_t kModesRead = 0x18;
constexpr uint32_t kModeBits = 0xFF;
constexpr unsigned kCountWindow = 3;
constexpr uint32_t kCountLow = 0x20;
constexpr uint32_t kCountHigh = 0x24;
constexpr uint32_t kCountStride = 0x08;
constexpr uint32_t kChannel4Low = 0x20;
constexpr uint32_t kChannel4High = 0x24;
constexpr uint32_t kZStride = 0x04;
constexpr uint32_t kZPreset = 0x30;
constexpr unsigned kControlled = 4;

constexpr uint32_t kLoadBit = 0x2;
constexpr uint32_t kCountBit = 0x4;
constexpr uint32_t kMask24 = 0xFFFFFF;
constexpr uint32_t kMask16 = 0xFFFF;
constexpr uint32_t kMask8 = 0xFF;
constexpr double kNsPerSecond = 1e9;

// Only the bits selected by the mask change: previous 0x12345678 with value 0xABCD and mask 0xFFFF
// gives 0x1234ABCD.
uint32_t Merged(const RegCycle& c) { return (c.previous & ~c.mask) | (c.value & c.mask); }

// Plain division truncates toward zero, which would make the interval around zero twice as wide. A
// non-zero remainder with differing signs therefore takes one off: -1 / 4 becomes -1, while -8 / 4
// stays -2.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

Encoders::Encoders(Board& board) : m_board(board) {
    m_board.OnWrite(kControlWindow, kControl, [this](const RegCycle& c) { WriteControl(Merged(c)); });
    m_board.OnWrite(kControlWindow, kModes, [](const RegCycle&) {});
    m_board.OnRead(kStatusWindow, kModesRead,
                   [this](const RegCycle&) { return m_board.Latch(kControlWindow, kModes) & kMask8 & kModeBits; });
    for (unsigned ch = 0; ch < kControlled; ++ch) {
        const uint32_t low = kCountLow + kCountStride * ch;
        const uint32_t high = kCountHigh + kCountStride * ch;
        // Each half write replaces its own bits of the preset and keeps the others, so the halves
        // can arrive in either order.
        m_board.OnWrite(kCountWindow, low, [this, ch](const RegCycle& c) {
            WritePreset(ch, (m_ch[ch].preset & ~kMask16) | (Merged(c) & kMask16));
        });
        m_board.OnWrite(kCountWindow, high, [this, ch](const RegCycle& c) {
            WritePreset(ch, (m_ch[ch].preset & kMask16) | ((Merged(c) & kMask8) << 16));
        });
        m_board.OnRead(kCountWindow, low,
                       [this, ch](const RegCycle&) { return RawAt(ch, m_board.Clock().NowNs()) & kMask16; });
        m_board.OnRead(kCountWindow, high,
                       [this, ch](const RegCycle&) { return (RawAt(ch, m_board.Clock().NowNs()) >> 16) & kMask8; });
        m_board.OnRead(kStatusWindow, kZStride * ch,
                       [this, ch](const RegCycle&) { return uint32_t{ZAt(ch, m_board.Clock().NowNs())}; });
        // Setting the base together with its reference time makes the index pulses before this
        // moment drop out of later reads.
        m_board.OnWrite(kStatusWindow, kZPreset + kZStride * ch, [this, ch](const RegCycle& c) {
            m_ch[ch].zBase = Merged(c) & kMask16;
            m_ch[ch].zRefNs = m_board.Clock().NowNs();
        });
    }
    // This channel has no nibble in the control word, so WriteControl never reaches it. It has to
    // be set counting here or RawAt would return its base unchanged.
    m_ch[kControlled].counting = true;
    m_board.OnRead(kStatusWindow, kChannel4Low,
                   [this](const RegCycle&) { return RawAt(kControlled, m_board.Clock().NowNs()) & kMask16; });
    m_board.OnRead(kStatusWindow, kChannel4High, [this](const RegCycle&) {
        return (RawAt(kControlled, m_board.Clock().NowNs()) >> 16) & kMask8;
    });
}

// Position is computed from the signal for any time, with no running state. Flooring keeps steps
// even in both directions: start 100 and rate -2.5 after one second gives 97. Without a signal the
// position is 0, so the counter stands still.
int64_t Encoders::Motion(unsigned channel, uint64_t tNs) const {
    const auto motion = m_board.Signals().Encoder(channel);
    if (!motion) return 0;
    return motion->start + static_cast<int64_t>(std::floor(motion->rate * (static_cast<double>(tNs) / kNsPerSecond)));
}

// Counts the multiples of indexEvery passed since zRefNs, signed by direction. With 1000 counts
// per pulse, moving from 950 to 2100 gives 2 - 0 = 2, and moving from 50 to -50 gives -1 - 0 = -1.
int64_t Encoders::IndexPulses(unsigned channel, uint64_t tNs) const {
    const auto motion = m_board.Signals().Encoder(channel);
    if (!motion || motion->indexEvery == 0) return 0;
    const int64_t every = motion->indexEvery;
    return FloorDiv(Motion(channel, tNs), every) - FloorDiv(Motion(channel, m_ch[channel].zRefNs), every);
}

// Loading wins over counting and shows the preset; a stopped channel shows its base. The sum wraps
// at 24 bits, so base 0 moved by -1 reads 0xFFFFFF.
uint32_t Encoders::RawAt(unsigned channel, uint64_t tNs) const {
    const Channel& c = m_ch.at(channel);
    if (c.loading) return c.preset & kMask24;
    if (!c.counting) return c.base & kMask24;
    const int64_t moved = Motion(channel, tNs) - Motion(channel, c.refNs);
    return static_cast<uint32_t>(static_cast<int64_t>(c.base) + moved) & kMask24;
}

uint16_t Encoders::ZAt(unsigned channel, uint64_t tNs) const {
    const Channel& c = m_ch.at(channel);
    return static_cast<uint16_t>(static_cast<int64_t>(c.zBase) + IndexPulses(channel, tNs));
}

void Encoders::WriteControl(uint32_t word) {
    const uint64_t now = m_board.Clock().NowNs();
    for (unsigned ch = 0; ch < kControlled; ++ch) {
        // Four bits per channel, lowest channel first: word 0x42 sets channel 0 loading and
        // channel 1 counting.
        const uint32_t nibble = (word >> (4 * ch)) & 0xF;
        Channel& c = m_ch[ch];
        const bool loading = (nibble & kLoadBit) != 0;
        const bool counting = (nibble & kCountBit) != 0;
        if (loading == c.loading && counting == c.counting) continue;
        // The count must be taken before the flags change, because RawAt reads them. This freezes
        // a stopping counter at its present value and lets one that leaves loading go on from the
        // preset.
        c.base = RawAt(ch, now);
        c.refNs = now;
        c.loading = loading;
        c.counting = counting;
    }
}

void Encoders::WritePreset(unsigned channel, uint32_t preset) {
    Channel& c = m_ch[channel];
    c.preset = preset & kMask24;
    // Outside loading the preset is only stored, and the running count is left alone until the
    // load bit is set.
    if (c.loading) {
        c.base = c.preset;
        c.refNs = m_board.Clock().NowNs();
    }
}

}  // namespace boards
