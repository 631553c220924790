#include "boards/int_channels.h"

#include <boards/signals.h>

#include <limits>
#include <optional>

namespace boards {

namespace {
constexpr unsigned kLowBit = 1;
constexpr unsigned kHighBit = 2;
constexpr unsigned kChannelsPerCondReg = 8;
}  // namespace

IntChannels::IntChannels(Board& board)
    : m_board(board), m_timer(board, [this](uint64_t due) { OnChange(due); }) {
    auto update = [this](const RegCycle&) { Update(); };
    board.Declare(kWindow, kLatchClear, RegSpec::Trigger("input interrupt latch clear", [this](const RegCycle& c) {
                      if ((c.value & 1u) != 0) {
                          m_pending = false;
                          m_board.SetIrqRequest(kIrqDigitalInput, false);
                      }
                      // A level that is still met sets the pending flag again here, straight after
                      // the clear.
                      Update();
                  }, kWidth32));
    board.Declare(kWindow, kControl, RegSpec::Latch("input interrupt control/status", kWidth32));
    board.OnWrite(kWindow, kControl, update);
    board.Declare(kWindow, kEnable, RegSpec::Latch("interrupt channel enable", kWidth32));
    board.OnWrite(kWindow, kEnable, update);
    board.Declare(kWindow, kType, RegSpec::Latch("interrupt channel type", kWidth32));
    board.OnWrite(kWindow, kType, update);
    board.Declare(kWindow, kCondLow, RegSpec::Latch("interrupt conditions 0-7", kWidth32));
    board.OnWrite(kWindow, kCondLow, update);
    board.Declare(kWindow, kCondHigh, RegSpec::Latch("interrupt conditions 8-15", kWidth32));
    board.OnWrite(kWindow, kCondHigh, update);
    board.Signals().AddInputListener([this] {
        auto guard = m_board.Lock();
        Update();
    });
}

uint64_t IntChannels::Latched() const {
    auto guard = m_board.Lock();
    return m_latched;
}

bool IntChannels::Pending() const {
    auto guard = m_board.Lock();
    return m_pending;
}

bool IntChannels::Enabled(unsigned ch) const { return ((m_board.Latch(kWindow, kEnable) >> ch) & 1u) != 0; }

bool IntChannels::LevelType(unsigned ch) const { return ((m_board.Latch(kWindow, kType) >> ch) & 1u) != 0; }

// Two bits per channel, eight channels per register: channel 10 is in kCondHigh at bits 4 and 5.
unsigned IntChannels::Condition(unsigned ch) const {
    const uint32_t reg = m_board.Latch(kWindow, ch < kChannelsPerCondReg ? kCondLow : kCondHigh);
    return (reg >> (2 * (ch % kChannelsPerCondReg))) & 3u;
}

bool IntChannels::LevelAt(unsigned ch, uint64_t tNs) const {
    return m_board.Signals().LogicLevel(LogicInput::Digital, ch, tNs);
}

bool IntChannels::LevelMet(unsigned ch, uint64_t tNs) const {
    // Only code 3 asks for a high level; codes 0, 1 and 2 ask for low.
    const bool wantHigh = Condition(ch) == (kLowBit | kHighBit);
    return LevelAt(ch, tNs) == wantHigh;
}

void IntChannels::Latch() {
    // Events that arrive while one is pending are not counted again.
    if (!m_pending) ++m_latched;
    m_pending = true;
    if ((m_board.Latch(kWindow, kControl) & kControlEnabled) != 0) m_board.SetIrqRequest(kIrqDigitalInput, true);
}

void IntChannels::Update() {
    const uint64_t now = m_board.Clock().NowNs();
    const bool on = (m_board.Latch(kWindow, kControl) & kControlEnabled) != 0;
    m_board.SetIrqRequest(kIrqDigitalInput, on && m_pending);
    if (!on) {
        m_timer.Disarm();
        return;
    }
    std::optional<uint64_t> next;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        if (!Enabled(ch)) continue;
        if (LevelType(ch)) {
            if (LevelMet(ch, now)) Latch();
        }
        const auto signal = m_board.Signals().Logic(LogicInput::Digital, ch);
        if (!signal) continue;
        const std::optional<uint64_t> change = signal->NextChange(now + 1);
        if (change && (!next || *change < *next)) next = change;
    }
    // An edge whose instant has come but whose turn on the clock has not (a
    // register written by another event at that instant, or by a thread
    // while the stepper fires it) stays armed: the board latches it when it
    // fires, as the hardware latches an edge whatever is written meanwhile.
    if (m_timer.Armed() && m_timer.DueNs() <= now) return;
    if (next) {
        m_timer.ArmAt(*next);
    } else {
        m_timer.Disarm();
    }
}

void IntChannels::OnChange(uint64_t dueNs) {
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        if (!Enabled(ch) || LevelType(ch)) continue;
        // At time 0 there is no earlier instant, so the level before counts as low.
        const bool before = dueNs > 0 && LevelAt(ch, dueNs - 1);
        const bool after = LevelAt(ch, dueNs);
        if (before == after) continue;
        const unsigned cond = Condition(ch);
        const bool rising = after;
        // A set bit blocks its edge: code 0 latches both edges, 1 only falling, 2 only rising and
        // 3 neither.
        if ((rising && (cond & kLowBit) == 0) || (!rising && (cond & kHighBit) == 0)) Latch();
    }
    Update();
}

}  // namespace boards
