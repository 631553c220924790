// The virtual clock: event queue, stepping and the optional pacing thread.
#include "boards/virtual_clock.h"

#include <chrono>

namespace boards {

namespace {

// How often the pacing thread moves the clock along with the wall clock.
constexpr auto kPaceInterval = std::chrono::microseconds(500);
// A paced sleeper re-checks at least this often, so it notices pacing stop.
constexpr auto kSleepRecheck = std::chrono::milliseconds(5);
// A thread waiting for the stepping lock looks this often whether the
// stepper is settling interrupts (and so waiting for it), after a few
// quick retries.
constexpr auto kStepRetry = std::chrono::microseconds(20);
constexpr int kStepSpins = 64;

// The clock whose settle hook the calling thread is running, if any.
thread_local const VirtualClock* t_settling = nullptr;
// The clock that fires the event the calling thread runs, when a settle hook
// follows it.
thread_local const VirtualClock* t_firing = nullptr;

// Sets one of the above for a scope, putting back what it was (also when
// the scope ends in an exception).
class ScopedClock {
public:
    ScopedClock(const VirtualClock*& slot, const VirtualClock* clock) : m_slot(slot), m_outer(slot) { slot = clock; }
    ~ScopedClock() { m_slot = m_outer; }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    const VirtualClock*& m_slot;
    const VirtualClock* m_outer;
};

}  // namespace

VirtualClock::~VirtualClock() { StopPacing(); }

VirtualClock::EventId VirtualClock::ScheduleAt(uint64_t dueNs, Callback callback) {
    std::lock_guard lock(m_queueMutex);
    const EventId id = m_nextSeq++;
    const Key key{dueNs, id};
    m_queue.emplace(key, std::move(callback));
    m_index.emplace(id, key);
    return id;
}

VirtualClock::EventId VirtualClock::ScheduleAfter(uint64_t delayNs, Callback callback) {
    return ScheduleAt(NowNs() + delayNs, std::move(callback));
}

bool VirtualClock::Cancel(EventId id) {
    std::lock_guard lock(m_queueMutex);
    const auto it = m_index.find(id);
    if (it == m_index.end()) {
        return false;
    }
    m_queue.erase(it->second);
    m_index.erase(it);
    return true;
}

std::optional<uint64_t> VirtualClock::NextDeadline() const {
    std::lock_guard lock(m_queueMutex);
    if (m_queue.empty()) {
        return std::nullopt;
    }
    return m_queue.begin()->first.first;
}

size_t VirtualClock::PendingEvents() const {
    std::lock_guard lock(m_queueMutex);
    return m_queue.size();
}

// Fires every event due at or before the target, earliest first, then leaves
// the clock at the target (or where it already was, if later). The queue lock
// is dropped around each callback; the stepping lock keeps a second stepper
// from running events out of order or moving time past an unfired event.
// Before the first event and after each one the settle hook serves what the
// events raised, at their instant.
void VirtualClock::AdvanceTo(uint64_t targetNs) {
    if (t_settling == this) {
        // An interrupt routine or DPC the stepper serves in its hook busy-waits:
        // time moves as it would on another thread, events fire after the hook.
        MoveAtLeastTo(targetNs);
        return;
    }
    for (int tries = 0; !m_stepMutex.try_lock(); ++tries) {
        if (m_settling.load(std::memory_order_acquire) > 0) {
            // The stepper waits for interrupt service, which is this thread.
            MoveAtLeastTo(targetNs);
            return;
        }
        if (tries < kStepSpins) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kStepRetry);
        }
    }
    std::lock_guard step(m_stepMutex, std::adopt_lock);
    std::shared_ptr<const SettleHook> hook;
    {
        std::lock_guard lock(m_hookMutex);
        hook = m_hook;
    }
    Settle(hook);
    for (;;) {
        Callback callback;
        uint64_t due = 0;
        {
            std::lock_guard lock(m_queueMutex);
            const auto it = m_queue.begin();
            if (it == m_queue.end() || it->first.first > targetNs) {
                break;
            }
            due = it->first.first;
            callback = std::move(it->second);
            m_index.erase(it->first.second);
            m_queue.erase(it);
        }
        MoveAtLeastTo(due);
        if (callback) {
            ScopedClock firing(t_firing, hook ? this : nullptr);
            callback(due);
        }
        Settle(hook);
    }
    MoveAtLeastTo(targetNs);
}

void VirtualClock::Settle(const std::shared_ptr<const SettleHook>& hook) {
    if (!hook) {
        return;
    }
    m_settling.fetch_add(1, std::memory_order_acq_rel);
    struct Done {
        std::atomic<int>& settling;
        ~Done() { settling.fetch_sub(1, std::memory_order_acq_rel); }
    } done{m_settling};
    ScopedClock settling(t_settling, this);
    (*hook)();
}

void VirtualClock::MoveAtLeastTo(uint64_t targetNs) {
    uint64_t now = NowNs();
    while (targetNs > now &&
           !m_now.compare_exchange_weak(now, targetNs, std::memory_order_acq_rel)) {
    }
}

void VirtualClock::SetSettleHook(SettleHook hook) {
    std::lock_guard lock(m_hookMutex);
    m_hook = hook ? std::make_shared<const SettleHook>(std::move(hook)) : nullptr;
}

bool VirtualClock::SettlesAfterThisEvent() const { return t_firing == this; }

void VirtualClock::Stall(uint64_t ns) { AdvanceTo(NowNs() + ns); }

void VirtualClock::Sleep(uint64_t ns) {
    const uint64_t target = NowNs() + ns;
    std::unique_lock lock(m_paceMutex);
    while (NowNs() < target) {
        if (!Paced()) {
            lock.unlock();
            AdvanceTo(target);
            return;
        }
        m_paceCv.wait_for(lock, kSleepRecheck);
    }
}

void VirtualClock::StepBy(uint64_t ns) { AdvanceTo(NowNs() + ns); }

void VirtualClock::RunUntil(uint64_t targetNs) { AdvanceTo(targetNs); }

bool VirtualClock::StepToNextDeadline() {
    const auto next = NextDeadline();
    if (!next) {
        return false;
    }
    AdvanceTo(*next > NowNs() ? *next : NowNs());
    return true;
}

void VirtualClock::StartPacing(double speed) {
    StopPacing();
    {
        std::lock_guard lock(m_paceMutex);
        m_stopPacing = false;
    }
    m_speed.store(speed, std::memory_order_release);
    m_paced.store(true, std::memory_order_release);
    m_pacer = std::thread([this, speed] { PaceLoop(speed); });
}

void VirtualClock::StopPacing() {
    {
        std::lock_guard lock(m_paceMutex);
        m_stopPacing = true;
    }
    m_paceCv.notify_all();
    if (m_pacer.joinable()) {
        m_pacer.join();
    }
    m_paced.store(false, std::memory_order_release);
    m_paceCv.notify_all();
}

// Virtual time at the start of pacing plus the scaled wall time since; the
// clock never goes back, so if busy waits ran it ahead the pacer just waits.
void VirtualClock::PaceLoop(double speed) {
    using WallClock = std::chrono::steady_clock;
    const auto wallStart = WallClock::now();
    const uint64_t virtualStart = NowNs();
    std::unique_lock lock(m_paceMutex);
    while (!m_stopPacing) {
        m_paceCv.wait_for(lock, kPaceInterval);
        if (m_stopPacing) {
            break;
        }
        const auto wall = WallClock::now() - wallStart;
        const auto wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
        const auto scaled = static_cast<uint64_t>(static_cast<double>(wallNs) * speed);
        const uint64_t target = virtualStart + scaled;
        lock.unlock();
        AdvanceTo(target);
        lock.lock();
        m_paceCv.notify_all();
    }
}

}  // namespace boards
