// The lock each board serialises its state with. Register cycles hold it for
// well under a microsecond, so a thread that finds it taken first spins
// (reading, with a pause, so the holder's line is left alone) and only then
// sleeps; a release wakes a sleeper only when one is there. Sixteen threads
// on one board then queue on the lock instead of taking turns at the host
// scheduler.
#pragma once

#include <kernel/cpu_pause.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace boards {

class BoardLock {
public:
    BoardLock() = default;
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

    void lock() {
        uint32_t expected = kFree;
        if (m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        LockSlow();
    }
    bool try_lock() {
        uint32_t expected = kFree;
        return m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (m_state.exchange(kFree, std::memory_order_release) == kSleepers) m_state.notify_one();
    }
    // True while a waiter sleeps, or may, until the lock is released.
    bool HasSleepers() const { return m_state.load(std::memory_order_acquire) == kSleepers; }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kSleepers = 2;  // held, and someone may sleep on it
    // Pauses before yielding: some hundreds of microseconds (a pause takes
    // from a few to some tens of nanoseconds). Threads queueing for a
    // register cycle each wait well under that, and a waiter that sleeps
    // costs the next release a wake-up and leaves the lock idle until it
    // runs: with many threads on one board, sleeping early is what made
    // them slower together than one alone.
    static constexpr unsigned kSpins = 20000;
    static constexpr unsigned kYields = 8;

    void LockSlow() {
        for (unsigned i = 0; i < kSpins + kYields; ++i) {
            uint32_t state = m_state.load(std::memory_order_relaxed);
            if (state == kFree &&
                m_state.compare_exchange_weak(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            if (i < kSpins)
                CpuPause();
            else
                std::this_thread::yield();
        }
        // Whoever takes the lock from here on leaves it marked, so its
        // release wakes the next sleeper; a sleeper woken marks it again.
        while (m_state.exchange(kSleepers, std::memory_order_acquire) != kFree)
            m_state.wait(kSleepers, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> m_state{kFree};
};

}  // namespace boards
