// Signal sources: what a rack file (or a test) puts on a board's inputs.
//
// A source is first a description (the value types below, which a rack
// file parses into and `qeda rack` prints back), then an object that answers
// "what is this input at time t" for the models (MakeAnalogSource,
// MakeLogicSource). Everything is computed from virtual time alone:
//  - periodic sources keep their frequency as an exact fraction of hertz, so
//    edge k of a square wave sits at ceil(k * 1e9 / f) ns for every k, with
//    no rounding carried from one period to the next;
//  - noise is a pure function of (seed, t);
//  - a wired source follows another board's analog output through an exact
//    first-order lag over the output's piecewise-constant changes.
// Sources that name another board (wired outputs, pulse outputs) find it
// through a BoardDirectory at query time, so boards may refer to boards
// built after them.
#pragma once

#include <boards/signals.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace boards {

class Board;

namespace source {

// --- Analog --------------------------------------------------------------------
struct Constant {
    double volts = 0.0;
    bool operator==(const Constant&) const = default;
};
// offset + amplitude * sin(2 pi frequency t + phase), phase in radians.
struct Sine {
    double amplitude = 0.0;
    double frequency = 0.0;
    double offset = 0.0;
    double phase = 0.0;
    bool operator==(const Sine&) const = default;
};
// start + slope * t (volts, volts per second from boot).
struct Ramp {
    double start = 0.0;
    double slope = 0.0;
    bool operator==(const Ramp&) const = default;
};
// `high` for the first half of each period from t = 0, then `low`.
struct Square {
    double low = 0.0;
    double high = 0.0;
    double frequency = 0.0;
    bool operator==(const Square&) const = default;
};
// Gaussian noise, deterministic in (seed, t).
struct Noise {
    double sigma = 0.0;
    double mean = 0.0;
    uint64_t seed = 0;
    bool operator==(const Noise&) const = default;
};
// Another board's analog output: gain * lagged(volts) + offset, the lag a
// first-order one with time constant `lag` seconds (0: a wire).
struct Output {
    unsigned slot = 0;
    unsigned channel = 0;
    double gain = 1.0;
    double offset = 0.0;
    double lag = 0.0;
    bool operator==(const Output&) const = default;
};

// --- Logic ---------------------------------------------------------------------
struct Level {
    bool on = false;
    bool operator==(const Level&) const = default;
};
// A square wave: high for the first half of each period from t = 0.
struct Clock {
    double frequency = 0.0;
    bool operator==(const Clock&) const = default;
};
// Low at boot, toggling at each instant (seconds, strictly increasing).
struct Edges {
    std::vector<double> at;
    bool operator==(const Edges&) const = default;
};
// Another board's pulse output.
struct Pulses {
    unsigned slot = 0;
    unsigned channel = 0;
    bool operator==(const Pulses&) const = default;
};

}  // namespace source

using AnalogSource =
    std::variant<source::Constant, source::Sine, source::Ramp, source::Square, source::Noise,
                 source::Output>;
using LogicSource = std::variant<source::Level, source::Clock, source::Edges, source::Pulses>;

// Every input of one board, as a rack file gives them.
struct SignalSpecs {
    std::map<unsigned, AnalogSource> analog;
    std::map<std::pair<LogicInput, unsigned>, LogicSource> logic;
    std::map<unsigned, EncoderMotion> encoders;

    bool Empty() const { return analog.empty() && logic.empty() && encoders.empty(); }
    bool operator==(const SignalSpecs&) const = default;
};

// The boards of a machine by slot, for sources that name another board.
// Filled once every board is built; a slot without a board answers null.
class BoardDirectory {
public:
    void Set(unsigned slot, const Board* board);
    const Board* At(unsigned slot) const;

private:
    mutable std::mutex m_mutex;
    std::map<unsigned, const Board*> m_boards;
};

// Highest frequency a periodic source may have: its half period must be at
// least one nanosecond.
constexpr double kMaxSourceFrequency = 1e8;
constexpr double kMinSourceFrequency = 1e-6;

// Null `boards`: sources naming another board read as unconnected (0 V;
// low with no edges).
std::shared_ptr<const AnalogSignal> MakeAnalogSource(
    const AnalogSource& spec, std::shared_ptr<const BoardDirectory> boards = nullptr);
std::shared_ptr<const LogicSignal> MakeLogicSource(
    const LogicSource& spec, std::shared_ptr<const BoardDirectory> boards = nullptr);
// A constant level (shared objects; cheap).
std::shared_ptr<const LogicSignal> ConstantLevel(bool on);

// Puts every source of `specs` on the board's inputs.
void InstallSignals(BoardSignals& signals, const SignalSpecs& specs,
                    std::shared_ptr<const BoardDirectory> boards = nullptr);

// How many inputs and outputs of each kind a model has, for checking what a
// rack file connects. Digital lines are not here: they depend on modules and
// generation, and the DigitalIo part knows them.
struct SignalChannels {
    unsigned analogInputs = 0;
    unsigned analogOutputs = 0;
    unsigned counters = 0;       // counter clock inputs
    unsigned frequency = 0;      // frequency-counter inputs
    unsigned gates = 0;          // counter gate inputs
    unsigned encoders = 0;
    unsigned pulseOutputs = 0;
    bool externalClock = false;  // the converter's external conversion clock
};
SignalChannels SignalChannelsOf(uint16_t model);

}  // namespace boards
