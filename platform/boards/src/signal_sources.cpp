// Signal sources: constants, periodic waves, noise, timed edges, and the
// sources that follow another board's outputs.
#include "boards/signal_sources.h"

#include "boards/board.h"
#include "boards/board_factory.h"
#include "boards/wide_uint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace boards {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kMaxDenominator = 1'000'000;

// A frequency as an exact fraction num / den hertz. Frequencies a rack
// writes with up to six decimals are exact; others are rounded to the
// micro-hertz once, never per period.
struct Rate {
    uint64_t num = 1;
    uint64_t den = 1;

    static Rate Of(double hz) {
        // Tries denominators 1, 10, 100 and so on, and takes the first that makes the frequency
        // whole: 2.5 Hz fails at 1 and becomes 25 / 10.
        for (uint64_t den = 1; den <= kMaxDenominator; den *= 10) {
            const double scaled = hz * static_cast<double>(den);
            const double whole = std::round(scaled);
            // The relative tolerance absorbs the binary error of decimals such as 0.1. Requiring
            // at least 1 keeps the numerator from being zero, since periods are divided by it.
            if (whole >= 1.0 && std::fabs(scaled - whole) <= 1e-9 * scaled) {
                return {static_cast<uint64_t>(whole), den};
            }
        }
        const double micro = std::round(hz * static_cast<double>(kMaxDenominator));
        // A frequency too small for this resolution, zero included, becomes one micro-hertz, a
        // period of 1e15 ns.
        return {std::max<uint64_t>(1, static_cast<uint64_t>(micro)), kMaxDenominator};
    }

    // Nanoseconds per period, as the fraction periodNum / num.
    U128 PeriodNum() const { return U128{kNsPerSecond} * den; }
};

// An edge past the 64-bit range, about 584 years, is reported as absent instead of wrapping to an
// early time.
std::optional<uint64_t> ToTime(U128 ns) {
    if (ns > std::numeric_limits<uint64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(ns);
}

// Rounding up puts an edge on the first whole nanosecond not before its exact instant. At 3 Hz,
// rising edge 1 falls at 333333333.33 ns and is placed at 333333334.
U128 CeilDiv(U128 a, U128 b) { return (a + b - 1) / b; }

// A square wave high for the first half of each period: rising edge k at
// ceil(k P), falling edge k at ceil((k + 1/2) P), P = 1e9 / f ns.
class SquareWave {
public:
    explicit SquareWave(double hz) : m_rate(Rate::Of(hz)) {}

    // Rising edges at instants < t.
    uint64_t RisesBefore(uint64_t t) const {
        // Nothing comes before time zero, and t - 1 would wrap.
        if (t == 0) {
            return 0;
        }
        // Edge k is before t exactly when k P <= t - 1, so the division gives the last such k and
        // the 1 adds edge 0 at time zero. At 1 kHz, t = 1000000 gives 1 and t = 1000001 gives 2.
        return static_cast<uint64_t>(U128{t - 1} * m_rate.num / m_rate.PeriodNum()) + 1;
    }
    uint64_t FallsBefore(uint64_t t) const {
        if (t == 0) {
            return 0;
        }
        // Counts whole half periods up to t - 1. Falling edges sit at the odd ones, hence (halves
        // + 1) / 2: at 1 kHz, t = 500001 gives one half and one fall, t = 1500001 gives three
        // halves and two falls.
        const U128 halves = U128{t - 1} * 2 * m_rate.num / m_rate.PeriodNum();
        return static_cast<uint64_t>((halves + 1) / 2);
    }
    std::optional<uint64_t> Rise(uint64_t k) const {
        return ToTime(CeilDiv(U128{k} * m_rate.PeriodNum(), m_rate.num));
    }
    std::optional<uint64_t> Fall(uint64_t k) const {
        // (k + 1/2) P is written as (2k + 1) P / 2 to stay in integers; at 1 kHz, k = 0 gives
        // 500000 ns.
        return ToTime(CeilDiv((U128{k} * 2 + 1) * m_rate.PeriodNum(), U128{m_rate.num} * 2));
    }
    bool High(uint64_t t) const {
        // Keeps t + 1 below from wrapping to zero, at the cost of answering the last instant with
        // the level one nanosecond earlier.
        if (t == std::numeric_limits<uint64_t>::max()) {
            t -= 1;
        }
        // Passing t + 1 includes an edge at t itself, so the level is already high at a rising
        // edge and already low at a falling one.
        return RisesBefore(t + 1) > FallsBefore(t + 1);
    }
    // The fraction of the period elapsed at t, in [0, 1).
    double Phase(uint64_t t) const {
        const U128 period = m_rate.PeriodNum();
        // The remainder is taken in integers before the conversion to double, so the phase stays
        // as precise late in a run as at its start.
        const U128 within = (U128{t} * m_rate.num) % period;
        return static_cast<double>(within) / static_cast<double>(period);
    }

private:
    Rate m_rate;
};

// --- Analog sources -------------------------------------------------------------

class ConstantSignal final : public AnalogSignal {
public:
    explicit ConstantSignal(double volts) : m_volts(volts) {}
    double VoltsAt(uint64_t) const override { return m_volts; }

private:
    double m_volts;
};

class SineSignal final : public AnalogSignal {
public:
    // The square wave serves here only for its exact phase.
    explicit SineSignal(const source::Sine& spec) : m_spec(spec), m_wave(spec.frequency) {}
    double VoltsAt(uint64_t t) const override {
        // The configured phase is in radians and is added after the period fraction has been
        // scaled to a full turn.
        const double angle = 2.0 * std::numbers::pi * m_wave.Phase(t) + m_spec.phase;
        return m_spec.offset + m_spec.amplitude * std::sin(angle);
    }

private:
    source::Sine m_spec;
    SquareWave m_wave;
};

class RampSignal final : public AnalogSignal {
public:
    explicit RampSignal(const source::Ramp& spec) : m_spec(spec) {}
    double VoltsAt(uint64_t t) const override {
        // The slope is in volts per second, and the ramp goes on without a limit.
        return m_spec.start + m_spec.slope * (static_cast<double>(t) / kNsPerSecond);
    }

private:
    source::Ramp m_spec;
};

class SquareSignal final : public AnalogSignal {
public:
    explicit SquareSignal(const source::Square& spec) : m_spec(spec), m_wave(spec.frequency) {}
    double VoltsAt(uint64_t t) const override { return m_wave.High(t) ? m_spec.high : m_spec.low; }

private:
    source::Square m_spec;
    SquareWave m_wave;
};

// The SplitMix64 mixing step: nearby inputs give outputs that look unrelated, with no state kept
// between calls.
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class NoiseSignal final : public AnalogSignal {
public:
    explicit NoiseSignal(const source::Noise& spec) : m_spec(spec) {}
    // Box-Muller on two uniforms drawn from (seed, t): the same instant of
    // the same seed always reads the same value.
    double VoltsAt(uint64_t t) const override {
        // The time is mixed before it meets the seed. With a plain seed ^ t, seed 1 at time 2 and
        // seed 2 at time 1 would read the same value.
        const uint64_t a = SplitMix(m_spec.seed ^ SplitMix(t));
        const uint64_t b = SplitMix(a);
        constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
        // The top 53 bits fit a double exactly. Adding 1 keeps log away from zero, and the
        // smallest u1, 2^-53, limits the noise to about 8.6 sigma around the mean.
        const double u1 = (static_cast<double>(a >> 11) + 1.0) * kScale;  // (0, 1]
        const double u2 = static_cast<double>(b >> 11) * kScale;
        const double gauss = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        return m_spec.mean + m_spec.sigma * gauss;
    }

private:
    source::Noise m_spec;
};

// Another board's analog output through gain, offset and a first-order lag.
// The output holds between its changes, so the lag has a closed form over
// each piece: y(t) = u + (y(t0) - u) exp(-(t - t0) / tau). The state after
// the last change seen is kept, so a query walks only the changes since.
class WiredSignal final : public AnalogSignal {
public:
    WiredSignal(const source::Output& spec, std::shared_ptr<const BoardDirectory> boards)
        : m_spec(spec), m_boards(std::move(boards)) {}

    double VoltsAt(uint64_t t) const override {
        const AnalogOutputLine* line = Line();
        // While the board or its output channel is missing, the input reads the offset alone, as
        // if the output were 0 V.
        if (line == nullptr) {
            return m_spec.offset;
        }
        // Without a lag there is no state to keep, so the lock is skipped; this also keeps a zero
        // tau out of the division in Settle.
        if (m_spec.lag <= 0.0) {
            return m_spec.gain * line->VoltsAt(t) + m_spec.offset;
        }
        // A query is const but moves the saved state forward, so concurrent readers must take
        // turns.
        std::lock_guard lock(m_mutex);
        if (!m_started || t < m_t) {
            // A first query, or one from before the state: start from rest.
            m_started = true;
            // The lag starts out settled on the output at time zero, and the changes since then
            // are replayed below. A query from before the saved state therefore costs a full
            // replay.
            m_t = 0;
            m_u = line->VoltsAt(0);
            m_y = m_u;
        }
        const double tauNs = m_spec.lag * kNsPerSecond;
        line->ForEachChange(m_t, t, [&](uint64_t at, double volts) {
            // The old output must be applied up to the change before m_t and m_u move on;
            // otherwise the new voltage would act on time already past.
            m_y = Settle(m_y, m_u, at - m_t, tauNs);
            m_t = at;
            m_u = volts;
        });
        // The last stretch up to t is computed but not stored. The state stays at the last change,
        // so later queries can go back as far as m_t without a replay.
        return m_spec.gain * Settle(m_y, m_u, t - m_t, tauNs) + m_spec.offset;
    }

private:
    // With y = 0, u = 1 and dtNs equal to tauNs the result is about 0.632; with no time elapsed it
    // is y.
    static double Settle(double y, double u, uint64_t dtNs, double tauNs) {
        return u + (y - u) * std::exp(-static_cast<double>(dtNs) / tauNs);
    }

    // Looked up on each query and not cached, so the other board can be registered after this
    // signal is built, or replaced later.
    const AnalogOutputLine* Line() const {
        const Board* board = m_boards ? m_boards->At(m_spec.slot) : nullptr;
        return board ? board->Signals().AnalogOutput(m_spec.channel) : nullptr;
    }

    source::Output m_spec;
    std::shared_ptr<const BoardDirectory> m_boards;
    mutable std::mutex m_mutex;
    mutable bool m_started = false;
    mutable uint64_t m_t = 0;   // the last change applied
    mutable double m_u = 0.0;   // the output since then
    mutable double m_y = 0.0;   // the lagged value at m_t
};

// --- Logic sources ----------------------------------------------------------------

class LevelSignal final : public LogicSignal {
public:
    explicit LevelSignal(bool on) : m_on(on) {}
    bool LevelAt(uint64_t) const override { return m_on; }
    // A constant high line counts no edge at all, unlike a clock, whose first rising edge is at
    // time zero.
    uint64_t RisingEdges(uint64_t, uint64_t) const override { return 0; }
    std::optional<uint64_t> NthRisingEdge(uint64_t, uint64_t) const override { return std::nullopt; }
    std::optional<uint64_t> NextChange(uint64_t) const override { return std::nullopt; }

private:
    bool m_on;
};

class ClockSignal final : public LogicSignal {
public:
    explicit ClockSignal(double hz) : m_wave(hz) {}
    bool LevelAt(uint64_t t) const override { return m_wave.High(t); }
    uint64_t RisingEdges(uint64_t t0, uint64_t t1) const override {
        // The interval includes t0 but not t1, so adjoining intervals count each edge once. An
        // empty or reversed interval gives 0 instead of an unsigned wrap.
        return t1 > t0 ? m_wave.RisesBefore(t1) - m_wave.RisesBefore(t0) : 0;
    }
    std::optional<uint64_t> NthRisingEdge(uint64_t from, uint64_t n) const override {
        if (n == 0) {
            return std::nullopt;
        }
        // RisesBefore(from) is also the index of the first edge at or after from, and n counts
        // from 1. At 1 kHz, from = 0 with n = 1 gives 0, while from = 1 gives 1000000.
        return m_wave.Rise(m_wave.RisesBefore(from) + n - 1);
    }
    std::optional<uint64_t> NextChange(uint64_t t) const override {
        // A change exactly at t is returned as well, so a caller looking for a later one has to
        // ask from t + 1.
        const auto rise = m_wave.Rise(m_wave.RisesBefore(t));
        const auto fall = m_wave.Fall(m_wave.FallsBefore(t));
        if (rise && fall) {
            return std::min(*rise, *fall);
        }
        return rise ? rise : fall;
    }

private:
    SquareWave m_wave;
};

// Low at boot; change i (from 0) is a rising edge when i is even.
class EdgesSignal final : public LogicSignal {
public:
    explicit EdgesSignal(const source::Edges& spec) {
        for (double seconds : spec.at) {
            // Seconds are rounded to the nearest nanosecond. The times are stored in the order
            // given, and the binary searches below need that order to be ascending.
            m_at.push_back(static_cast<uint64_t>(std::llround(seconds * kNsPerSecond)));
        }
    }
    // An odd number of changes up to and including t means high: with changes at 10, 20 and 30 ns,
    // the level is high at 10 and low at 20.
    bool LevelAt(uint64_t t) const override { return ChangesBefore(t, true) % 2 == 1; }
    uint64_t RisingEdges(uint64_t t0, uint64_t t1) const override {
        if (t1 <= t0) {
            return 0;
        }
        // With changes at 10, 20 and 30 ns, the interval from 15 to 35 has three changes before
        // its end, two of them rises, and one rise before its start, which leaves one.
        return RisesBefore(ChangesBefore(t1, false)) - RisesBefore(ChangesBefore(t0, false));
    }
    std::optional<uint64_t> NthRisingEdge(uint64_t from, uint64_t n) const override {
        if (n == 0) {
            return std::nullopt;
        }
        size_t first = ChangesBefore(from, false);
        first += first % 2;  // the next even index is a rising edge
        // Rising edges are two entries apart. With changes at 10, 20 and 30 ns, from = 11 and n =
        // 1 start at index 1, move to the even index 2 and return 30.
        const size_t index = first + 2 * (n - 1);
        return index < m_at.size() ? std::optional<uint64_t>(m_at[index]) : std::nullopt;
    }
    std::optional<uint64_t> NextChange(uint64_t t) const override {
        const size_t index = ChangesBefore(t, false);
        return index < m_at.size() ? std::optional<uint64_t>(m_at[index]) : std::nullopt;
    }

private:
    // Changes at instants < t (or <= t).
    size_t ChangesBefore(uint64_t t, bool inclusive) const {
        const auto it = inclusive ? std::upper_bound(m_at.begin(), m_at.end(), t)
                                  : std::lower_bound(m_at.begin(), m_at.end(), t);
        return static_cast<size_t>(it - m_at.begin());
    }
    // Rising edges among the first `changes` changes.
    static uint64_t RisesBefore(size_t changes) { return (changes + 1) / 2; }

    std::vector<uint64_t> m_at;
};

// Passes each query on to another board's pulse output. While that board or channel is missing,
// the line reads low and has no edges.
class PulsesSignal final : public LogicSignal {
public:
    PulsesSignal(const source::Pulses& spec, std::shared_ptr<const BoardDirectory> boards)
        : m_spec(spec), m_boards(std::move(boards)) {}
    bool LevelAt(uint64_t t) const override {
        const LogicSignal* s = Output();
        return s && s->LevelAt(t);
    }
    uint64_t RisingEdges(uint64_t t0, uint64_t t1) const override {
        const LogicSignal* s = Output();
        return s ? s->RisingEdges(t0, t1) : 0;
    }
    std::optional<uint64_t> NthRisingEdge(uint64_t from, uint64_t n) const override {
        const LogicSignal* s = Output();
        return s ? s->NthRisingEdge(from, n) : std::nullopt;
    }
    std::optional<uint64_t> NextChange(uint64_t t) const override {
        const LogicSignal* s = Output();
        return s ? s->NextChange(t) : std::nullopt;
    }

private:
    const LogicSignal* Output() const {
        const Board* board = m_boards ? m_boards->At(m_spec.slot) : nullptr;
        return board ? board->Signals().PulseOutput(m_spec.channel) : nullptr;
    }

    source::Pulses m_spec;
    std::shared_ptr<const BoardDirectory> m_boards;
};

// Joins several lambdas into one visitor for std::visit. A source kind added to a variant without
// a matching lambda then fails to compile instead of being ignored.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// --- Channel counts ---------------------------------------------------------------

struct ChannelRow {
    uint16_t model;
    unsigned counters;
    unsigned frequency;
    unsigned gates;
    unsigned encoders;
    unsigned pulseOutputs;
};

// model, counter inputs, frequency inputs, gates, encoders, pulse outputs.
// Analog inputs and outputs come from the model table of the factory.
constexpr ChannelRow kChannels[] = {
    {0xB101, 2, 2, 0, 0, 0}, {0xB102, 2, 2, 0, 0, 0}, {0xB103, 2, 2, 0, 0, 0},
    {0xB104, 2, 2, 0, 0, 0}, {0xB201, 2, 2, 0, 0, 0}, {0xB202, 2, 2, 0, 0, 0},
    {0xB209, 2, 0, 0, 0, 0}, {0xB301, 2, 2, 0, 0, 0}, {0xB501, 0, 0, 0, 5, 4},
    {0xB502, 10, 0, 10, 0, 0}, {0xC101, 1, 0, 0, 0, 0}, {0xC201, 1, 0, 0, 0, 0},
    {0xC501, 10, 0, 0, 0, 0},
};

}  // namespace

// The directory does not own boards. A board's entry must be replaced or set to null before the
// board is destroyed, because the lock covers the lookup and not the later use of the pointer.
void BoardDirectory::Set(unsigned slot, const Board* board) {
    std::lock_guard lock(m_mutex);
    m_boards[slot] = board;
}

const Board* BoardDirectory::At(unsigned slot) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_boards.find(slot);
    return it == m_boards.end() ? nullptr : it->second;
}

std::shared_ptr<const AnalogSignal> MakeAnalogSource(const AnalogSource& spec,
                                                     std::shared_ptr<const BoardDirectory> boards) {
    return std::visit(
        Overloaded{
            [](const source::Constant& s) -> std::shared_ptr<const AnalogSignal> {
                return std::make_shared<ConstantSignal>(s.volts);
            },
            [](const source::Sine& s) -> std::shared_ptr<const AnalogSignal> {
                return std::make_shared<SineSignal>(s);
            },
            [](const source::Ramp& s) -> std::shared_ptr<const AnalogSignal> {
                return std::make_shared<RampSignal>(s);
            },
            [](const source::Square& s) -> std::shared_ptr<const AnalogSignal> {
                return std::make_shared<SquareSignal>(s);
            },
            [](const source::Noise& s) -> std::shared_ptr<const AnalogSignal> {
                return std::make_shared<NoiseSignal>(s);
            },
            [&boards](const source::Output& s) -> std::shared_ptr<const AnalogSignal> {
                // Only this kind keeps the directory, sharing its ownership so that it outlives
                // the signal.
                return std::make_shared<WiredSignal>(s, boards);
            },
        },
        spec);
}

std::shared_ptr<const LogicSignal> ConstantLevel(bool on) {
    // Constant levels have no state of their own, so all users share two objects, created on the
    // first call.
    static const auto kHigh = std::make_shared<const LevelSignal>(true);
    static const auto kLow = std::make_shared<const LevelSignal>(false);
    return on ? kHigh : kLow;
}

std::shared_ptr<const LogicSignal> MakeLogicSource(const LogicSource& spec,
                                                   std::shared_ptr<const BoardDirectory> boards) {
    return std::visit(
        Overloaded{
            [](const source::Level& s) { return ConstantLevel(s.on); },
            [](const source::Clock& s) -> std::shared_ptr<const LogicSignal> {
                return std::make_shared<ClockSignal>(s.frequency);
            },
            [](const source::Edges& s) -> std::shared_ptr<const LogicSignal> {
                return std::make_shared<EdgesSignal>(s);
            },
            [&boards](const source::Pulses& s) -> std::shared_ptr<const LogicSignal> {
                return std::make_shared<PulsesSignal>(s, boards);
            },
        },
        spec);
}

void InstallSignals(BoardSignals& signals, const SignalSpecs& specs,
                    std::shared_ptr<const BoardDirectory> boards) {
    // Only the channels listed in the specs are set. The directory may be null or still empty
    // here, since wired sources consult it only when queried.
    for (const auto& [channel, spec] : specs.analog) {
        signals.SetAnalogInput(channel, MakeAnalogSource(spec, boards));
    }
    for (const auto& [input, spec] : specs.logic) {
        signals.SetLogicInput(input.first, input.second, MakeLogicSource(spec, boards));
    }
    for (const auto& [channel, motion] : specs.encoders) {
        signals.SetEncoder(channel, motion);
    }
}

// Joins the factory's analog data with the channel table above. A model without a row there keeps
// the default counts of SignalChannels; 0xB502, for example, gets 10 counters and 10 gates.
SignalChannels SignalChannelsOf(uint16_t model) {
    const ModelInfo info = DefaultsFor(model);
    SignalChannels channels;
    channels.analogInputs = info.analogInputs;
    channels.analogOutputs = info.ao.channels;
    // The external clock input is offered only on models that have analog inputs.
    channels.externalClock = info.analogInputs > 0;
    for (const auto& row : kChannels) {
        if (row.model == model) {
            channels.counters = row.counters;
            channels.frequency = row.frequency;
            channels.gates = row.gates;
            channels.encoders = row.encoders;
            channels.pulseOutputs = row.pulseOutputs;
        }
    }
    return channels;
}

}  // namespace boards
