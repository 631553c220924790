// Object manager and dispatcher objects: events by handle with type and
// access checks, per-process handle tables, waits, and user threads.
#include "fake_machine.h"

#include <kernel/services.h>
#include <wdm.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Closes its handle at scope end, in the process that is current then. A null handle, as after a
// failed create, is skipped.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr) NtClose(h);
    }
};

TEST(Objects, ReferenceByHandleChecksTypeAndAccess) {
    Handle full, syncOnly, thread;
    ASSERT_EQ(NtCreateEvent(&full.h, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    // A second handle to the same event with fewer rights, so a different result in the table
    // comes from the handle and not from the object.
    ASSERT_EQ(NtDuplicateHandle(full.h, &syncOnly.h, SYNCHRONIZE), STATUS_SUCCESS);
    ASSERT_EQ(NtCreateThread(&thread.h, nullptr, [](PVOID) -> ULONG { return 0; }, nullptr, FALSE), STATUS_SUCCESS);

    // Each row is one lookup and the status it must give. A null type asks for no particular
    // object type.
    struct Case {
        const char* what;
        HANDLE handle;
        ACCESS_MASK access;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS expected;
    } cases[] = {
        {"event with modify right", full.h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, STATUS_SUCCESS},
        {"handle without modify right", syncOnly.h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
         STATUS_ACCESS_DENIED},
        {"kernel mode skips the access check", syncOnly.h, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode,
         STATUS_SUCCESS},
        {"thread is not an event", thread.h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
         STATUS_OBJECT_TYPE_MISMATCH},
        {"never issued", reinterpret_cast<HANDLE>(0x7770), SYNCHRONIZE, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"null", nullptr, SYNCHRONIZE, nullptr, UserMode, STATUS_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        PVOID obj = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, c.access, c.type, c.mode, &obj, nullptr), c.expected) << c.what;
        // A successful lookup adds a reference, which would otherwise keep the object alive after
        // its handles close.
        if (obj != nullptr) ObDereferenceObject(obj);
        // Uses the pointer as a flag only: a failed lookup must leave it null.
        EXPECT_EQ(obj != nullptr, c.expected == STATUS_SUCCESS) << c.what;
    }
    // Lets the thread finish before its handle is closed.
    NtWaitForSingleObject(thread.h, kNtWaitInfinite);
}

TEST(Objects, HandleTablesArePerProcess) {
    Handle mine;
    ASSERT_EQ(NtCreateEvent(&mine.h, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    PEPROCESS other = sim::CreateProcess("other");
    {
        sim::ProcessScope as(other);
        // The handle is valid in the default process, but the lookup goes through the table of the
        // current one.
        EXPECT_EQ(NtSetEvent(mine.h, nullptr), STATUS_INVALID_HANDLE);
        EXPECT_NE(NtCurrentProcessId(), sim::ProcessId(sim::DefaultProcess()));
        HANDLE theirs;
        ASSERT_EQ(NtCreateEvent(&theirs, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(NtSetEvent(theirs, nullptr), STATUS_SUCCESS);
    }
    // Starts at -1, which is no event state, so the 0 below must have been written by the call.
    LONG previous = -1;
    EXPECT_EQ(NtResetEvent(mine.h, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 0);  // the other process set its own event, not ours
    // The handle opened inside the scope was left open on purpose, so that termination has
    // something to close.
    EXPECT_EQ(sim::HandleCount(other), 1u);
    sim::TerminateProcess(other);  // closes the other process's handle
}

TEST(Objects, EventKindsAndWaits) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    // A zero timeout tests the event and returns at once, without blocking.
    LARGE_INTEGER poll{0};

    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // The return value is the state before the call, so 0 means the event was not yet set.
    EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);  // notification events stay set

    // This event was created set, so the first wait succeeds and uses up the signal.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);  // a satisfied wait resets it
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);

    // A waiter on another thread wakes when the event is set.
    std::atomic<NTSTATUS> waited{-1};
    std::thread waiter([&] { waited = KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr); });
    // May run before the waiter has begun to wait. The event then stays set and the wait returns
    // at once, so no ordering between the threads is needed.
    KeSetEvent(&synchronization, 0, FALSE);
    waiter.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);

    LARGE_INTEGER shortWait{-20 * 10000};  // 20 ms
    auto start = std::chrono::steady_clock::now();
    // The waiter's successful wait reset the event, so nothing ends this one early. The interval
    // is relative: 200000 units of 100 ns make 20 ms, measured here on the host's steady clock.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Threads, BelongToTheirCreatorsProcessAndReportExitCode) {
    PEPROCESS app = sim::CreateProcess("app", true);
    static std::atomic<ULONG> seenPid{0};
    // Starts at a level the test does not expect, so a routine that never ran cannot pass for one
    // at PASSIVE_LEVEL.
    static std::atomic<KIRQL> seenIrql{HIGH_LEVEL};
    HANDLE thread = nullptr;
    ULONG tid = 0;
    {
        sim::ProcessScope as(app);
        ASSERT_EQ(NtCreateThread(
                      &thread, &tid,
                      [](PVOID p) -> ULONG {
                          seenPid = NtCurrentProcessId();
                          seenIrql = KeGetCurrentIrql();
                          // Returns its parameter, so the exit code of 42 shows that both the
                          // argument and the result got through.
                          return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p));
                      },
                      reinterpret_cast<PVOID>(42), FALSE),
                  STATUS_SUCCESS);
        EXPECT_EQ(NtWaitForSingleObject(thread, kNtWaitInfinite), STATUS_SUCCESS);
        ULONG code = 0;
        EXPECT_EQ(NtQueryExitCodeThread(thread, &code), STATUS_SUCCESS);
        EXPECT_EQ(code, 42u);
        ULONG queried = 0;
        EXPECT_EQ(NtQueryThreadId(thread, &queried), STATUS_SUCCESS);
        EXPECT_EQ(queried, tid);
        // Closed inside the scope, because the handle lives in the table of app.
        EXPECT_EQ(NtClose(thread), STATUS_SUCCESS);

        HANDLE self = nullptr;
        ASSERT_EQ(NtOpenProcess(&self, PROCESS_QUERY_LIMITED_INFORMATION, sim::ProcessId(app)), STATUS_SUCCESS);
        BOOLEAN wow64 = FALSE;
        EXPECT_EQ(NtQueryWow64Process(self, &wow64), STATUS_SUCCESS);
        // Matches the true passed when app was created.
        EXPECT_TRUE(wow64);
        NtClose(self);
    }
    EXPECT_EQ(seenPid.load(), sim::ProcessId(app));
    EXPECT_EQ(seenIrql.load(), PASSIVE_LEVEL);
    HANDLE none;
    EXPECT_EQ(NtOpenProcess(&none, PROCESS_QUERY_INFORMATION, 0x7FFFFFF0), STATUS_INVALID_CID);
    sim::TerminateProcess(app);
}

TEST(Threads, SuspendedStartAndTerminationAtAWait) {
    static std::atomic<int> ran;
    static HANDLE neverSet;
    // Static values outlive one run of the test, so a repeat in the same host process has to start
    // from 0 again.
    ran = 0;
    ASSERT_EQ(NtCreateEvent(&neverSet, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    HANDLE thread;
    ASSERT_EQ(NtCreateThread(
                  &thread, nullptr,
                  [](PVOID) -> ULONG {
                      ran = 1;
                      NtWaitForSingleObject(neverSet, kNtWaitInfinite);
                      ran = 2;  // never reached: terminated inside the wait
                      return 0;
                  },
                  nullptr, TRUE),
              STATUS_SUCCESS);
    // The thread was created suspended, so the 30 ms wait times out and the routine has not stored
    // 1.
    EXPECT_EQ(NtWaitForSingleObject(thread, 30), STATUS_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(NtResumeThread(thread, nullptr), STATUS_SUCCESS);
    while (ran.load() == 0) std::this_thread::yield();
    // The loop above proves that 1 was stored, not that the wait has begun. The request may come
    // just before it or during it, and the outcome must be the same.
    EXPECT_EQ(NtTerminateThread(thread, 1), STATUS_SUCCESS);
    EXPECT_EQ(NtWaitForSingleObject(thread, kNtWaitInfinite), STATUS_SUCCESS);
    ULONG code = 0;
    NtQueryExitCodeThread(thread, &code);
    // The code given to NtTerminateThread, not the routine's own 0.
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(ran.load(), 1);
    NtClose(thread);
    // Closed last, after the thread that waited on it has ended.
    NtClose(neverSet);
}

TEST(Objects, ReferenceWithoutHandleIsAnOrphan) {
    HANDLE h;
    ASSERT_EQ(NtCreateEvent(&h, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    PVOID event = nullptr;
    // Takes a reference of its own, which does not depend on the handle closed next.
    ASSERT_EQ(ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr),
              STATUS_SUCCESS);
    NtClose(h);
    // The driver-style reference keeps the event alive and usable.
    EXPECT_EQ(KeSetEvent(static_cast<PRKEVENT>(event), 0, FALSE), 0);
    {
        sim::BugCheckTrap trap;
        // An object that is still referenced but has no handle left is what this check reports, by
        // throwing.
        EXPECT_THROW(sim::CheckNoOrphanedObjects("test"), sim::BugCheckError);
    }
    // Drops the last reference, after which the same check finds nothing to report.
    ObDereferenceObject(event);
    EXPECT_NO_THROW(sim::CheckNoOrphanedObjects("test"));
}

}  // namespace
