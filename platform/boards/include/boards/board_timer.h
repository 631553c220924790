// A one-shot timer on the virtual clock that fires with its board's lock
// held: the building block for parts that act on their own (pacers, the end
// of a conversion, a pulse train). Re-arming replaces the pending shot;
// disarming (and destruction) guarantees the old shot never runs its
// callback, even if it was already taken off the clock's queue.
//
// Destroy a timer only while no other thread is advancing the clock.
#pragma once

#include <boards/board.h>

#include <cstdint>
#include <functional>

namespace boards {

class BoardTimer {
public:
    using Callback = std::function<void(uint64_t dueNs)>;

    BoardTimer(Board& board, Callback callback);
    ~BoardTimer();
    BoardTimer(const BoardTimer&) = delete;
    BoardTimer& operator=(const BoardTimer&) = delete;

    void ArmAt(uint64_t dueNs);
    void ArmAfter(uint64_t delayNs);
    void Disarm();
    bool Armed() const;
    // Due time of the pending shot (meaningful only while armed).
    uint64_t DueNs() const;

private:
    void Fire(uint64_t generation, uint64_t dueNs);

    Board& m_board;
    Callback m_callback;
    VirtualClock::EventId m_event = VirtualClock::kNoEvent;
    uint64_t m_generation = 0;
    uint64_t m_due = 0;
    bool m_armed = false;
};

}  // namespace boards
