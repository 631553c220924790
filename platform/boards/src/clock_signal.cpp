// Square clocks and gated edge counting.
#include "boards/clock_signal.h"

#include <cmath>
#include <limits>

namespace boards {

namespace {

// Computes levels and edges of a square clock by arithmetic on its period and phase, and counts
// clock edges that fall while a gate is high. The gated functions cut time into stretches of
// constant gate level and ask the clock about the high ones. Clock queries use intervals that
// include the start and exclude the end, while the gated ones exclude the start and include the
// end, hence the + 1 on their bounds.
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kEndOfTime = std::numeric_limits<uint64_t>::max();

// The level of `gate` from tNs up to (not including) the returned instant.
uint64_t SegmentEnd(const LogicSignal& gate, uint64_t tNs) {
    // Stops tNs + 1 from wrapping to 0.
    if (tNs == kEndOfTime) return kEndOfTime;
    return gate.NextChange(tNs + 1).value_or(kEndOfTime);
}

}  // namespace

// A period of at least 2 leaves both halves non-empty. An odd period gives the extra nanosecond to
// the low half: 5 is 2 high and 3 low.
SquareClock::SquareClock(uint64_t periodNs, uint64_t phaseNs)
    : m_period(periodNs < 2 ? 2 : periodNs), m_phase(phaseNs), m_high(m_period / 2) {}

std::shared_ptr<const SquareClock> SquareClock::FromHz(double hz, uint64_t phaseNs) {
    const double period = std::round(static_cast<double>(kNsPerSecond) / hz);
    return std::make_shared<SquareClock>(static_cast<uint64_t>(period), phaseNs);
}

uint64_t SquareClock::EdgesBefore(uint64_t tNs) const {
    if (tNs <= m_phase) return 0;
    // Rounds up, since the edge at the phase itself counts: with period 10 and phase 0, time 11
    // gives 20 / 10 = 2, the edges at 0 and 10.
    return (tNs - m_phase + m_period - 1) / m_period;
}

bool SquareClock::LevelAt(uint64_t tNs) const {
    if (tNs < m_phase) return false;
    return (tNs - m_phase) % m_period < m_high;
}

uint64_t SquareClock::RisingEdges(uint64_t t0Ns, uint64_t t1Ns) const {
    if (t1Ns <= t0Ns) return 0;
    return EdgesBefore(t1Ns) - EdgesBefore(t0Ns);
}

std::optional<uint64_t> SquareClock::NthRisingEdge(uint64_t fromNs, uint64_t n) const {
    if (n == 0) return std::nullopt;
    const uint64_t index = EdgesBefore(fromNs) + n - 1;
    return m_phase + index * m_period;
}

std::optional<uint64_t> SquareClock::NextChange(uint64_t tNs) const {
    if (tNs <= m_phase) return m_phase;
    const uint64_t into = (tNs - m_phase) % m_period;
    const uint64_t start = tNs - into;
    if (into == 0) return tNs;
    // The falling edge itself counts as a change at tNs, hence <= rather than <.
    if (into <= m_high) return start + m_high;
    return start + m_period;
}

uint64_t GatedEdges(const LogicSignal* clock, const LogicSignal* gate, uint64_t afterNs, uint64_t untilNs) {
    if (clock == nullptr || untilNs <= afterNs) return 0;
    if (gate == nullptr) return clock->RisingEdges(afterNs + 1, untilNs + 1);
    uint64_t total = 0;
    uint64_t at = afterNs + 1;
    while (at <= untilNs) {
        const uint64_t end = std::min(SegmentEnd(*gate, at), untilNs + 1);
        if (gate->LevelAt(at)) total += clock->RisingEdges(at, end);
        at = end;
    }
    return total;
}

std::optional<uint64_t> NthGatedEdge(const LogicSignal* clock, const LogicSignal* gate, uint64_t afterNs,
                                     uint64_t n) {
    if (clock == nullptr || n == 0) return std::nullopt;
    if (gate == nullptr) return clock->NthRisingEdge(afterNs + 1, n);
    uint64_t at = afterNs + 1;
    while (at != kEndOfTime) {
        const uint64_t end = SegmentEnd(*gate, at);
        if (gate->LevelAt(at)) {
            if (end == kEndOfTime) return clock->NthRisingEdge(at, n);
            const uint64_t here = clock->RisingEdges(at, end);
            if (here >= n) return clock->NthRisingEdge(at, n);
            // Edges of this high stretch are used up; the search goes on for the rest in later
            // ones.
            n -= here;
        } else if (end == kEndOfTime) {
            return std::nullopt;  // the gate stays low
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace boards
