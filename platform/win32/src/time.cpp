// Sleep and the tick count: wall-clock time. User threads never move the
// simulated machine's virtual clock; tests step that clock themselves.
#include "internal.h"

#include <chrono>
#include <thread>

namespace {

// Taken at the first use, which may be during another object's static
// initialisation.
std::chrono::steady_clock::time_point Start() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

const bool g_StartTaken = (Start(), true);

}  // namespace

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount() {
    const auto elapsed = std::chrono::steady_clock::now() - Start();
    // Wraps after 49.7 days, as on the real platform.
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
