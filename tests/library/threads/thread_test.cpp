// CTEV_Thread and CIntThread on their own, without a board: the loop's
// lifecycle and what a notification turns into.
#include <gtest/gtest.h>

#include <int_thread.h>
#include <kernel/ke.h>
#include <win32/sim.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using qedalib::CIntThread;
using qedalib::CTEV_Thread;
using namespace std::chrono_literals;

// Generous bound for "soon": a pass is at most 50 ms.
constexpr auto kSoon = 5s;

template <typename Pred>
bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kSoon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Counts passes and checks that no two loops ever run on the object.
class CountingThread : public CTEV_Thread {
public:
    ~CountingThread() override { Stop(true); }
    std::atomic<int> passes{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Set by the test: what the next pass does on the thread itself.
    std::atomic<int> action{kNothing};
    static constexpr int kNothing = 0, kStopSelf = 1, kStopThenWithdraw = 2;

protected:
    void RunOnce() override {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        passes.fetch_add(1);
        switch (action.exchange(kNothing)) {
        case kStopSelf:
            Stop(true);  // must not wait for itself
            break;
        case kStopThenWithdraw:
            Stop(false);
            EnsureRunning();
            break;
        default:
            break;
        }
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
    }
};

TEST(ThreadLifecycle, StartsStopsAndRestartsOneLoop) {
    CountingThread t;
    EXPECT_EQ(t.IsRunning(), 0);
    ASSERT_EQ(t.Start(), 1);
    EXPECT_EQ(t.IsRunning(), 1);
    ASSERT_TRUE(Eventually([&] { return t.passes.load() > 3; }));
    // One object, one loop.
    EXPECT_EQ(t.Start(), 0);
    EXPECT_EQ(t.EnsureRunning(), 1);

    EXPECT_EQ(t.Stop(true), 1);
    EXPECT_EQ(t.IsRunning(), 0);
    const int stoppedAt = t.passes.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.passes.load(), stoppedAt);
    EXPECT_TRUE(t.Wait());
    EXPECT_EQ(t.Stop(true), 1);  // nothing left to stop

    // A stop without waiting, then a restart: the old loop is waited for, so
    // the two never overlap.
    ASSERT_EQ(t.EnsureRunning(), 1);
    ASSERT_TRUE(Eventually([&] { return t.passes.load() > stoppedAt + 3; }));
    t.Stop(false);
    ASSERT_EQ(t.EnsureRunning(), 1);
    const int restartedAt = t.passes.load();
    ASSERT_TRUE(Eventually([&] { return t.passes.load() > restartedAt + 3; }));
    t.Stop(true);
    EXPECT_EQ(t.overlaps.load(), 0);
}

TEST(ThreadLifecycle, StopRightAfterStartIsNotLost) {
    for (int i = 0; i < 50; ++i) {
        CountingThread t;
        ASSERT_EQ(t.Start(), 1);
        t.Stop(true);
        EXPECT_EQ(t.IsRunning(), 0) << "round " << i;
    }
}

TEST(ThreadLifecycle, StopOnTheThreadItselfEndsTheLoopWithoutWaiting) {
    CountingThread t;
    ASSERT_EQ(t.Start(), 1);
    t.action = CountingThread::kStopSelf;
    ASSERT_TRUE(Eventually([&] { return t.IsRunning() == 0; }));
    // Restartable from outside afterwards.
    const int at = t.passes.load();
    ASSERT_EQ(t.EnsureRunning(), 1);
    ASSERT_TRUE(Eventually([&] { return t.passes.load() > at + 2; }));

    // A stop the thread asked for itself can be withdrawn within the pass.
    t.action = CountingThread::kStopThenWithdraw;
    ASSERT_TRUE(Eventually([&] { return t.action.load() == CountingThread::kNothing; }));
    const int after = t.passes.load();
    ASSERT_TRUE(Eventually([&] { return t.passes.load() > after + 3; }));
    EXPECT_EQ(t.IsRunning(), 1);
    t.Stop(true);
    EXPECT_EQ(t.overlaps.load(), 0);
}

// ---- What a notification becomes -------------------------------------------

std::atomic<int> g_Calls{0};
std::atomic<int32_t> g_CalledWith{0};
void WINAPI Handler(int32_t userValue) {
    g_CalledWith.store(userValue);
    g_Calls.fetch_add(1);
}

// A running interrupt thread and a way to interrupt it.
class Notifications : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(m_Thread.NotificationEvent(), nullptr);
        ASSERT_EQ(m_Thread.EnsureRunning(), 1);
    }
    void TearDown() override { m_Thread.Stop(true); }
    void Interrupt() { ASSERT_TRUE(SetEvent(m_Thread.NotificationEvent())); }
    // True while the notification event is set; looks without taking it
    // (a wait on the auto-reset event would consume the notification).
    bool NotificationPending() {
        PVOID event = nullptr;
        if (!NT_SUCCESS(ObReferenceObjectByHandle(m_Thread.NotificationEvent(), 0, *ExEventObjectType, KernelMode,
                                                  &event, nullptr)))
            return false;
        const LONG state = KeReadStateEvent(static_cast<PRKEVENT>(event));
        ObDereferenceObject(event);
        return state != 0;
    }
    // Interrupts and waits until the thread has taken the notification (a
    // fixed sleep was too short on a loaded machine); where it went is
    // checked by the caller.
    void InterruptExpectingNothing() {
        Interrupt();
        EXPECT_TRUE(Eventually([&] { return !NotificationPending(); })) << "the notification was never taken";
    }
    // A notification reaches an event target again.
    void ExpectDelivery() {
        HANDLE target = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_Thread.SetHandler(CIntThread::kModeSetEvent, reinterpret_cast<uintptr_t>(target), 0, 0);
        Interrupt();
        EXPECT_EQ(WaitForSingleObject(target, 5000), WAIT_OBJECT_0);
        CloseHandle(target);
    }

    CIntThread m_Thread;
};

TEST_F(Notifications, PostsTheMessageWithTheUserValue) {
    HWND window = win32sim::CreateMessageWindow();
    m_Thread.SetHandler(CIntThread::kModePostMessage, reinterpret_cast<uintptr_t>(window), WM_USER + 1, -5);
    Interrupt();
    MSG msg{};
    ASSERT_TRUE(win32sim::WaitWindowMessage(window, msg, 5000));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, -5);
    DestroyWindow(window);
}

TEST_F(Notifications, SetsTheTargetEvent) { ExpectDelivery(); }

TEST_F(Notifications, CallsTheHandlerWithTheUserValue) {
    const int before = g_Calls.load();
    m_Thread.SetHandler(CIntThread::kModeCallFunction, reinterpret_cast<uintptr_t>(&Handler), 0, 1234);
    Interrupt();
    ASSERT_TRUE(Eventually([&] { return g_Calls.load() == before + 1; }));
    EXPECT_EQ(g_CalledWith.load(), 1234);
}

TEST_F(Notifications, NoTargetOrUnknownModeDeliversNothing) {
    HWND window = win32sim::CreateMessageWindow();
    const int calls = g_Calls.load();
    // Target 0 in each mode: consumed, delivered nowhere.
    for (int32_t mode : {CIntThread::kModePostMessage, CIntThread::kModeSetEvent, CIntThread::kModeCallFunction}) {
        m_Thread.SetHandler(mode, 0, WM_USER + 1, 7);
        InterruptExpectingNothing();
    }
    // A real target with a mode that does not exist, or none chosen yet.
    for (int32_t mode : {5, static_cast<int32_t>(CIntThread::kModeNone)}) {
        m_Thread.SetHandler(mode, reinterpret_cast<uintptr_t>(window), WM_USER + 1, 7);
        InterruptExpectingNothing();
    }
    EXPECT_EQ(win32sim::PendingMessages(window), 0u);
    EXPECT_EQ(g_Calls.load(), calls);
    DestroyWindow(window);
}

// A handler that stops its own thread (as one that unloads its board does)
// ends the loop without a deadlock; the thread can be started again.
std::atomic<CIntThread*> g_SelfStopping{nullptr};
void WINAPI StopOwnThread(int32_t) { g_SelfStopping.load()->Stop(true); }

TEST_F(Notifications, HandlerMayStopItsOwnThread) {
    g_SelfStopping = &m_Thread;
    m_Thread.SetHandler(CIntThread::kModeCallFunction, reinterpret_cast<uintptr_t>(&StopOwnThread), 0, 0);
    Interrupt();
    ASSERT_TRUE(Eventually([&] { return m_Thread.IsRunning() == 0; }));
    ASSERT_EQ(m_Thread.EnsureRunning(), 1);
    ExpectDelivery();
}

}  // namespace
