// The ten-counter board 0xB502, counted lazily from its clock and gate
// signals.
#include "boards/multi_counter.h"

#include "boards/clock_signal.h"

namespace boards {

namespace {

// Works out every count on demand instead of ticking: each counter stores a base count, an old
// count and the time they were valid, and CountsAt adds the clock edges since then. Register reads
// go through NowCount and OldCount to CountsAt. A write that changes a counter's mode or clock
// makes Reconfigure fold the counts so far into the bases and restart from the present moment. A
// clear zeroes the bases and moves the reference time, leaving the settings alone.
constexpr unsigned kNowWindow = 2;
constexpr unsigned kOldWindow = 1;
constexpr uint32_t kCountStride = 0x04;
constexpr unsigned kControlWindow = 4;
constexpr uint32_t kGates = 0x04;
constexpr uint32_t kModeA = 0x08;
constexpr uint32_t kClear = 0x0C;
constexpr uint32_t kClockEnable = 0x10;
constexpr uint32_t kClockCode = 0x14;
constexpr unsigned kClockCodeWords = 3;
constexpr unsigned kModeBWindow = 3;
constexpr uint32_t kModeB = 0x00;
constexpr unsigned kCodesPerWord = 4;
constexpr uint32_t kCodeMask = 0xF;
constexpr unsigned kCodes = 16;
constexpr uint32_t kMask24 = 0xFFFFFF;

// Bits outside the cycle's mask keep their previous value: previous 0x300, value 0x01 and mask
// 0xFF give 0x301.
uint32_t Merged(const RegCycle& c) { return (c.previous & ~c.mask) | (c.value & c.mask); }

// The clocks are built once, on first use, and shared by all counters. Each code doubles the
// period of the one before, so code 3 runs at eight times the base period. The code must be below
// kCodes; kCodeMask ensures that for codes taken from the registers.
const std::shared_ptr<const LogicSignal>& InternalClock(unsigned code) {
    static const auto clocks = [] {
        std::array<std::shared_ptr<const LogicSignal>, kCodes> all;
        for (unsigned k = 0; k < kCodes; ++k)
            all[k] = std::make_shared<SquareClock>(MultiCounter::kBaseClockPeriodNs << k);
        return all;
    }();
    return clocks[code];
}

}  // namespace

MultiCounter::MultiCounter(Board& board) : m_board(board) {
    for (unsigned ch = 0; ch < kCounters; ++ch) {
        m_board.OnRead(kNowWindow, kCountStride * ch,
                       [this, ch](const RegCycle&) { return NowCount(ch, m_board.Clock().NowNs()); });
        m_board.OnRead(kOldWindow, kCountStride * ch,
                       [this, ch](const RegCycle&) { return OldCount(ch, m_board.Clock().NowNs()); });
    }
    m_board.OnRead(kControlWindow, kGates, [this](const RegCycle&) {
        const uint64_t now = m_board.Clock().NowNs();
        uint32_t bits = 0;
        for (unsigned ch = 0; ch < kCounters; ++ch)
            if (m_board.Signals().LogicLevel(LogicInput::Gate, ch, now)) bits |= 1u << ch;
        return bits;
    });
    auto reconfigure = [this](const RegCycle&) { Reconfigure(); };
    m_board.OnWrite(kControlWindow, kModeA, reconfigure);
    m_board.OnWrite(kModeBWindow, kModeB, reconfigure);
    m_board.OnWrite(kControlWindow, kClockEnable, reconfigure);
    for (unsigned w = 0; w < kClockCodeWords; ++w) m_board.OnWrite(kControlWindow, kClockCode + 4 * w, reconfigure);
    m_board.OnWrite(kControlWindow, kClear, [this](const RegCycle& c) {
        const uint32_t mask = Merged(c);
        const uint64_t now = m_board.Clock().NowNs();
        for (unsigned ch = 0; ch < kCounters; ++ch) {
            if ((mask >> ch & 1u) == 0) continue;
            m_c[ch].base = 0;
            m_c[ch].oldBase = 0;
            m_c[ch].refNs = now;
        }
    });
}

// Called after the board latched the written register: every counter whose
// setting changed keeps its counts and carries on under the new one.
void MultiCounter::Reconfigure() {
    const uint64_t now = m_board.Clock().NowNs();
    for (unsigned ch = 0; ch < kCounters; ++ch) {
        const Setting next = SettingFromRegisters(ch);
        Counter& c = m_c[ch];
        // A write to a shared register reaches all counters, but only those whose own bits changed
        // are folded.
        if (next == Setting{c.mode, c.internal, c.code}) continue;
        // This has to come before the new mode and clock are stored, because CountsAt reads them
        // from the counter and must count the elapsed time under the old ones.
        const Counts counts = CountsAt(ch, now);
        c.base = counts.now;
        c.oldBase = counts.old;
        c.refNs = now;
        c.mode = next.mode;
        c.internal = next.internal;
        c.code = next.code;
    }
}

MultiCounter::Setting MultiCounter::SettingFromRegisters(unsigned counter) const {
    const bool a = (m_board.Latch(kControlWindow, kModeA) >> counter & 1u) != 0;
    const bool b = (m_board.Latch(kModeBWindow, kModeB) >> counter & 1u) != 0;
    Setting s;
    s.mode = (a && b) ? 0 : (!a && b) ? 1 : 2;
    s.internal = (m_board.Latch(kControlWindow, kClockEnable) >> counter & 1u) != 0;
    // Four codes share a word: counter 6 uses the second word, bits 8 to 11.
    const uint32_t word = m_board.Latch(kControlWindow, kClockCode + 4 * (counter / kCodesPerWord));
    s.code = (word >> (4 * (counter % kCodesPerWord))) & kCodeMask;
    return s;
}

std::shared_ptr<const LogicSignal> MultiCounter::ClockOf(const Counter& c, unsigned counter) const {
    if (c.internal) return InternalClock(c.code);
    return m_board.Signals().Logic(LogicInput::Counter, counter);
}

MultiCounter::Counts MultiCounter::CountsAt(unsigned counter, uint64_t tNs) const {
    const Counter& c = m_c.at(counter);
    if (tNs < c.refNs) return {c.base, c.oldBase};
    const auto clock = ClockOf(c, counter);
    const auto gate = m_board.Signals().Logic(LogicInput::Gate, counter);
    // Counting edges in (a, b]: through the gate in mode 0.
    auto edges = [&](uint64_t a, uint64_t b) -> uint64_t {
        if (c.mode == 0) {
            if (!gate) return 0;  // an unconnected gate is low
            return GatedEdges(clock.get(), gate.get(), a, b);
        }
        return GatedEdges(clock.get(), nullptr, a, b);
    };
    // A rise exactly at refNs is already part of the stored counts, so the search starts 1 ns
    // later; the end is exclusive, so adding 1 includes tNs itself.
    const uint64_t rises = gate ? gate->RisingEdges(c.refNs + 1, tNs + 1) : 0;
    Counts out{};
    if (rises == 0) {
        out = {static_cast<uint32_t>(c.base + edges(c.refNs, tNs)), c.oldBase};
    } else {
        const uint64_t last = *gate->NthRisingEdge(c.refNs + 1, rises);
        // Mode 1 restarts the count at each gate rise and moves the finished count to old. With
        // base 100, 7 edges before the first rise, 20 up to the second and 5 after it, old is 20
        // and now is 5. Had only the first rise happened, old would be 107, since the base belongs
        // to the interval it ends.
        if (c.mode == 1) {
            uint64_t old = 0;
            if (rises >= 2) {
                old = edges(*gate->NthRisingEdge(c.refNs + 1, rises - 1), last);
            } else {
                old = c.base + edges(c.refNs, last);
            }
            out = {static_cast<uint32_t>(edges(last, tNs)), static_cast<uint32_t>(old)};
        } else {
            // The other modes run on through gate rises and old is a snapshot at the last one:
            // base 100, 7 edges before that rise and 5 after give now 112 and old 107.
            out = {static_cast<uint32_t>(c.base + edges(c.refNs, tNs)),
                   static_cast<uint32_t>(c.base + edges(c.refNs, last))};
        }
    }
    out.now &= kMask24;
    out.old &= kMask24;
    return out;
}

uint32_t MultiCounter::NowCount(unsigned counter, uint64_t tNs) const { return CountsAt(counter, tNs).now; }
uint32_t MultiCounter::OldCount(unsigned counter, uint64_t tNs) const { return CountsAt(counter, tNs).old; }

}  // namespace boards
