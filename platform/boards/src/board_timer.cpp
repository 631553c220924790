// One-shot board timer on the virtual clock.
#include "boards/board_timer.h"

namespace boards {

// Runs one callback at a chosen virtual time. Arming cancels any pending shot and schedules a new
// one tagged with the current generation, and Fire ignores a shot whose generation is out of date.
// State changes happen under the board lock, which has to be re-entrant because ArmAt calls Disarm
// while holding it.
BoardTimer::BoardTimer(Board& board, Callback callback)
    : m_board(board), m_callback(std::move(callback)) {}

// The scheduled lambda holds a raw this, so the shot is cancelled first.
BoardTimer::~BoardTimer() { Disarm(); }

void BoardTimer::ArmAt(uint64_t dueNs) {
    auto guard = m_board.Lock();
    Disarm();
    const uint64_t generation = ++m_generation;
    m_due = dueNs;
    m_armed = true;
    m_event = m_board.Clock().ScheduleAt(
        dueNs, [this, generation](uint64_t due) { Fire(generation, due); });
}

void BoardTimer::ArmAfter(uint64_t delayNs) { ArmAt(m_board.Clock().NowNs() + delayNs); }

void BoardTimer::Disarm() {
    auto guard = m_board.Lock();
    if (m_event != VirtualClock::kNoEvent) {
        m_board.Clock().Cancel(m_event);
        m_event = VirtualClock::kNoEvent;
    }
    // A shot already taken off the queue finds a newer generation and drops.
    ++m_generation;
    m_armed = false;
}

bool BoardTimer::Armed() const {
    auto guard = m_board.Lock();
    return m_armed;
}

uint64_t BoardTimer::DueNs() const {
    auto guard = m_board.Lock();
    return m_due;
}

void BoardTimer::Fire(uint64_t generation, uint64_t dueNs) {
    auto guard = m_board.Lock();
    if (generation != m_generation) {
        return;
    }
    // Cleared before the callback runs, so the callback can arm the timer again without its new
    // shot being wiped.
    m_event = VirtualClock::kNoEvent;
    m_armed = false;
    m_callback(dueNs);
}

}  // namespace boards
