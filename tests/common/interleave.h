// Helpers for tests that arrange an interleaving of threads rather than hope
// for one: a wait for a condition another thread makes true, and a thread
// held inside an interrupt's Synchronize routine until the test lets it go.
#pragma once

#include <kdriver.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace interleave {

// Spins until `ready` holds. The conditions awaited are made true by
// another thread in a few steps; the time limit only turns a driver that
// never gets there into a failure instead of a hang.
template <class Condition>
bool Await(Condition ready) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// A thread running a Synchronize routine of `interrupt` that holds the
// interrupt's locks until Leave (or destruction).
class HeldSynchronize {
public:
    explicit HeldSynchronize(KInterrupt& interrupt)
        : m_Thread([this, &interrupt] { interrupt.Synchronize(&Hold, this); }) {}
    ~HeldSynchronize() { Leave(); }
    HeldSynchronize(const HeldSynchronize&) = delete;
    HeldSynchronize& operator=(const HeldSynchronize&) = delete;

    // True once the routine runs.
    bool Entered() { return Await([this] { return m_Inside.load(); }); }
    void Leave() {
        m_Leave = true;
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    static BOOLEAN Hold(PVOID context) {
        auto* self = static_cast<HeldSynchronize*>(context);
        self->m_Inside = true;
        while (!self->m_Leave) {
        }
        return TRUE;
    }

    std::atomic<bool> m_Inside{false};
    std::atomic<bool> m_Leave{false};
    std::thread m_Thread;
};

}  // namespace interleave
