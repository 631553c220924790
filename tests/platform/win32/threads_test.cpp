// Events, waits, threads and processes over the kernel's objects.
#include <kernel/services.h>
#include <kernel/sim.h>
#include <process.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// The second argument, FALSE, asks for auto-reset. Zero timeouts make each wait a plain test of
// the state, so no second thread is needed.
TEST(Win32Events, AutoResetEventReleasesOneWaitPerSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The wait before this one used up the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    // Takes back a signal that no wait has consumed yet.
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Win32Events, ManualResetEventStaysSignalledUntilReset) {
    // The third argument creates the event already signalled, so the first wait succeeds without a
    // SetEvent.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // An endless wait returns here only because the earlier one left the event signalled.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Win32Events, WaitTimesOutAfterItsTimeLimit) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    CloseHandle(event);
}

TEST(Win32Events, NamedEventsAreRefused) {
    // Creation with a name fails outright with ERROR_NOT_SUPPORTED; it does not fall back to an
    // unnamed event.
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\QedaEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Win32Handles, ClosingNoHandleOrAClosedHandleFails) {
    // Null and INVALID_HANDLE_VALUE are the two values Win32 functions return for no handle.
    for (HANDLE h : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
        // Cleared on each round, so the code checked below comes from this call and not the
        // previous one.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    SetLastError(0);
    // No handle is created after the first close, so the old value cannot have been given to a new
    // object.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The driver side of an event handed over by handle: referenced in the
// requesting process with the event type and EVENT_MODIFY_STATE, then set.
TEST(Win32Events, KernelReferencesTheEventByHandleAndSetsIt) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    // The kernel pointer and the Win32 handle name the same object, so the wait below sees this
    // signal.
    KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
    ObDereferenceObject(object);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // A thread handle is not an event.
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The handle is valid, so the refusal comes from the type check and is reported as a mismatch.
    EXPECT_EQ(ObReferenceObjectByHandle(thread, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    // The handle means nothing in another process.
    PEPROCESS other = sim::CreateProcess("other");
    {
        // Makes the other process current until the block ends. Handles are looked up per process,
        // so the same number no longer leads to the event.
        sim::ProcessScope scope(other);
        EXPECT_NE(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
                  STATUS_SUCCESS);
    }
    // Comes after the scope has closed, when the original process is current again and can close
    // its own event.
    sim::TerminateProcess(other);
    CloseHandle(event);
}

TEST(Win32Threads, ThreadRunsWaitsAndReportsItsExitCode) {
    // This lives on the test's stack while the thread uses it, so the thread must have ended
    // before the test returns.
    struct Shared {
        HANDLE go;
        std::atomic<DWORD> threadId{0};
    } shared{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    auto routine = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        s->threadId = GetCurrentThreadId();
        // The exit code is 42 only if the wait really succeeded, so the code also reports on the
        // wait inside the thread.
        return WaitForSingleObject(s->go, INFINITE) == WAIT_OBJECT_0 ? 42 : 1;
    };
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, routine, &shared, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    // The thread is blocked on go, so its handle is not signalled and its exit code still reads
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    SetEvent(shared.go);
    // A limit of 5 seconds makes a stuck thread fail the test instead of hanging it.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // The id handed out by CreateThread is the one the thread sees for itself.
    EXPECT_EQ(shared.threadId, id);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(shared.go);
}

TEST(Win32Threads, SuspendedThreadStartsOnResume) {
    std::atomic<bool> ran{false};
    auto routine = [](LPVOID p) -> DWORD {
        static_cast<std::atomic<bool>*>(p)->store(true);
        return 0;
    };
    HANDLE thread = CreateThread(nullptr, 0, routine, &ran, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // Allows 20 ms in which a thread that wrongly ignored CREATE_SUSPENDED would have run and set
    // the flag.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ran);
    // ResumeThread returns the previous suspend count: 1 means it has now dropped to 0 and the
    // thread runs.
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ran);
    CloseHandle(thread);
}

TEST(Win32Threads, ThreadsBelongToTheCreatingProcess) {
    PEPROCESS other = sim::CreateProcess("second");
    const DWORD otherId = sim::ProcessId(other);
    // A plain DWORD is enough, because it is read only after the wait for the thread has
    // succeeded.
    DWORD seen = 0;
    {
        // The process that is current when CreateThread is called becomes the thread's owner. The
        // thread itself then reports which process it runs in.
        sim::ProcessScope scope(other);
        HANDLE thread = CreateThread(nullptr, 0,
                                     [](LPVOID p) -> DWORD {
                                         *static_cast<DWORD*>(p) = GetCurrentProcessId();
                                         return 0;
                                     },
                                     &seen, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_EQ(seen, otherId);
    EXPECT_NE(seen, GetCurrentProcessId());
    sim::TerminateProcess(other);
}

TEST(Win32Threads, KillingAndFreezingAreNotSupported) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0,
                                 [](LPVOID p) -> DWORD { return WaitForSingleObject(p, INFINITE); }, go, 0,
                                 nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(TerminateThread(thread, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // SuspendThread signals failure by all bits set, since 0 is a valid previous count.
    EXPECT_EQ(SuspendThread(thread), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // With termination refused, the thread has to be let go through its event. That it then ends
    // normally shows the refused calls left it unharmed.
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST(Win32Threads, RuntimeThreadStarters) {
    unsigned id = 0;
    // Returns 0 on failure. On success the handle belongs to the caller, who can wait on it, read
    // the exit code and must close it.
    const uintptr_t ex = _beginthreadex(nullptr, 0, [](void*) -> unsigned { return 5; }, nullptr, 0, &id);
    ASSERT_NE(ex, 0u);
    HANDLE exHandle = reinterpret_cast<HANDLE>(ex);
    ASSERT_EQ(WaitForSingleObject(exHandle, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(exHandle, &code);
    EXPECT_EQ(code, 5u);
    EXPECT_NE(id, 0u);
    CloseHandle(exHandle);

    // _beginthread's handle is the runtime's: the thread closes it itself.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The handle may be closed by the time it could be waited on, so the thread reports through an
    // event instead.
    const uintptr_t plain = _beginthread([](void* e) { SetEvent(static_cast<HANDLE>(e)); }, 0, done);
    // Failure here is -1, not 0 as with _beginthreadex.
    ASSERT_NE(plain, static_cast<uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    CloseHandle(done);
}

TEST(Win32Processes, OwnProcessOpensAndIsNotWow64) {
    EXPECT_EQ(GetCurrentProcessId(), sim::ProcessId(sim::DefaultProcess()));
    HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    // Starts as the opposite of the expected answer, so the check fails if the call writes
    // nothing.
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(self, &wow64));
    EXPECT_FALSE(wow64);
    EXPECT_TRUE(CloseHandle(self));

    SetLastError(0);
    // An id that no process has is reported as a bad parameter, not as something not found.
    EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Win32Processes, Wow64ProcessIsReportedAsSuch) {
    // The second argument makes this a Wow64 process, one that runs 32-bit code on the 64-bit
    // system.
    PEPROCESS process = sim::CreateProcess("wow", true);
    {
        sim::ProcessScope scope(process);
        HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
        ASSERT_NE(self, nullptr);
        BOOL wow64 = FALSE;
        ASSERT_TRUE(IsWow64Process(self, &wow64));
        EXPECT_TRUE(wow64);
        CloseHandle(self);
        // Set back so that the answer for the GetCurrentProcess handle is seen on its own, not
        // left over from the opened handle.
        wow64 = FALSE;
        ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_TRUE(wow64);
        SYSTEM_INFO info{};
        // Inside a Wow64 process this call describes the 32-bit view, so it answers Intel although
        // the system is AMD64.
        GetSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
    }
    sim::TerminateProcess(process);
}

TEST(Win32Processes, NativeSystemIsAmd64) {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    // Pins the number behind the constant as well, so a wrong definition in the header would show.
    EXPECT_EQ(info.wProcessorArchitecture, 9);
    // Only a minimum is checked, leaving the processor count free to vary.
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_EQ(info.dwPageSize, 4096u);
}

}  // namespace
