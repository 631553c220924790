// Library entry routines: process attach at registration, detach at exit or
// on demand, thread notifications for threads this layer starts.
#include <win32/sim.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Registers small entry routines that note each call they get, then compares the notes with the
// expected order of attach and detach. The routines write to one shared list through Record, and
// tests empty it with TakeSeen, so each check sees only what happened since the last one. The exit
// test is different: its child process reports through standard error.
struct Notification {
    char routine;
    HINSTANCE instance;
    DWORD reason;
    DWORD threadId;
};

// Guards g_Seen, because entry routines also run on the threads a test starts.
std::mutex g_Lock;
std::vector<Notification> g_Seen;

// The thread id is read here, on the calling thread, so it tells which thread delivered the
// notification.
void Record(char routine, HINSTANCE instance, DWORD reason) {
    std::lock_guard guard(g_Lock);
    g_Seen.push_back({routine, instance, reason, GetCurrentThreadId()});
}

BOOL EntryA(HINSTANCE instance, DWORD reason, LPVOID) {
    Record('A', instance, reason);
    return TRUE;
}
BOOL EntryB(HINSTANCE instance, DWORD reason, LPVOID) {
    Record('B', instance, reason);
    return TRUE;
}
// Returning FALSE to process attach makes the registration fail.
BOOL RefusingEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    Record('R', instance, reason);
    return FALSE;
}

std::vector<Notification> TakeSeen() {
    std::lock_guard guard(g_Lock);
    std::vector<Notification> out;
    out.swap(g_Seen);
    return out;
}

class Win32DllEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // Detach comes first because it may add notifications itself, which TakeSeen then
        // discards.
        win32sim::DetachDlls();
        TakeSeen();
    }
    void TearDown() override {
        win32sim::DetachDlls();
        TakeSeen();
    }
};

TEST_F(Win32DllEntry, AttachAtRegistrationAndDetachNewestFirst) {
    ASSERT_TRUE(Win32RegisterDllEntry(EntryA));
    ASSERT_TRUE(Win32RegisterDllEntry(EntryB));
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].routine, 'A');
    EXPECT_EQ(seen[0].reason, DLL_PROCESS_ATTACH);
    // Attach runs on the registering thread, before the registration returns.
    EXPECT_EQ(seen[0].threadId, GetCurrentThreadId());
    EXPECT_EQ(seen[1].routine, 'B');
    EXPECT_NE(seen[0].instance, seen[1].instance);
    const HINSTANCE instanceA = seen[0].instance;

    win32sim::DetachDlls();
    seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].routine, 'B');
    EXPECT_EQ(seen[0].reason, DLL_PROCESS_DETACH);
    EXPECT_EQ(seen[1].routine, 'A');
    EXPECT_EQ(seen[1].instance, instanceA);

    win32sim::DetachDlls();  // already detached: nothing more
    EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(Win32DllEntry, AFailedAttachGetsNoFurtherCalls) {
    EXPECT_FALSE(Win32RegisterDllEntry(RefusingEntry));
    EXPECT_FALSE(Win32RegisterDllEntry(nullptr));
    win32sim::DetachDlls();
    const auto seen = TakeSeen();
    // The one entry is the refused attach: neither the null routine nor the later detach adds
    // another.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reason, DLL_PROCESS_ATTACH);
}

DWORD ReturnSeven(LPVOID) { return 7; }

TEST_F(Win32DllEntry, ThreadsStartedHereBringThreadNotifications) {
    ASSERT_TRUE(Win32RegisterDllEntry(EntryA));
    // Drops the process attach so that only thread notifications are counted.
    TakeSeen();
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    // The detach must be recorded by the time the thread's handle is signalled, as the list is
    // read next.
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    const auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].reason, DLL_THREAD_ATTACH);
    EXPECT_EQ(seen[0].threadId, id);
    EXPECT_EQ(seen[1].reason, DLL_THREAD_DETACH);
    EXPECT_EQ(seen[1].threadId, id);
}

BOOL PrintingEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) std::fprintf(stderr, "process detach delivered\n");
    return TRUE;
}

TEST_F(Win32DllEntry, ProcessExitDeliversDetach) {
    // This style runs the test binary again for the child, which avoids forking while other
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Win32RegisterDllEntry(PrintingEntry);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "process detach delivered");
}

}  // namespace
