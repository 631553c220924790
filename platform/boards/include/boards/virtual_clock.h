// The machine's virtual clock: integer nanoseconds and an event queue.
//
// Board models never look at the wall clock. A part that has to act later
// (a pacer tick, the end of a conversion) schedules an event here; busy waits
// and sleeps of the kernel move virtual time on and fire the events that fall
// due on the way. In stepped mode (the default, used by tests) time moves only
// when someone steps it or waits; in paced mode a pacing thread also moves it
// along with the wall clock, optionally faster or slower.
//
// Threading rules:
//  - NowNs() is one atomic load and may be called with any lock held.
//  - Callbacks run without the queue lock held, so they may take board locks
//    and schedule or cancel events.
//  - One thread at a time advances the clock (the stepping lock); others that
//    want to advance wait for it, then find their target already reached or
//    carry on from there. Time therefore only moves forward and events fire
//    strictly in (time, sequence) order even when several threads stall at
//    once. The stepping lock is recursive, so a callback that itself waits
//    advances the clock in place instead of deadlocking.
//  - Never call Stall/Sleep/Step* while holding a lock that an event callback
//    (or the interrupt sink it may reach) takes.
//
// Interrupts on time: the machine installs a settle hook, which the stepping
// thread calls before a step starts and after every event it fires, before
// time moves on. The hook lets the interrupt routines and deferred routines
// that became due run at that instant, so one long step and many short ones
// give the same result. While the stepper is in the hook, a thread that
// busy-waits (an interrupt routine's stall, whether the stepper runs the
// routine itself or another thread does) moves time by itself instead of
// waiting for the stepping lock; events that fall due meanwhile fire when
// the stepper carries on.
#pragma once

#include <kernel/hardware.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace boards {

class VirtualClock final : public hw::Clock {
public:
    using EventId = uint64_t;
    // The callback receives the time the event was due; NowNs() equals it
    // while the callback runs unless another thread moves the clock meanwhile.
    using Callback = std::function<void(uint64_t dueNs)>;

    static constexpr EventId kNoEvent = 0;

    VirtualClock() = default;
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // hw::Clock
    uint64_t NowNs() const override { return m_now.load(std::memory_order_acquire); }
    void Stall(uint64_t ns) override;
    void Sleep(uint64_t ns) override;
    bool SettlesAfterThisEvent() const override;

    // Events. A time in the past is due at once (it fires at the current
    // time on the next advance). Events at the same time fire in the order
    // they were scheduled. Cancel returns false when the event has already
    // fired, is firing, or never existed; it does not wait for a running
    // callback.
    EventId ScheduleAt(uint64_t dueNs, Callback callback);
    EventId ScheduleAfter(uint64_t delayNs, Callback callback);
    bool Cancel(EventId id);

    std::optional<uint64_t> NextDeadline() const;
    size_t PendingEvents() const;

    // Stepping. StepBy and RunUntil fire every event due up to and including
    // the target and leave the clock at the target. StepToNextDeadline moves
    // to the earliest pending event and fires everything due at that instant
    // (including events scheduled for that instant while firing); it returns
    // false, leaving time unchanged, when nothing is pending.
    void StepBy(uint64_t ns);
    void RunUntil(uint64_t targetNs);
    bool StepToNextDeadline();

    // Paced mode: a thread advances virtual time by `speed` nanoseconds per
    // wall-clock nanosecond, so tools see boards run in real time (or scaled).
    // Busy waits still advance the clock themselves in paced mode, so serial
    // protocols keep their exact timing; virtual time may then run slightly
    // ahead of the wall clock until the wall catches up.
    void StartPacing(double speed = 1.0);
    void StopPacing();
    bool Paced() const { return m_paced.load(std::memory_order_acquire); }
    double PaceSpeed() const { return m_speed.load(std::memory_order_acquire); }

    // Null removes the hook. The hook must return at once when nothing is
    // pending, and must not step the clock itself.
    using SettleHook = std::function<void()>;
    void SetSettleHook(SettleHook hook);

private:
    using Key = std::pair<uint64_t, uint64_t>;  // (due time, sequence)

    void AdvanceTo(uint64_t targetNs);
    void PaceLoop(double speed);
    void Settle(const std::shared_ptr<const SettleHook>& hook);
    void MoveAtLeastTo(uint64_t targetNs);

    std::atomic<uint64_t> m_now{0};

    mutable std::mutex m_queueMutex;
    std::map<Key, Callback> m_queue;
    std::unordered_map<EventId, Key> m_index;
    uint64_t m_nextSeq = 1;

    std::recursive_mutex m_stepMutex;

    mutable std::mutex m_hookMutex;
    std::shared_ptr<const SettleHook> m_hook;
    std::atomic<int> m_settling{0};

    // Paced mode.
    std::atomic<bool> m_paced{false};
    std::atomic<double> m_speed{1.0};
    std::mutex m_paceMutex;
    std::condition_variable m_paceCv;
    bool m_stopPacing = false;
    std::thread m_pacer;
};

}  // namespace boards
