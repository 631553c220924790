// 0xB301's waveform memories, clocks and loop counters (see waveform.h).
#include "boards/waveform.h"

#include <algorithm>

namespace boards {

namespace {

constexpr unsigned kAoWindow = 2;
constexpr uint32_t kAoControl = 0x28;
constexpr uint32_t kAoValueStride = 4;
constexpr uint32_t kPointAck = 0x30;
constexpr unsigned kMemWindow = 3;
constexpr uint32_t kMemControl = 0x0C;
constexpr uint32_t kEndIndex = 0x10;
constexpr uint32_t kLoops = 0x14;
constexpr uint32_t kMemStride = 8;
constexpr unsigned kClockWindow = 4;
constexpr uint32_t kDivider = 0x00;
constexpr uint32_t kPrescaler = 0x04;
constexpr uint32_t kClockControl = 0x10;
// Shares offset 0x10 with kClockControl: a write there reaches OnClockControl, a read returns
// channel 0's position.
constexpr uint32_t kPosition = 0x10;
constexpr uint32_t kLoopsLeft = 0x14;
constexpr uint32_t kClockStride = 8;

constexpr uint32_t kDaStrobe = 0x01;
constexpr uint32_t kDaFromMemory = 0x02;
constexpr uint32_t kDaLoading = 0x04;
constexpr uint32_t kMemLoopsActive = 0x02;
constexpr uint32_t kMemAddressReset = 0x04;
constexpr uint32_t kClkReset = 0x01;
constexpr uint32_t kClkLatch = 0x02;
// Both bits must be set for a channel to run; OnClockControl treats either one alone as stopped.
constexpr uint32_t kClkRun = 0x0C;
constexpr uint32_t kIndexMask = 0xFFF;
constexpr uint32_t kLoopMask = 0xFFFF;

// A control word holds one byte per channel, channel 0 lowest: Byte(0x0400, 1) is 0x04.
uint32_t Byte(uint32_t word, unsigned c) { return (word >> (8 * c)) & 0xFF; }
// True only on a 0 to 1 change, so rewriting a control word with the bit still set does not repeat
// its action.
bool Rose(uint32_t before, uint32_t after, unsigned c, uint32_t bit) {
    return (Byte(before, c) & bit) == 0 && (Byte(after, c) & bit) != 0;
}

}  // namespace

WaveformPlayer::WaveformPlayer(Board& board) : m_board(board), m_outputs(board.FindPart<AnalogOutputs>()) {
    for (unsigned c = 0; c < kChannels; ++c) {
        m_channels[c].segments.push_back(Segment{});
        m_channels[c].line = std::make_unique<Line>(*this, c);
        // End index and loop count interleave per channel: 0x10 and 0x14 for channel 0, 0x18 and
        // 0x1C for channel 1.
        m_board.Declare(kMemWindow, kEndIndex + kMemStride * c,
                        RegSpec::Output("waveform end index", [this, c](const RegCycle& cycle) {
                            auto guard = m_board.Lock();
                            // Masked to 12 bits, so the point count derived from it (end index +
                            // 1) is 1 to 4096 and never zero as a divisor. Playback picks it up
                            // when OnClockControl next changes the segment.
                            m_channels[c].endIndex = cycle.Merged() & kIndexMask;
                        }, kWidth32));
        m_board.Declare(kMemWindow, kLoops + kMemStride * c, RegSpec::Latch("waveform loop count", kWidth32));
        m_board.OnWrite(kClockWindow, kDivider + kClockStride * c, [this, c](const RegCycle& cycle) {
            auto guard = m_board.Lock();
            // The register takes the complement of the count less one: 0xFFFF gives 1, 0xFFF6
            // gives 10, 0 gives 65536. The value stays pending until the latch bit rises in
            // OnClockControl.
            m_channels[c].pendingDivider = ((~cycle.Merged()) & 0xFFFF) + 1;
        });
        m_board.OnWrite(kClockWindow, kPrescaler + kClockStride * c, [this, c](const RegCycle& cycle) {
            auto guard = m_board.Lock();
            // Complemented like the divider, but the 1 is added at latch time: 0xFFFF is kept as 0
            // and multiplies the period by 1.
            m_channels[c].pendingPrescale = (~cycle.Merged()) & 0xFFFF;
        });
        m_board.OnRead(kClockWindow, kPosition + kClockStride * c,
                       [this, c](const RegCycle&) { return PositionAt(c, m_board.Clock().NowNs()); });
        m_board.OnRead(kClockWindow, kLoopsLeft + kClockStride * c,
                       [this, c](const RegCycle&) { return LoopsLeftAt(c, m_board.Clock().NowNs()); });
        m_board.Declare(kAoWindow, kPointAck + 4 * c,
                        RegSpec::Input("waveform point acknowledge", [](const RegCycle&) { return 0u; }, kWidth32));
    }
    m_board.Declare(kAoWindow, kAoControl,
                    RegSpec::Output("output control", [this](const RegCycle& c) { OnOutputControl(c); }, kWidth32));
    m_board.Declare(kMemWindow, kMemControl,
                    RegSpec::Output("waveform memory control", [this](const RegCycle& c) { OnMemoryControl(c); },
                                    kWidth32));
    m_board.OnWrite(kClockWindow, kClockControl, [this](const RegCycle& c) { OnClockControl(c); });
    if (m_outputs != nullptr) {
        m_outputs->SetWriteGate([this](unsigned ch) {
            auto guard = m_board.Lock();
            // Answers false while the channel's loading bit is set, because a strobe then stores
            // the value as a memory point in OnOutputControl. Outputs beyond the waveform channels
            // always get true.
            return ch >= kChannels || (Byte(m_daCtl, ch) & kDaLoading) == 0;
        });
    }
    for (unsigned c = 0; c < kChannels; ++c) {
        m_board.Signals().SetAnalogOutput(c, m_channels[c].line.get());
    }
}

WaveformPlayer::~WaveformPlayer() {
    // The signals hold raw pointers to lines owned by m_channels, so they are cleared before those
    // lines are destroyed.
    for (unsigned c = 0; c < kChannels; ++c) {
        m_board.Signals().SetAnalogOutput(c, nullptr);
    }
}

// ---- Playback arithmetic -------------------------------------------------------------

uint64_t WaveformPlayer::Steps(const Segment& s, uint64_t tNs) {
    // Besides covering a stopped or unclocked channel, the time test keeps the unsigned
    // subtraction below from wrapping.
    if (!s.running || s.periodNs == 0 || tNs <= s.startNs) return 0;
    return (tNs - s.startNs) / s.periodNs;
}

// A loop count of N plays N + 1 passes. With 4 points, startLoops 1 and startIndex 0, 4 + 3 = 7
// steps lead to the last point and the channel finishes at step 8, so the last point also lasts a
// full period.
bool WaveformPlayer::FinishedAt(const Segment& s, uint64_t tNs) {
    if (s.finished) return true;
    if (!s.counted) return false;
    // Points left in this segment: the rest of this pass and the loops to come.
    const uint64_t left = uint64_t{s.startLoops} * s.points + (s.points - 1 - std::min(s.startIndex, s.points - 1));
    return Steps(s, tNs) >= left + 1;
}

uint32_t WaveformPlayer::IndexAt(const Segment& s, uint64_t tNs) {
    // A finished channel holds its last point instead of wrapping to the first.
    if (FinishedAt(s, tNs)) return s.points - 1;
    const uint64_t p = s.startIndex + Steps(s, tNs);
    return static_cast<uint32_t>(p % s.points);
}

uint32_t WaveformPlayer::LoopsAt(const Segment& s, uint64_t tNs) {
    if (s.counted && FinishedAt(s, tNs)) return 0;
    const uint64_t passes = (s.startIndex + Steps(s, tNs)) / s.points;
    // Without counting the value runs on below zero modulo 65536: starting from 0, it reads 0xFFFF
    // after one pass.
    return static_cast<uint32_t>((s.startLoops - passes) & kLoopMask);
}

const WaveformPlayer::Segment& WaveformPlayer::SegmentAt(unsigned channel, uint64_t tNs) const {
    const auto& segments = m_channels[channel].segments;
    // Finds the first segment starting after tNs; the one before it is in force, so a segment
    // applies from its own start time on. Times older than the kept history fall back to the
    // oldest segment.
    auto after = std::upper_bound(segments.begin(), segments.end(), tNs,
                                  [](uint64_t t, const Segment& s) { return t < s.startNs; });
    return after == segments.begin() ? segments.front() : *std::prev(after);
}

double WaveformPlayer::SegmentVolts(unsigned channel, const Segment& s, uint64_t tNs) const {
    if (!s.fromMemory || m_outputs == nullptr) {
        return m_outputs != nullptr ? m_outputs->Line(channel).VoltsAt(tNs) : 0.0;
    }
    // Without memory playback the channel shows the ordinary output line instead, or 0 V when the
    // board has no analog outputs.
    return m_outputs->VoltsForCode(channel, m_channels[channel].memory[IndexAt(s, tNs)]);
}

uint32_t WaveformPlayer::PositionAt(unsigned channel, uint64_t tNs) const {
    auto guard = m_board.Lock();
    return IndexAt(SegmentAt(channel, tNs), tNs);
}

uint32_t WaveformPlayer::LoopsLeftAt(unsigned channel, uint64_t tNs) const {
    auto guard = m_board.Lock();
    return LoopsAt(SegmentAt(channel, tNs), tNs);
}

uint16_t WaveformPlayer::Point(unsigned channel, size_t index) const {
    auto guard = m_board.Lock();
    return m_channels.at(channel).memory.at(index);
}

uint64_t WaveformPlayer::PointPeriodNs(unsigned channel) const {
    auto guard = m_board.Lock();
    return m_channels.at(channel).periodNs;
}

template <class F>
void WaveformPlayer::Change(unsigned channel, F&& change) {
    Channel& ch = m_channels[channel];
    const uint64_t now = m_board.Clock().NowNs();
    const Segment& current = ch.segments.back();
    Segment next = current;
    next.startNs = now;
    next.startIndex = IndexAt(current, now);
    next.startLoops = LoopsAt(current, now);
    next.finished = FinishedAt(current, now);
    change(next);
    // Several changes at one instant collapse into one segment. Start times thus stay strictly
    // increasing, which SegmentAt's binary search and the end - 1 in ForEachChange rely on.
    if (ch.segments.back().startNs == now) {
        ch.segments.back() = next;
    } else {
        ch.segments.push_back(next);
        // Bounds the history; times before the oldest remaining segment can no longer be told
        // apart.
        if (ch.segments.size() > kSegmentHistory) ch.segments.pop_front();
    }
}

// ---- Register writes ----------------------------------------------------------------

void WaveformPlayer::OnOutputControl(const RegCycle& cycle) {
    auto guard = m_board.Lock();
    const uint32_t before = m_daCtl;
    m_daCtl = cycle.Merged();
    for (unsigned c = 0; c < kChannels; ++c) {
        Channel& ch = m_channels[c];
        // Runs before the source bit is examined, so one write can store a point and switch the
        // output to memory. Each strobe stores one point and moves the address on, wrapping at
        // kPoints.
        if ((Byte(m_daCtl, c) & kDaLoading) != 0 && Rose(before, m_daCtl, c, kDaStrobe)) {
            ch.memory[ch.writeAddress % kPoints] =
                static_cast<uint16_t>(m_board.Latch(kAoWindow, kAoValueStride * c));
            ch.writeAddress = (ch.writeAddress + 1) % kPoints;
        }
        const bool fromMemory = (Byte(m_daCtl, c) & kDaFromMemory) != 0;
        if (fromMemory != ch.segments.back().fromMemory) {
            Change(c, [fromMemory](Segment& s) { s.fromMemory = fromMemory; });
        }
    }
}

void WaveformPlayer::OnMemoryControl(const RegCycle& cycle) {
    auto guard = m_board.Lock();
    const uint32_t before = m_memCtl;
    m_memCtl = cycle.Merged();
    for (unsigned c = 0; c < kChannels; ++c) {
        // Rewinds only the load address; stored points and the playback position stay. The
        // loop-counting bit in this register is read by OnClockControl when it changes a segment.
        if (Rose(before, m_memCtl, c, kMemAddressReset)) m_channels[c].writeAddress = 0;
    }
}

void WaveformPlayer::OnClockControl(const RegCycle& cycle) {
    auto guard = m_board.Lock();
    const uint32_t before = m_clkCtl;
    m_clkCtl = cycle.Merged();
    for (unsigned c = 0; c < kChannels; ++c) {
        Channel& ch = m_channels[c];
        const uint32_t b = Byte(m_clkCtl, c);
        // Handled before the run and reset bits, so a single write can latch a new period and
        // start with it. The 64-bit product matters: 65536 * 65536 already exceeds 32 bits.
        if (Rose(before, m_clkCtl, c, kClkLatch)) {
            ch.periodNs = uint64_t{ch.pendingDivider} * (uint64_t{ch.pendingPrescale} + 1) * kClockPeriodNs;
        }
        const bool reset = Rose(before, m_clkCtl, c, kClkReset);
        const bool run = (b & kClkRun) == kClkRun;
        const Segment& last = ch.segments.back();
        // Rewriting the same state must not open a new segment, as that would restart the current
        // point's period.
        if (!reset && run == last.running && ch.periodNs == last.periodNs) continue;
        const uint32_t loopRegister = m_board.Latch(kMemWindow, kLoops + kMemStride * c) & kLoopMask;
        const bool counted = (Byte(m_memCtl, c) & kMemLoopsActive) != 0;
        const uint32_t points = ch.endIndex + 1;
        const uint64_t period = ch.periodNs;
        Change(c, [&](Segment& s) {
            // Only a reset reloads the loop count and clears the finished flag. Stopping and
            // restarting resumes where the channel stood, and a finished channel stays on its last
            // point.
            if (reset) {
                s.startIndex = 0;
                s.startLoops = loopRegister;
                s.finished = false;
            }
            s.running = run;
            s.periodNs = period;
            s.points = points;
            s.counted = counted;
            // A lowered end index can leave the position outside the waveform: position 9 with 5
            // points becomes 4.
            s.startIndex = std::min(s.startIndex, points - 1);
        });
    }
}

// ---- The output line ----------------------------------------------------------------------

double WaveformPlayer::Line::VoltsAt(uint64_t tNs) const {
    auto guard = m_player.m_board.Lock();
    return m_player.SegmentVolts(m_channel, m_player.SegmentAt(m_channel, tNs), tNs);
}

// Changes are gathered under the board's lock and handed out after it is
// released, a bounded batch at a time, so a long stretch of fast playback
// never builds one list of every point it stepped through.
void WaveformPlayer::Line::ForEachChange(uint64_t t0Ns, uint64_t t1Ns,
                                         const std::function<void(uint64_t, double)>& fn) const {
    constexpr size_t kBatch = 4096;
    std::vector<std::pair<uint64_t, double>> changes;
    changes.reserve(kBatch);
    double last = VoltsAt(t0Ns);
    uint64_t from0 = t0Ns;
    for (bool more = true; more;) {
        changes.clear();
        more = false;
        {
            auto guard = m_player.m_board.Lock();
            const auto& segments = m_player.m_channels[m_channel].segments;
            for (size_t i = 0; i < segments.size() && !more; ++i) {
                const Segment& s = segments[i];
                const uint64_t end = i + 1 < segments.size() ? segments[i + 1].startNs : UINT64_MAX;
                if (end <= from0 || s.startNs > t1Ns) continue;
                const uint64_t from = std::max(s.startNs, from0);
                const uint64_t to = std::min(end - 1, t1Ns);
                if (s.startNs > from0) changes.emplace_back(s.startNs, m_player.SegmentVolts(m_channel, s, s.startNs));
                if (!s.fromMemory) {
                    // A converter stretch keeps few changes; it is taken whole.
                    if (m_player.m_outputs != nullptr) {
                        m_player.m_outputs->Line(m_channel).ForEachChange(
                            from, to, [&changes](uint64_t t, double v) { changes.emplace_back(t, v); });
                    }
                } else if (s.running && s.periodNs != 0) {
                    // Every point step in (from, to] until the channel finishes.
                    uint64_t k = from <= s.startNs ? 1 : (from - s.startNs) / s.periodNs + 1;
                    for (uint64_t t = s.startNs + k * s.periodNs; t <= to; t += s.periodNs) {
                        changes.emplace_back(t, m_player.SegmentVolts(m_channel, s, t));
                        if (FinishedAt(s, t)) break;
                        if (changes.size() >= kBatch && t < to) {
                            more = true;  // go on after t with the next batch
                            from0 = t;
                            break;
                        }
                    }
                }
                if (!more && changes.size() >= kBatch && to < t1Ns) {
                    more = true;  // this stretch is done: go on after it
                    from0 = to;
                }
            }
        }
        for (const auto& [t, v] : changes) {
            if (v != last) fn(t, v);
            last = v;
        }
    }
}

}  // namespace boards
