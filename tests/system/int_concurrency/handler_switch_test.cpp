// The handler switched while interrupts arrive. The interrupt thread reads
// the handler once per delivery; the application replaces it from its own
// threads at any time. A delivery uses one handler whole: a function is
// called with its own user value, a window gets its own message, never a
// window handle called as a function.
//
// The first test arranges the interleaving: the switches happen while a
// callback is known to be running, and the interrupts that come meanwhile
// merge into one delivery to the handler in place when the thread is free
// again. The second lets a switching thread and the interrupts run freely
// and checks only what must hold for every interleaving, with quiet steps
// between that arrange for some interrupts to be served.
#include <boards/signal_sources.h>
#include <qedalib.h>
#include <rig.h>
#include <win32/sim.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kModular = 0xB434;
constexpr int32_t kChannel = 3;
constexpr int32_t kBothEdges = 0;
constexpr UINT kMessage = WM_USER + 1;
constexpr uint64_t kMs = 1'000'000;
constexpr auto kWait = std::chrono::seconds(5);

constexpr int32_t kUserA = 1;
constexpr int32_t kUserWindow = 2;
constexpr int32_t kUserB = 3;

// Input 3 toggles every millisecond from 1 ms on: with both edges enabled,
// one interrupt per millisecond of virtual time.
boards::BoardConfig ToggleEveryMs(unsigned edges) {
    boards::BoardConfig config;
    config.model = kModular;
    std::vector<double> at;
    for (unsigned k = 1; k <= edges; ++k) at.push_back(0.001 * k);
    config.signals.logic[{boards::LogicInput::Digital, kChannel}] = boards::source::Edges{at};
    return config;
}

// What the two callbacks received, and a gate that holds callback A until
// the test opens it.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    bool holdA = false;
    bool insideA = false;

    template <class Pred>
    bool WaitUntil(Pred pred) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kWait, pred);
    }
};
Received g_Received;

void WINAPI CallbackA(int32_t user) {
    std::unique_lock guard(g_Received.lock);
    g_Received.a.push_back(user);
    g_Received.insideA = true;
    g_Received.changed.notify_all();
    g_Received.changed.wait(guard, [] { return !g_Received.holdA; });
    g_Received.insideA = false;
}

void WINAPI CallbackB(int32_t user) {
    std::lock_guard guard(g_Received.lock);
    g_Received.b.push_back(user);
    g_Received.changed.notify_all();
}

void Reset() {
    std::lock_guard guard(g_Received.lock);
    g_Received.a.clear();
    g_Received.b.clear();
    g_Received.holdA = false;
    g_Received.insideA = false;
}

uintptr_t Target(void (*f)(int32_t)) { return reinterpret_cast<uintptr_t>(f); }

TEST(HandlerSwitch, SwitchesDuringACallbackTakeEffectAtTheNextDelivery) {
    Reset();
    rig::Rig rig({ToggleEveryMs(8)});
    QEDA_HANDLE board = QEDA_LoadDevice(kModular, 0);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    HWND window = win32sim::CreateMessageWindow();
    QEDA_INT_SetIntChan(board, kChannel, 1, kBothEdges);
    QEDA_INT_SetHandler(board, 2, Target(&CallbackA), 0, kUserA);
    {
        std::lock_guard guard(g_Received.lock);
        g_Received.holdA = true;
    }
    ASSERT_EQ(QEDA_INT_Start(board), 0);

    rig.StepBy(kMs + kMs / 2);  // the edge at 1 ms: A is called and held
    ASSERT_TRUE(g_Received.WaitUntil([] { return g_Received.insideA; }));

    // While A runs: to the window, an interrupt, to B, another interrupt.
    QEDA_INT_SetHandler(board, 0, reinterpret_cast<uintptr_t>(window), kMessage, kUserWindow);
    rig.StepBy(kMs);
    QEDA_INT_SetHandler(board, 2, Target(&CallbackB), 0, kUserB);
    rig.StepBy(kMs);
    EXPECT_EQ(QEDA_INT_ServedCount(board), 3u);
    {
        std::lock_guard guard(g_Received.lock);
        g_Received.holdA = false;
        g_Received.changed.notify_all();
    }

    // The two interrupts during A are one delivery, to B.
    ASSERT_TRUE(g_Received.WaitUntil([] { return g_Received.b.size() == 1; }));
    rig.StepBy(kMs);  // one more, delivered on its own
    ASSERT_TRUE(g_Received.WaitUntil([] { return g_Received.b.size() == 2; }));
    EXPECT_EQ(QEDA_INT_ServedCount(board), 4u);
    {
        std::lock_guard guard(g_Received.lock);
        EXPECT_EQ(g_Received.a, (std::vector<int32_t>{kUserA}));
        EXPECT_EQ(g_Received.b, (std::vector<int32_t>{kUserB, kUserB}));
    }
    EXPECT_EQ(win32sim::PendingMessages(window), 0u) << "the window's turn passed without an interrupt";

    QEDA_INT_Stop(board);
    QEDA_UnloadDevice(board);
    DestroyWindow(window);
}

TEST(HandlerSwitch, EveryDeliveryUsesOneWholeHandler) {
    Reset();
    constexpr unsigned kEdges = 400;
    rig::Rig rig({ToggleEveryMs(kEdges)});
    QEDA_HANDLE board = QEDA_LoadDevice(kModular, 0);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    HWND window = win32sim::CreateMessageWindow();
    QEDA_INT_SetIntChan(board, kChannel, 1, kBothEdges);
    QEDA_INT_SetHandler(board, 2, Target(&CallbackB), 0, kUserB);
    ASSERT_EQ(QEDA_INT_Start(board), 0);

    // The switcher stops between two switches whenever the stepping thread
    // asks: the edges stepped meanwhile are served with no latch clear in
    // flight, so some interrupts are served whatever the scheduling.
    std::mutex gate;
    std::condition_variable gateChanged;
    bool pauseAsked = false;
    bool paused = false;
    bool done = false;
    std::thread switcher([&] {
        // Between the callback, the window and no handler at all, from a
        // thread of the application's own.
        for (unsigned k = 0;; ++k) {
            {
                std::unique_lock guard(gate);
                if (pauseAsked) {
                    paused = true;
                    gateChanged.notify_all();
                    gateChanged.wait(guard, [&] { return !pauseAsked; });
                    paused = false;
                }
                if (done) return;
            }
            switch (k % 3) {
            case 0:
                QEDA_INT_SetHandler(board, 0, reinterpret_cast<uintptr_t>(window), kMessage, kUserWindow);
                break;
            case 1:
                QEDA_INT_SetHandler(board, 2, Target(&CallbackB), 0, kUserB);
                break;
            default:
                QEDA_INT_SetHandler(board, 2, 0, 0, kUserA);  // no target: consumed
                break;
            }
            std::this_thread::yield();
        }
    });
    constexpr unsigned kQuietEvery = 16;
    for (unsigned k = 0; k < kEdges; ++k) {
        if (k % kQuietEvery != 0) {
            rig.StepBy(kMs);
            continue;
        }
        std::unique_lock guard(gate);
        pauseAsked = true;
        gateChanged.wait(guard, [&] { return paused; });
        rig.StepBy(kMs);  // this edge's interrupt is served before the step returns
        pauseAsked = false;
        gateChanged.notify_all();
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard guard(gate);
        done = true;
    }
    switcher.join();
    const uint32_t served = QEDA_INT_ServedCount(board);
    QEDA_INT_Stop(board);
    QEDA_UnloadDevice(board);  // the interrupt thread has ended

    // Each switch also clears the board's latch, which may take an edge
    // away before it is served: at most one interrupt per edge, and at
    // least the quiet ones.
    EXPECT_GE(served, kEdges / kQuietEvery);
    EXPECT_LE(served, kEdges);
    size_t messages = 0;
    for (MSG msg{}; win32sim::PeekWindowMessage(window, msg); ++messages) {
        EXPECT_EQ(msg.message, kMessage);
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_EQ(msg.lParam, kUserWindow);
    }
    std::lock_guard guard(g_Received.lock);
    for (int32_t user : g_Received.b) EXPECT_EQ(user, kUserB);
    EXPECT_LE(messages + g_Received.b.size(), served);
    DestroyWindow(window);
}

}  // namespace
