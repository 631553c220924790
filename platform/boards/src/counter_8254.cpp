// The 8254-type counter chip. Each counter keeps only what the host
// programmed and when; counts and outputs are computed from the clock and
// gate signals when asked (see the header for the modes).
#include "boards/counter_8254.h"

#include "boards/clock_signal.h"

#include <limits>

namespace boards {

namespace {

// Turns register writes into per-counter state and answers reads and output queries from it by
// arithmetic, with no ticking. A query copies the state, pairs it with the counter's clock and
// gate signals, and lets CounterMath count the clock edges since the load or the last gate
// restart. OutputSignal offers the result as a logic signal, so a cascaded counter can take its
// predecessor's output as its clock and its queries recurse into that counter. A control word
// stops a counter until a count is written, and change listeners run after the state lock is
// released.
constexpr unsigned kSelectShift = 6;
constexpr uint8_t kReadBackSelect = 3;
constexpr unsigned kAccessShift = 4;
constexpr uint8_t kAccessMask = 0x3;
constexpr uint8_t kAccessLatch = 0;
constexpr uint8_t kAccessLow = 1;
constexpr uint8_t kAccessHigh = 2;
constexpr unsigned kModeShift = 1;
constexpr uint8_t kModeMask = 0x7;
constexpr uint8_t kBcdBit = 0x1;
constexpr uint8_t kByteMask = 0xFF;

constexpr uint64_t kBinaryModulus = 65536;
constexpr uint64_t kBcdModulus = 10000;
// Epoch walks stop after this many gate edges (a gate toggling faster than
// anything a host could read): the answer is then "no further edge".
constexpr unsigned kMaxEpochs = 1u << 20;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Each hex digit is one decimal digit: 0x1234 gives 1234. Digits above 9 are not rejected, so 0x1A
// gives 10 + 10 = 20.
uint32_t FromBcd(uint32_t v) {
    return (v & 0xF) + 10 * ((v >> 4) & 0xF) + 100 * ((v >> 8) & 0xF) + 1000 * ((v >> 12) & 0xF);
}
// Keeps the last four decimal digits, so 10000 becomes 0.
uint16_t ToBcd(uint32_t v) {
    return static_cast<uint16_t>((v % 10) | ((v / 10 % 10) << 4) | ((v / 100 % 10) << 8) | ((v / 1000 % 10) << 12));
}

const std::shared_ptr<const LogicSignal>& Crystal() {
    // Built on first use and then shared by all chips; initialising a local static is thread-safe.
    static const std::shared_ptr<const LogicSignal> crystal =
        std::make_shared<SquareClock>(Counter8254::kCrystalPeriodNs);
    return crystal;
}

// One counter's programming together with the signals it sees; every
// answer about its count and output is worked out here.
class CounterMath {
public:
    // The state is held by reference, so it must outlive this object; the signals are shared and
    // kept alive.
    CounterMath(const Counter8254::State& s, std::shared_ptr<const LogicSignal> clock,
                std::shared_ptr<const LogicSignal> gate)
        : m_s(s), m_clock(std::move(clock)), m_gate(std::move(gate)) {
        m_modulus = s.bcd ? kBcdModulus : kBinaryModulus;
        const uint32_t n = s.bcd ? FromBcd(s.count) : s.count;
        // A programmed count of 0 stands for the full range: 65536 in binary, 10000 in BCD.
        m_n = n == 0 ? m_modulus : n;
        // Rounded up, so an odd count keeps mode 3 high one clock longer than low: 5 gives 3 high
        // and 2 low.
        m_half = (m_n + 1) / 2;
    }

    // Modes 1 and 5 wait for a trigger; modes 1, 2, 3 and 5 start over at
    // each rising gate edge; modes 0, 2, 3 and 4 stop while the gate is low.
    bool Triggered() const { return m_s.mode == 1 || m_s.mode == 5; }
    // With no gate signal there is nothing to restart on, and a triggered mode then waits for
    // ever.
    bool Restarts() const { return m_gate && m_s.mode != 0 && m_s.mode != 4; }
    // Null means counting is not held back. Modes 1 and 5 use the gate as a trigger, so a gate
    // falling after it does not pause them.
    const LogicSignal* PauseGate() const { return Triggered() ? nullptr : m_gate.get(); }

    // The start of the counting epoch that holds tNs, or nullopt before a
    // trigger.
    std::optional<uint64_t> EpochStart(uint64_t tNs) const {
        if (!Restarts()) {
            if (Triggered()) return std::nullopt;
            return m_s.loadNs;
        }
        if (tNs <= m_s.loadNs) return Triggered() ? std::nullopt : std::optional<uint64_t>(m_s.loadNs);
        // Looks at gate edges in (loadNs, tNs]; the last of them starts the current epoch. A gate
        // edge at the very instant of the load does not restart or trigger.
        const uint64_t rises = m_gate->RisingEdges(m_s.loadNs + 1, tNs + 1);
        if (rises == 0) return Triggered() ? std::nullopt : std::optional<uint64_t>(m_s.loadNs);
        return m_gate->NthRisingEdge(m_s.loadNs + 1, rises);
    }
    // Finds the first restart strictly after afterNs, so passing an epoch's own start moves on to
    // the following one.
    std::optional<uint64_t> NextEpoch(uint64_t afterNs) const {
        if (!Restarts()) return std::nullopt;
        return m_gate->NthRisingEdge(afterNs + 1, 1);
    }
    // Counting edges in (start, t].
    uint64_t K(uint64_t startNs, uint64_t tNs) const { return GatedEdges(m_clock.get(), PauseGate(), startNs, tNs); }
    std::optional<uint64_t> EdgeTime(uint64_t startNs, uint64_t k) const {
        return NthGatedEdge(m_clock.get(), PauseGate(), startNs, k);
    }

    // The first counting edge after a start loads the count and later ones step it down, which is
    // why the formulas use k - 1. Before that edge the programmed value is returned as written,
    // already in BCD if that is selected.
    uint16_t Count(uint64_t tNs) const {
        // A new control word holds the count read at that moment until a count is loaded.
        if (!m_s.loaded) return m_s.frozen;
        const auto start = EpochStart(tNs);
        if (!start) return static_cast<uint16_t>(m_s.count);
        const uint64_t k = K(*start, tNs);
        if (k == 0) return static_cast<uint16_t>(m_s.count);
        uint64_t v = 0;
        switch (m_s.mode) {
            case 2:
                // Counts down to 1 and reloads: with a count of 4, k = 1 to 5 gives 4, 3, 2, 1, 4.
                v = m_n - (k - 1) % m_n;
                break;
            case 3: {
                const uint64_t p = (k - 1) % m_n;
                // Steps by two, once through for each output half. A count of 4 gives 4, 2, 4, 2;
                // a count of 5 gives 5, 3, 1 while high and then 4, 2 while low.
                if (m_n % 2 == 0) {
                    v = m_n - 2 * (p % (m_n / 2));
                } else {
                    v = p < m_half ? m_n - 2 * p : m_n - 1 - 2 * (p - m_half);
                }
                break;
            }
            default:
                // Runs past zero and wraps. With a binary count of 3, k = 4 gives 0 and k = 5
                // gives 65535; adding the modulus keeps the unsigned subtraction from
                // underflowing.
                v = (m_n + m_modulus - (k - 1) % m_modulus) % m_modulus;
                break;
        }
        // A full-range value does not fit in 16 bits or four digits and reads as 0.
        v %= m_modulus;
        return m_s.bcd ? ToBcd(static_cast<uint32_t>(v)) : static_cast<uint16_t>(v);
    }

    // Output level after k counting edges of one epoch. RisesUpTo, RiseIndex and NextTransition
    // describe the same waveform, so a change to one mode here must be made in all of them.
    bool LevelIn(uint64_t k) const {
        switch (m_s.mode) {
            case 0:
                // Low until the count reaches zero: a count of 3 goes high at k = 4 and stays
                // there.
                return k >= m_n + 1;
            case 1:
                return k == 0 || k >= m_n + 1;
            case 2:
                // Low for one clock in each cycle, when the count stands at 1: a count of 4 is low
                // at k = 4, 8 and so on. The k >= m_n test keeps k = 0 high. A count of 1 drops at
                // the first edge and stays low.
                return m_n == 1 ? k == 0 : !(k >= m_n && k % m_n == 0);
            case 3:
                return k == 0 || (k - 1) % m_n < m_half;
            default:
                // Modes 4 and 5 give a single low clock when the count reaches zero.
                return k != m_n + 1;
        }
    }
    bool Level(uint64_t tNs) const {
        if (!m_s.programmed) return false;
        // Between the control word and the count, mode 0 holds its output low and the other modes
        // hold it high.
        if (!m_s.loaded) return m_s.mode != 0;
        const auto start = EpochStart(tNs);
        // Modes 1 and 5 idle high until their trigger.
        if (!start) return true;
        return LevelIn(K(*start, tNs));
    }

    // Rising output edges at counting indices 1..k of one epoch.
    uint64_t RisesUpTo(uint64_t k) const {
        switch (m_s.mode) {
            case 0:
            case 1:
                return k >= m_n + 1 ? 1 : 0;
            case 2:
            case 3:
                // One rise at the start of each cycle after the first: a count of 4 rises at k = 5
                // and 9, so k = 9 gives 8 / 4 = 2. A count of 1 never rises again, so it is
                // excluded.
                return (k >= 1 && m_n > 1) ? (k - 1) / m_n : 0;
            default:
                return k >= m_n + 2 ? 1 : 0;
        }
    }
    // The counting index of the m-th rising edge of an epoch (m >= 1).
    std::optional<uint64_t> RiseIndex(uint64_t m) const {
        // The inverse of RisesUpTo: in modes 2 and 3 a count of 4 puts rise m = 2 at index 9.
        switch (m_s.mode) {
            case 0:
            case 1:
                return m == 1 ? std::optional<uint64_t>(m_n + 1) : std::nullopt;
            case 2:
            case 3:
                return m_n > 1 ? std::optional<uint64_t>(1 + m_n * m) : std::nullopt;
            default:
                return m == 1 ? std::optional<uint64_t>(m_n + 2) : std::nullopt;
        }
    }
    // The first counting index after k at which the level changes.
    std::optional<uint64_t> NextTransition(uint64_t k) const {
        switch (m_s.mode) {
            case 0:
                return k < m_n + 1 ? std::optional<uint64_t>(m_n + 1) : std::nullopt;
            case 1:
                if (k < 1) return 1;
                return k < m_n + 1 ? std::optional<uint64_t>(m_n + 1) : std::nullopt;
            case 2: {
                if (m_n == 1) return k < 1 ? std::optional<uint64_t>(1) : std::nullopt;
                if (k < m_n) return m_n;
                const uint64_t r = k % m_n;
                // With a count of 4, k = 4 is the low clock and ends at 5; k = 5 has r = 1 and
                // leads to the next low clock at 8.
                return r == 0 ? k + 1 : k + (m_n - r);
            }
            case 3: {
                if (m_n == 1) return std::nullopt;
                if (k == 0) return 1 + m_half;
                const uint64_t p = (k - 1) % m_n;
                const uint64_t base = k - p;
                // base is the first index of the current cycle. With a count of 5, k = 2 gives
                // base 1 and a fall at 4; k = 4 also gives base 1 and a rise at 6.
                return p < m_half ? base + m_half : base + m_n;
            }
            default:
                if (k < m_n + 1) return m_n + 1;
                return k < m_n + 2 ? std::optional<uint64_t>(m_n + 2) : std::nullopt;
        }
    }

    // Rising output edges at instants <= tNs since the count was loaded.
    uint64_t RisesThrough(uint64_t tNs) const {
        if (!m_s.loaded || tNs <= m_s.loadNs) return 0;
        if (!Restarts()) return Triggered() ? 0 : RisesUpTo(K(m_s.loadNs, tNs));
        uint64_t total = 0;
        uint64_t epoch = m_s.loadNs;
        // Triggered modes produce nothing between the load and the first gate edge, so that first
        // stretch is walked but not counted.
        bool counting = !Triggered();
        for (unsigned i = 0; i < kMaxEpochs; ++i) {
            const auto next = NextEpoch(epoch);
            const uint64_t end = (next && *next <= tNs) ? *next : tNs;
            // K leaves out the start of its interval and includes the end, so a clock edge at the
            // instant of a restart counts in the epoch that is ending and not in both.
            if (counting) total += RisesUpTo(K(epoch, end));
            if (end == tNs) break;
            epoch = end;
            counting = true;
        }
        return total;
    }

    // The instant of the target-th rising edge since the load (target >= 1).
    std::optional<uint64_t> NthRiseSinceLoad(uint64_t target) const {
        // Walks epochs from the load, taking the rises of each finished one off target, until the
        // epoch holding the wanted rise is found.
        if (!m_s.loaded) return std::nullopt;
        uint64_t epoch = m_s.loadNs;
        bool counting = !Triggered();
        for (unsigned i = 0; i < kMaxEpochs; ++i) {
            const auto next = NextEpoch(epoch);
            if (counting) {
                // The last epoch has no end, so it is treated as able to hold any number of rises;
                // RiseIndex and EdgeTime then decide whether the wanted one exists.
                const uint64_t here = next ? RisesUpTo(K(epoch, *next)) : kNever;
                if (here >= target) {
                    const auto index = RiseIndex(target);
                    if (!index) return std::nullopt;
                    const auto at = EdgeTime(epoch, *index);
                    if (at && (!next || *at <= *next)) return at;
                    if (!next) return std::nullopt;
                } else {
                    target -= here;
                }
            }
            if (!next) return std::nullopt;
            epoch = *next;
            counting = true;
        }
        return std::nullopt;
    }

    std::optional<uint64_t> NextChange(uint64_t tNs) const {
        if (!m_s.loaded) return std::nullopt;
        uint64_t at = tNs;
        for (unsigned i = 0; i < kMaxEpochs; ++i) {
            // The search starts one instant earlier so that a change exactly at tNs is found; time
            // 0 is guarded against underflow.
            const uint64_t before = at == 0 ? 0 : at - 1;
            const auto start = EpochStart(before);
            std::optional<uint64_t> candidate;
            if (start) {
                const uint64_t k = before < *start ? 0 : K(*start, before);
                if (const auto index = NextTransition(k)) candidate = EdgeTime(*start, *index);
            }
            const auto next = NextEpoch(before);
            // A gate restart at or before the predicted change cuts the epoch short, so that
            // prediction no longer holds.
            if (next && (!candidate || *next <= *candidate)) {
                // A restart changes the output only if the levels on both sides differ, for
                // example when it ends mode 2's low clock early. Otherwise the search resumes
                // inside the new epoch.
                if (*next >= at && Level(*next) != Level(*next - 1)) return *next;
                at = *next + 1;
                continue;
            }
            return candidate;
        }
        return std::nullopt;
    }

private:
    const Counter8254::State& m_s;
    std::shared_ptr<const LogicSignal> m_clock;
    std::shared_ptr<const LogicSignal> m_gate;
    uint64_t m_modulus;
    uint64_t m_n;
    uint64_t m_half;
};

}  // namespace

// ---- The published output of one counter ----------------------------------------

class Counter8254::OutputSignal final : public LogicSignal {
public:
    OutputSignal(const Counter8254& chip, unsigned counter) : m_chip(chip), m_counter(counter) {}

    // Owns the copied state and the signals for the length of one query, because CounterMath keeps
    // only a reference to the state.
    struct Bound {
        State state;
        std::shared_ptr<const LogicSignal> clock;
        std::shared_ptr<const LogicSignal> gate;
    };
    Bound Bind() const {
        Bound b{m_chip.Snapshot(m_counter), m_chip.ClockOf(m_counter), m_chip.GateOf(m_counter)};
        return b;
    }

    bool LevelAt(uint64_t tNs) const override {
        const Bound b = Bind();
        return CounterMath(b.state, b.clock, b.gate).Level(tNs);
    }
    uint64_t RisingEdges(uint64_t t0Ns, uint64_t t1Ns) const override {
        if (t1Ns <= t0Ns) return 0;
        const Bound b = Bind();
        const CounterMath math(b.state, b.clock, b.gate);
        // RisesThrough includes its end instant, so taking one off both bounds gives the interval
        // from t0Ns up to but not including t1Ns.
        const uint64_t before = t0Ns == 0 ? 0 : math.RisesThrough(t0Ns - 1);
        return math.RisesThrough(t1Ns - 1) - before;
    }
    std::optional<uint64_t> NthRisingEdge(uint64_t fromNs, uint64_t n) const override {
        if (n == 0) return std::nullopt;
        const Bound b = Bind();
        const CounterMath math(b.state, b.clock, b.gate);
        // Turns a search from fromNs into one from the load: with 3 rises before fromNs, the
        // second from there is number 5.
        const uint64_t before = fromNs == 0 ? 0 : math.RisesThrough(fromNs - 1);
        return math.NthRiseSinceLoad(before + n);
    }
    std::optional<uint64_t> NextChange(uint64_t tNs) const override {
        const Bound b = Bind();
        return CounterMath(b.state, b.clock, b.gate).NextChange(tNs);
    }

    uint16_t Count(uint64_t tNs) const {
        const Bound b = Bind();
        return CounterMath(b.state, b.clock, b.gate).Count(tNs);
    }

private:
    const Counter8254& m_chip;
    unsigned m_counter;
};

// ---- Wiring ----------------------------------------------------------------------------

Counter8254::Wiring Counter8254::BoardInputs(unsigned firstCounter) {
    Wiring w;
    // Counter j then uses board inputs firstCounter + j for both its clock and its gate.
    w.firstInput = firstCounter;
    return w;
}

Counter8254::Wiring Counter8254::RkPacerCascade() {
    Wiring w;
    // Counter 0 counts a gated board input, counter 1 divides the crystal, and counter 2 counts
    // the output of counter 1.
    w.clock = {Clock::Input, Clock::Crystal, Clock::Cascade};
    w.gated = {true, false, false};
    return w;
}

std::shared_ptr<const LogicSignal> Counter8254::ClockOf(unsigned counter) const {
    switch (m_wiring.clock[counter]) {
        case Clock::Crystal:
            return Crystal();
        case Clock::Cascade:
            // The chip keeps ownership of the output. Counter 0 has no predecessor and gets a null
            // clock, which yields no counting edges.
            return counter == 0 ? nullptr : Unowned(m_outputs[counter - 1].get());
        case Clock::Input:
        default:
            return m_board.Signals().Logic(LogicInput::Counter, m_wiring.firstInput + counter);
    }
}

std::shared_ptr<const LogicSignal> Counter8254::GateOf(unsigned counter) const {
    // Null means ungated. A gated counter whose board input is not connected gets null as well and
    // counts freely.
    if (!m_wiring.gated[counter]) return nullptr;
    return m_board.Signals().Logic(LogicInput::Gate, m_wiring.firstInput + counter);
}

// ---- The chip ----------------------------------------------------------------------------

Counter8254::Counter8254(Board& board, unsigned window, uint32_t base, Wiring wiring)
    : m_board(board), m_wiring(wiring) {
    for (unsigned j = 0; j < kCounters; ++j) {
        m_outputs[j] = std::make_unique<OutputSignal>(*this, j);
        const uint32_t data = base + kCounterStride * j;
        // The handlers hold a raw this, so the chip must stay alive while the board can call them.
        m_board.OnWrite(window, data, [this, j](const RegCycle& c) {
            WriteData(j, static_cast<uint8_t>(c.value & kByteMask));
        });
        m_board.OnRead(window, data, [this, j](const RegCycle&) { return uint32_t{ReadData(j)}; });
    }
    m_board.OnWrite(window, base + kControl,
                    [this](const RegCycle& c) { WriteControl(static_cast<uint8_t>(c.value & kByteMask)); });
}

// Defined here, where OutputSignal is a complete type, because destroying the unique_ptr members
// needs it.
Counter8254::~Counter8254() = default;

const LogicSignal& Counter8254::Output(unsigned counter) const { return *m_outputs.at(counter); }

uint16_t Counter8254::CountAt(unsigned counter, uint64_t tNs) const { return m_outputs.at(counter)->Count(tNs); }

std::optional<uint8_t> Counter8254::ControlWord(unsigned counter) const {
    const State s = Snapshot(counter);
    // A count written without any control word also sets programmed; the word returned is then the
    // field's initial value.
    if (!s.programmed) return std::nullopt;
    return s.word;
}

void Counter8254::AddChangeListener(std::function<void()> listener) {
    auto guard = m_board.Lock();
    m_listeners.push_back(std::move(listener));
}

Counter8254::State Counter8254::Snapshot(unsigned counter) const {
    std::lock_guard lock(m_mutex);
    return m_state.at(counter);
}

void Counter8254::Changed() {
    // Both writers call this after releasing m_mutex, so a listener can query counts and outputs,
    // which lock it again.
    for (const auto& listener : m_listeners) listener();
}

void Counter8254::WriteControl(uint8_t word) {
    const unsigned counter = word >> kSelectShift;
    // The one select value that is not a counter index; leaving here keeps the index below at 0 to
    // 2.
    if (counter == kReadBackSelect) return;
    const uint64_t now = m_board.Clock().NowNs();
    // Must come before the lock below, because CountAt takes m_mutex itself, and before the mode
    // changes, because the value is what the old programming shows.
    const uint16_t current = CountAt(counter, now);
    const uint8_t access = (word >> kAccessShift) & kAccessMask;
    {
        std::lock_guard lock(m_mutex);
        State& s = m_state[counter];
        // A latch command captures the count and leaves the programming and the running count
        // alone, so listeners are not called.
        if (access == kAccessLatch) {
            // A second latch before the first is read changes nothing.
            if (!s.latched) {
                s.latched = true;
                s.latch = current;
                s.readHigh = false;
            }
            return;
        }
        uint8_t mode = (word >> kModeShift) & kModeMask;
        if (mode >= 6) mode -= 4;  // 6 and 7 are modes 2 and 3
        s.programmed = true;
        // Drops the counter-select bits. For example 0x74 selects counter 1 with access 3 and mode
        // 2, and is stored as 0x34.
        s.word = static_cast<uint8_t>(word & ~(kReadBackSelect << kSelectShift));
        s.loaded = false;
        s.rwMode = access;
        s.mode = mode;
        s.bcd = (word & kBcdBit) != 0;
        s.frozen = current;
        s.writeHigh = false;
        s.readHigh = false;
        s.latched = false;
    }
    Changed();
}

void Counter8254::WriteData(unsigned counter, uint8_t value) {
    const uint64_t now = m_board.Clock().NowNs();
    {
        std::lock_guard lock(m_mutex);
        State& s = m_state[counter];
        switch (s.rwMode) {
            case kAccessLow:
                s.count = value;
                break;
            case kAccessHigh:
                // Only the high byte is sent in this mode; the low byte becomes zero.
                s.count = uint32_t{value} << 8;
                break;
            default:
                // The first of two bytes is only held, and the old count stays in force. Writing
                // 0xE8 and then 0x03 loads 0x03E8, which is 1000 in binary.
                if (!s.writeHigh) {
                    s.lowByte = value;
                    s.writeHigh = true;
                    return;
                }
                s.count = s.lowByte | (uint32_t{value} << 8);
                s.writeHigh = false;
                break;
        }
        s.programmed = true;
        s.loaded = true;
        // Counting starts afresh from this instant, in every mode, even if a count was already
        // running.
        s.loadNs = now;
    }
    Changed();
}

uint8_t Counter8254::ReadData(unsigned counter) {
    const State before = Snapshot(counter);
    // Worked out before the lock because CountAt takes m_mutex. A latched value takes precedence
    // over the live count.
    const uint16_t value = before.latched ? before.latch : CountAt(counter, m_board.Clock().NowNs());
    std::lock_guard lock(m_mutex);
    State& s = m_state[counter];
    bool high = false;
    switch (s.rwMode) {
        case kAccessLow:
            s.latched = false;
            break;
        case kAccessHigh:
            high = true;
            s.latched = false;
            break;
        default:
            high = s.readHigh;
            s.readHigh = !s.readHigh;
            // The latch is kept until its high byte has been read, so both bytes come from the
            // same moment. Without a latch the two reads sample the count separately.
            if (high) s.latched = false;
            break;
    }
    return static_cast<uint8_t>(high ? value >> 8 : value & kByteMask);
}

}  // namespace boards
