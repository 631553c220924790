// The physical side of a board: the signals on its inputs and what its
// outputs drive.
//
// Board models never invent their inputs and never echo what the driver
// wrote: a converter samples AnalogIn(channel, t) at the instant of its
// conversion, a counter counts the rising edges of its clock input between
// two instants, a digital input reads the level of its line now. The rig
// sets the inputs up from the rack file (constants, sine, ramp, square,
// noise, timed edges, pulse trains, encoder motion, or another board's
// output wired through a first-order lag); the machine's control interface
// may replace an input at run time.
//
// Outputs go the other way: a part that drives an analog output channel or
// a pulse output registers an object that answers "what is this output at
// time t", so that wiring and the control interface can read it without
// knowing the part.
//
// Everything here is answered from virtual time alone, lazily: no source
// schedules an event per sample or per edge. Queries may come from any
// thread; the objects are immutable once published or synchronise inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace boards {

// A voltage over virtual time.
class AnalogSignal {
public:
    virtual ~AnalogSignal() = default;
    virtual double VoltsAt(uint64_t tNs) const = 0;
};

// A two-level signal over virtual time: digital input lines, counter and
// frequency inputs, gates, external clocks and pulse outputs. Levels are as
// an application reads them (true = on), whatever a board's polarity.
class LogicSignal {
public:
    virtual ~LogicSignal() = default;
    virtual bool LevelAt(uint64_t tNs) const = 0;
    // Rising edges at instants t with t0Ns <= t < t1Ns.
    virtual uint64_t RisingEdges(uint64_t t0Ns, uint64_t t1Ns) const = 0;
    // The instant of the n-th rising edge at or after fromNs (n >= 1), if
    // the signal has that many.
    virtual std::optional<uint64_t> NthRisingEdge(uint64_t fromNs, uint64_t n) const = 0;
    // The first change of level (either way) at or after tNs, if any.
    virtual std::optional<uint64_t> NextChange(uint64_t tNs) const = 0;
};

// What one analog output channel drives: volts that hold between change
// instants (a converter's output is piecewise constant).
class AnalogOutputLine : public AnalogSignal {
public:
    // Calls fn(t, volts) for every change with t0Ns < t <= t1Ns, in time
    // order. Lines keep a bounded history; changes older than it are gone.
    virtual void ForEachChange(uint64_t t0Ns, uint64_t t1Ns,
                               const std::function<void(uint64_t, double)>& fn) const = 0;
};

// Kinds of two-level inputs a board may have, each numbered from 0.
enum class LogicInput : uint8_t {
    Digital,        // digital input lines, as applications number them
    Counter,        // counter clock inputs
    Frequency,      // frequency-counter inputs
    Gate,           // counter gate inputs
    ExternalClock,  // the converter's external conversion clock (channel 0)
};

// Motion of one encoder channel: a steady rate in counts per second
// (signed), an index pulse every `indexEvery` counts (0: none), starting at
// count `start` at boot.
struct EncoderMotion {
    double rate = 0.0;
    uint32_t indexEvery = 0;
    int64_t start = 0;

    bool operator==(const EncoderMotion&) const = default;
};

class BoardSignals {
public:
    using Listener = std::function<void()>;

    // --- Inputs ---------------------------------------------------------------
    // Null removes the input (analog: 0 V; logic: low, no edges).
    void SetAnalogInput(unsigned channel, std::shared_ptr<const AnalogSignal> signal);
    void SetLogicInput(LogicInput kind, unsigned channel, std::shared_ptr<const LogicSignal> signal);
    void SetEncoder(unsigned channel, std::optional<EncoderMotion> motion);
    // Removes every input of one kind.
    void ClearLogicInputs(LogicInput kind);

    // What models ask. Unconnected analog inputs read 0 V; unconnected logic
    // inputs are low and have no edges.
    double AnalogIn(unsigned channel, uint64_t tNs) const;
    // The signal on an analog input (null: unconnected, 0 V), for a model
    // that samples one input many times in a row.
    std::shared_ptr<const AnalogSignal> AnalogInput(unsigned channel) const;
    std::shared_ptr<const LogicSignal> Logic(LogicInput kind, unsigned channel) const;
    bool LogicLevel(LogicInput kind, unsigned channel, uint64_t tNs) const;
    // The levels of up to kMaxLevels inputs at one instant, bit i for
    // channels[i]: one look-up for a whole register's lines.
    static constexpr size_t kMaxLevels = 64;
    uint64_t LogicLevels(LogicInput kind, const unsigned* channels, size_t count, uint64_t tNs) const;
    uint64_t RisingEdges(LogicInput kind, unsigned channel, uint64_t t0Ns, uint64_t t1Ns) const;
    std::optional<EncoderMotion> Encoder(unsigned channel) const;
    bool HasAnalogInput(unsigned channel) const;

    // Called (without the signals' lock) after any input was replaced, so a
    // model whose interrupt state depends on an input can reschedule.
    void AddInputListener(Listener listener);

    // --- Outputs --------------------------------------------------------------
    // Parts publish their outputs once, at construction; the objects live as
    // long as the board.
    void SetAnalogOutput(unsigned channel, const AnalogOutputLine* line);
    const AnalogOutputLine* AnalogOutput(unsigned channel) const;
    void SetPulseOutput(unsigned channel, const LogicSignal* signal);
    const LogicSignal* PulseOutput(unsigned channel) const;
    // Digital output lines as the board drives them now (1 = on), or -1.
    void SetDigitalOutputReader(std::function<int(unsigned line)> reader);
    int DigitalOutput(unsigned line) const;

private:
    void NotifyInputChanged() const;

    mutable std::mutex m_mutex;
    mutable std::atomic<unsigned> m_logicReaders{0};
    std::map<unsigned, std::shared_ptr<const AnalogSignal>> m_analog;
    std::map<std::pair<LogicInput, unsigned>, std::shared_ptr<const LogicSignal>> m_logic;
    // LogicLevel, which every digital register read calls for each line,
    // reads a signal outside the lock without taking a reference (a count
    // in each signal is one more line to move between threads): a logic
    // signal replaced while such reads run is kept until none does. The
    // count of those reads sits next to the lock.
    std::vector<std::shared_ptr<const LogicSignal>> m_retiredLogic;
    // With m_mutex held: keeps `old` while readers may use it, and hands
    // back what may go (to be dropped after the lock is released).
    std::vector<std::shared_ptr<const LogicSignal>> RetireLogicLocked(std::shared_ptr<const LogicSignal> old);
    std::map<unsigned, EncoderMotion> m_encoders;
    std::vector<Listener> m_listeners;
    std::map<unsigned, const AnalogOutputLine*> m_analogOutputs;
    std::map<unsigned, const LogicSignal*> m_pulseOutputs;
    std::function<int(unsigned)> m_digitalOutputs;
};

}  // namespace boards
