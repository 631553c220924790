// The pulse generator of 0xB501: runs of pulses kept as a short history per
// channel, answered from virtual time.
#include "boards/pulse_generator.h"

#include <algorithm>
#include <limits>

namespace boards {

namespace {

// Turns each channel's control nibble into a history of runs, from which pulse counts, levels and
// edges at a given time are computed by arithmetic. WriteControl opens a run when the run bit
// rises and closes it when the bit falls. A train may span several runs: the start bit marks the
// next run as the first of a new train, while a run without it continues the old one.
// ChannelOutput keeps the history under its own lock and presents it as a LogicSignal, which the
// done register also relies on through PulsesOfTrain.
constexpr unsigned kControlWindow = 2;
constexpr uint32_t kControl = 0x28;
constexpr unsigned kCountWindow = 4;
constexpr uint32_t kMainStride = 0x08;
constexpr uint32_t kPrescaler = 0x04;
constexpr uint32_t kPulseCount = 0x20;
constexpr uint32_t kPulseCountStride = 0x04;
constexpr uint32_t kDone = 0x10;

constexpr uint32_t kStartBit = 0x1;
constexpr uint32_t kRunBit = 0x4;
constexpr uint32_t kFiniteBit = 0x8;
constexpr uint32_t kMask16 = 0xFFFF;
constexpr uint64_t kPulseCountWrap = 0x10000;
constexpr uint64_t kPipelinePulses = 2;  // the register holds pulses + 2
// Marks a run that is still open. Being the largest time, it needs no special case in the
// comparisons with endNs.
constexpr uint64_t kStillRunning = std::numeric_limits<uint64_t>::max();

uint32_t Merged(const RegCycle& c) { return (c.previous & ~c.mask) | (c.value & c.mask); }

// Pulses of one run at instants t with t0 <= t < t1: at start + k x period,
// 1 <= k <= limit, before the run's end.
uint64_t RunEdges(const PulseGenerator::Run& r, uint64_t t0, uint64_t t1) {
    // With start 1000, period 100 and limit 3 the edges are 1100, 1200 and 1300. For the range
    // 1100 to 1300, before(1300) is 299 / 100 = 2 and before(1100) is 0, so the result is 2.
    if (r.periodNs == 0 || r.limit == 0) return 0;
    const uint64_t end = std::min(t1, r.endNs);
    if (end <= r.startNs + r.periodNs || end <= t0) return 0;
    // Edges strictly before x: k with start + k*P < x.
    auto before = [&](uint64_t x) -> uint64_t {
        // Keeps the subtraction below from wrapping; the first edge comes one full period after
        // the start. The extra minus 1 there excludes an edge exactly at x.
        if (x <= r.startNs + r.periodNs) return 0;
        return std::min<uint64_t>((x - r.startNs - 1) / r.periodNs, r.limit);
    };
    const uint64_t hi = before(end);
    const uint64_t lo = before(std::max(t0, r.startNs));
    return hi > lo ? hi - lo : 0;
}

}  // namespace

class PulseGenerator::ChannelOutput final : public LogicSignal {
public:
    // Any earlier run must be closed first, since Close looks only at the last entry.
    void Open(uint64_t startNs, uint64_t periodNs, uint64_t limit) {
        std::lock_guard lock(m_mutex);
        m_runs.push_back({startNs, periodNs, limit, kStillRunning});
    }
    // Ends the open run; returns the pulses it produced.
    uint64_t Close(uint64_t nowNs) {
        std::lock_guard lock(m_mutex);
        // Returns 0 if no run is open. A pulse due exactly at nowNs is not produced, because endNs
        // is exclusive.
        if (m_runs.empty() || m_runs.back().endNs != kStillRunning) return 0;
        m_runs.back().endNs = nowNs;
        return RunEdges(m_runs.back(), 0, nowNs + 1);
    }
    size_t RunCount() const {
        std::lock_guard lock(m_mutex);
        return m_runs.size();
    }
    uint64_t EdgesFrom(size_t firstRun, uint64_t t0, uint64_t t1) const {
        std::lock_guard lock(m_mutex);
        uint64_t total = 0;
        for (size_t i = firstRun; i < m_runs.size(); ++i) total += RunEdges(m_runs[i], t0, t1);
        return total;
    }

    bool LevelAt(uint64_t tNs) const override {
        std::lock_guard lock(m_mutex);
        for (const Run& r : m_runs) {
            // Ending a run forces the output low at once, even in the middle of a pulse.
            if (r.periodNs == 0 || tNs <= r.startNs || tNs >= r.endNs) continue;
            const uint64_t k = (tNs - r.startNs) / r.periodNs;
            // With start 1000 and period 100, time 1050 gives k = 0, the low lead-in before the
            // first pulse. Time 1120 gives k = 1 with remainder 20, which is high, and 1170 is low
            // again.
            if (k == 0 || k > r.limit) continue;
            return (tNs - r.startNs) % r.periodNs < HighNs(r);
        }
        return false;
    }
    uint64_t RisingEdges(uint64_t t0Ns, uint64_t t1Ns) const override { return EdgesFrom(0, t0Ns, t1Ns); }
    std::optional<uint64_t> NthRisingEdge(uint64_t fromNs, uint64_t n) const override {
        if (n == 0) return std::nullopt;
        std::lock_guard lock(m_mutex);
        for (const Run& r : m_runs) {
            // n counts from 1 among the edges at or after fromNs; runs with too few are subtracted
            // and passed over.
            const uint64_t here = RunEdges(r, fromNs, kStillRunning);
            if (here < n) {
                n -= here;
                continue;
            }
            // Edges of this run before fromNs, then the n-th after them.
            const uint64_t skipped = RunEdges(r, 0, fromNs);
            // With start 1000, period 100, fromNs 1150 and n = 2, one edge is skipped and the
            // result is 1000 + 3 * 100 = 1300.
            return r.startNs + (skipped + n) * r.periodNs;
        }
        return std::nullopt;
    }
    std::optional<uint64_t> NextChange(uint64_t tNs) const override {
        std::optional<uint64_t> best;
        auto consider = [&](uint64_t t) {
            // Candidates before tNs are dropped, but one exactly at tNs counts. With start 1000
            // and period 100, time 1120 yields the fall at 1150, while 1170 yields the next pulse
            // at 1200.
            if (t >= tNs && (!best || t < *best)) best = t;
        };
        {
            std::lock_guard lock(m_mutex);
            for (const Run& r : m_runs) {
                if (r.periodNs == 0 || tNs >= r.endNs) continue;
                // The pulse in progress ends, or the run's next pulse starts.
                const uint64_t k = tNs <= r.startNs ? 0 : (tNs - r.startNs) / r.periodNs;
                if (k >= 1 && k <= r.limit) consider(std::min(r.startNs + k * r.periodNs + HighNs(r), r.endNs));
                if (k + 1 <= r.limit && r.startNs + (k + 1) * r.periodNs < r.endNs)
                    consider(r.startNs + (k + 1) * r.periodNs);
                if (k >= 1 && k <= r.limit && r.startNs + k * r.periodNs >= tNs) consider(r.startNs + k * r.periodNs);
            }
        }
        return best;
    }

private:
    // Pulses are high for half the period, rounded down but at least 1 ns, so that a 1 ns period
    // still has a high part.
    static uint64_t HighNs(const Run& r) { return std::max<uint64_t>(r.periodNs / 2, 1); }

    mutable std::mutex m_mutex;  // a leaf
    std::vector<Run> m_runs;
};

PulseGenerator::PulseGenerator(Board& board) : m_board(board) {
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        m_outputs[ch] = std::make_unique<ChannelOutput>();
        m_board.Signals().SetPulseOutput(ch, m_outputs[ch].get());
        // Nothing happens when the count registers are written: PeriodNs and PulseCount read the
        // latched values when needed, so a new period takes effect with the next run opened.
        m_board.OnWrite(kCountWindow, kMainStride * ch, [](const RegCycle&) {});
        m_board.OnWrite(kCountWindow, kMainStride * ch + kPrescaler, [](const RegCycle&) {});
        m_board.OnWrite(kCountWindow, kPulseCount + kPulseCountStride * ch, [](const RegCycle&) {});
    }
    m_board.OnWrite(kControlWindow, kControl, [this](const RegCycle& c) { WriteControl(Merged(c)); });
    m_board.OnRead(kCountWindow, kDone, [this](const RegCycle&) {
        const uint64_t now = m_board.Clock().NowNs();
        uint32_t done = 0;
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            // Only finite trains report done, and one of zero pulses does so as soon as its run
            // starts.
            if (m_finite[ch] && PulsesOfTrain(ch, now) >= m_trainPulses[ch]) done |= 1u << ch;
        }
        return done;
    });
}

PulseGenerator::~PulseGenerator() {
    // The board's signals hold raw pointers to the outputs, which must be withdrawn before
    // m_outputs is destroyed.
    for (unsigned ch = 0; ch < kChannels; ++ch) m_board.Signals().SetPulseOutput(ch, nullptr);
}

const LogicSignal& PulseGenerator::Output(unsigned channel) const { return *m_outputs.at(channel); }

uint64_t PulseGenerator::PulsesOfTrain(unsigned channel, uint64_t tNs) const {
    return m_outputs.at(channel)->EdgesFrom(m_trainFirstRun[channel], 0, tNs + 1);
}

uint64_t PulseGenerator::PeriodNs(unsigned channel) const {
    // The registers hold negated factors: 0xFFFFFF9C stands for 100 and 0xFFFFFFFE for 2, giving
    // 200 clock periods. A zero in either gives period 0, which RunEdges treats as no pulses.
    const uint32_t g = 0u - m_board.Latch(kCountWindow, kMainStride * channel);
    const uint32_t f = 0u - m_board.Latch(kCountWindow, kMainStride * channel + kPrescaler);
    return uint64_t{g} * f * kClockPeriodNs;
}

uint64_t PulseGenerator::PulseCount(unsigned channel) const {
    const uint32_t word = m_board.Latch(kCountWindow, kPulseCount + kPulseCountStride * channel) & kMask16;
    // A word of 0xFFFB holds 5 and so means 3 pulses; 0 stands for the full 0x10000, or 65534
    // pulses. If 2 or fewer are held, the result is 0.
    const uint64_t held = word == 0 ? kPulseCountWrap : kPulseCountWrap - word;
    return held > kPipelinePulses ? held - kPipelinePulses : 0;
}

void PulseGenerator::WriteControl(uint32_t word) {
    const uint64_t now = m_board.Clock().NowNs();
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        const uint32_t nibble = (word >> (4 * ch)) & 0xF;
        const uint32_t was = m_nibble[ch];
        m_nibble[ch] = nibble;
        ChannelOutput& out = *m_outputs[ch];
        if ((was & kRunBit) != 0 && (nibble & kRunBit) == 0) out.Close(now);
        // Remembered until a run opens, so the start bit may be written before the run bit. Set
        // during a run, it applies to the next one.
        if ((nibble & kStartBit) != 0) m_newTrain[ch] = true;
        if (nibble == 0) {
            m_finite[ch] = false;
            continue;
        }
        if ((was & kRunBit) == 0 && (nibble & kRunBit) != 0) {
            m_finite[ch] = (nibble & kFiniteBit) != 0;
            if (m_newTrain[ch]) {
                m_newTrain[ch] = false;
                // The run is not opened yet, so the present run count is the index it will get.
                m_trainFirstRun[ch] = out.RunCount();
                m_trainPulses[ch] = m_finite[ch] ? PulseCount(ch) : 0;
            }
            uint64_t limit = std::numeric_limits<uint64_t>::max();
            if (m_finite[ch]) {
                const uint64_t produced = PulsesOfTrain(ch, now);
                // A resumed train gets only what is left: 10 pulses with 4 already produced give a
                // limit of 6. The comparison prevents a wrap when none remain.
                limit = m_trainPulses[ch] > produced ? m_trainPulses[ch] - produced : 0;
            }
            out.Open(now, PeriodNs(ch), limit);
        }
    }
}

}  // namespace boards
