// Two-level signals that are pure arithmetic on virtual time: a square wave
// of a fixed period (the boards' crystal-derived clocks, a frequency source
// on a counter input) and helpers shared by the counting parts.
//
// A square wave of period P and phase φ has its rising edges at φ + k·P for
// every k >= 0 and is high for the first half of each period.
#pragma once

#include <boards/signals.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace boards {

class SquareClock final : public LogicSignal {
public:
    // periodNs must be at least 2 (a high and a low half).
    explicit SquareClock(uint64_t periodNs, uint64_t phaseNs = 0);
    static std::shared_ptr<const SquareClock> FromHz(double hz, uint64_t phaseNs = 0);

    uint64_t PeriodNs() const { return m_period; }

    bool LevelAt(uint64_t tNs) const override;
    uint64_t RisingEdges(uint64_t t0Ns, uint64_t t1Ns) const override;
    std::optional<uint64_t> NthRisingEdge(uint64_t fromNs, uint64_t n) const override;
    std::optional<uint64_t> NextChange(uint64_t tNs) const override;

private:
    // Rising edges at instants below tNs.
    uint64_t EdgesBefore(uint64_t tNs) const;

    uint64_t m_period;
    uint64_t m_phase;
    uint64_t m_high;  // length of the high half
};

// Counting through a gate: the rising edges of `clock` at instants t with
// afterNs < t <= untilNs at which `gate` is high. A null gate is always
// high; a null clock has no edges.
uint64_t GatedEdges(const LogicSignal* clock, const LogicSignal* gate, uint64_t afterNs, uint64_t untilNs);
// The instant of the n-th (n >= 1) such edge after afterNs, if there is one.
std::optional<uint64_t> NthGatedEdge(const LogicSignal* clock, const LogicSignal* gate, uint64_t afterNs,
                                     uint64_t n);

// A shared_ptr that does not own: for signals that live as long as their
// board (published outputs), handed to code that takes shared inputs.
inline std::shared_ptr<const LogicSignal> Unowned(const LogicSignal* signal) {
    return std::shared_ptr<const LogicSignal>(std::shared_ptr<const LogicSignal>(), signal);
}

}  // namespace boards
