// Every dispatcher object has its own waiters: a setting satisfies exactly
// the threads waiting on that object, a synchronization event is handed to
// one waiter, and a wait that times out never swallows a setting. The
// interleavings are arranged by watching the object's waiter list.
#include <gtest/gtest.h>
#include <kernel/services.h>
#include <kernel/sim.h>
#include <wdm.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Spins until the object has exactly n waiters, with no time limit. The count must be one the
// object settles at: if it never equals n, the test hangs here.
void AwaitWaiters(const void* object, size_t n) {
    while (sim::WaitersOf(object) != n) std::this_thread::yield();
}

TEST(Waits, EachSettingOfASynchronizationEventReleasesOneWaiter) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // Atomic because the three waiters count themselves concurrently.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            ++woken;
        });
    // All three must be waiting before the first setting. Settings of a synchronization event do
    // not add up, so two made with nobody waiting would release one thread and a join below would
    // hang.
    AwaitWaiters(&event, 3);
    // Runs with left = 2, 1, 0. The exit sits inside the loop because left is unsigned and a test
    // for left >= 0 would always hold.
    for (size_t left = 2;; --left) {
        KeSetEvent(&event, 0, FALSE);
        // Handed to the oldest waiter: it never shows as set.
        EXPECT_EQ(sim::WaitersOf(&event), left);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        if (left == 0) break;
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // With nobody waiting, a setting stays until one wait takes it.
    KeSetEvent(&event, 0, FALSE);
    // A zero timeout polls without blocking: the first wait takes the setting and resets the
    // event, the second finds nothing and times out.
    LARGE_INTEGER poll{0};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Waits, NotificationEventReleasesEveryWaiterAndOnlyItsOwn) {
    KEVENT event, other;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); });
    std::thread otherWaiter([&] { KeWaitForSingleObject(&other, Executive, KernelMode, FALSE, nullptr); });
    AwaitWaiters(&event, 3);
    AwaitWaiters(&other, 1);
    KeSetEvent(&event, 0, FALSE);
    // Checked before the joins: the setting itself takes the waiters off the list, whether or not
    // their threads have run yet.
    EXPECT_EQ(sim::WaitersOf(&event), 0u);
    // Unlike a synchronization event, this one stays set after releasing its waiters.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(sim::WaitersOf(&other), 1u);
    for (auto& t : waiters) t.join();
    // Needed for the join: the earlier setting did not touch this event, so its waiter is still
    // blocked.
    KeSetEvent(&other, 0, FALSE);
    otherWaiter.join();
}

TEST(Waits, TimedOutWaitLeavesTheSettingForTheNext) {
    // Whatever the order of time-out and setting, the setting is either
    // taken by the wait or still there afterwards.
    for (int round = 0; round < 200; ++round) {
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        // Neither of the two accepted results, so a wait that stored nothing would fail the ASSERT
        // below.
        NTSTATUS result = STATUS_PENDING;
        std::thread waiter([&] {
            // Negative means relative, in units of 100 ns. Round 27 gives 7 * 10 = 70 units, or 7
            // us; rounds divisible by 20 give zero, a plain poll.
            LARGE_INTEGER timeout{-(round % 20) * 10};  // 0 to 19 us
            result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        });
        KeSetEvent(&event, 0, FALSE);
        // Joined before result is read, and before the event on this stack frame goes away.
        waiter.join();
        ASSERT_TRUE(result == STATUS_SUCCESS || result == STATUS_TIMEOUT) << round;
        // A wait that succeeded consumed the setting, so the state is 0; one that timed out must
        // have left it, so the state is 1.
        EXPECT_EQ(KeReadStateEvent(&event), result == STATUS_TIMEOUT ? 1 : 0) << round;
        EXPECT_EQ(sim::WaitersOf(&event), 0u);
    }
}

TEST(Waits, PairsHandingEventsBackAndForthLoseNoSetting) {
    constexpr int kPairs = 8;
    constexpr int kRounds = 2000;
    struct Pair {
        KEVENT ping, pong;
    };
    // Sized up front and never grown, because the threads keep references into it and an event
    // must not move while it is in use.
    std::vector<Pair> pairs(kPairs);
    std::vector<std::thread> threads;
    for (Pair& p : pairs) {
        // Both events are initialized before either thread of the pair starts.
        KeInitializeEvent(&p.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&p.pong, SynchronizationEvent, FALSE);
        // The two threads take strict turns, so a pair never has more than one setting outstanding
        // and no two settings can merge. A single lost one would leave both threads waiting and
        // the join below would hang.
        threads.emplace_back([&p] {
            for (int i = 0; i < kRounds; ++i) {
                KeSetEvent(&p.ping, 0, FALSE);
                KeWaitForSingleObject(&p.pong, Executive, KernelMode, FALSE, nullptr);
            }
        });
        threads.emplace_back([&p] {
            for (int i = 0; i < kRounds; ++i) {
                KeWaitForSingleObject(&p.ping, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&p.pong, 0, FALSE);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (Pair& p : pairs) {
        // 2000 settings met 2000 waits, so none may be left over.
        EXPECT_EQ(KeReadStateEvent(&p.ping), 0);
        EXPECT_EQ(KeReadStateEvent(&p.pong), 0);
    }
}

TEST(Waits, TerminationUnwindsAThreadInsideItsWait) {
    HANDLE event = nullptr;
    ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    PVOID object = nullptr;
    // WaitersOf and KeReadStateEvent take the object and not a handle, hence this reference, which
    // is dropped at the end.
    ASSERT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    // Static because the thread routine is a lambda converted to a function pointer, which cannot
    // capture.
    static HANDLE s_event;
    s_event = event;
    HANDLE thread = nullptr;
    ASSERT_EQ(NtCreateThread(
                  &thread, nullptr,
                  [](PVOID) -> ULONG {
                      NtWaitForSingleObject(s_event, kNtWaitInfinite);
                      return 7;  // never reached
                  },
                  nullptr, FALSE),
              STATUS_SUCCESS);
    // Makes sure the termination hits the thread inside its wait and not before it.
    AwaitWaiters(object, 1);
    EXPECT_EQ(NtTerminateThread(thread, 1), STATUS_SUCCESS);
    // The exit code is final only once the thread has ended. It must be the 1 given to
    // NtTerminateThread; a 7 would mean the routine had returned by itself.
    EXPECT_EQ(NtWaitForSingleObject(thread, kNtWaitInfinite), STATUS_SUCCESS);
    ULONG code = 0;
    NtQueryExitCodeThread(thread, &code);
    EXPECT_EQ(code, 1u);
    // The unwound wait must have taken its entry off the event's list, and it must not have
    // changed the event's state.
    EXPECT_EQ(sim::WaitersOf(object), 0u);
    EXPECT_EQ(KeReadStateEvent(static_cast<PRKEVENT>(object)), 0);
    ObDereferenceObject(object);
    NtClose(thread);
    NtClose(event);
}

}  // namespace
