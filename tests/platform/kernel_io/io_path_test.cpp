// The user-side path into a driver: open by interface path, device I/O
// control with METHOD_BUFFERED copies, pending and cancelled requests,
// clean-up and close, and the handle and buffer checks on the way in.

#include "machine.h"

#include <sys/mman.h>

#include <cctype>
#include <cstring>
#include <future>
#include <thread>

namespace iotest {
namespace {

using IoPathTest = MachineTest;

// Follows one buffered request both ways. The first input byte is 5, and the driver is expected to
// report five bytes, 0xA0 to 0xA4, of which exactly that many may reach the caller's 16-byte
// buffer.
TEST_F(IoPathTest, BufferedControlCopiesInputInAndInformationBytesBack) {
    BootAndInstall();
    HANDLE handle = Open(0);
    UCHAR in[6] = {5, 1, 2, 3, 4, 5};
    UCHAR out[16];
    // The pattern differs from the bytes the driver writes, so a copy that ran past Information
    // would show in bytes 5 to 15.
    std::memset(out, 0x55, sizeof out);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(Control(handle, kIoctlFill, in, sizeof in, out, sizeof out, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0xA0 + i) << i;
    for (size_t i = 5; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x55) << "byte " << i << " past Information";
    {
        // The guard ends with this block, before NtClose sends the driver its clean-up and close
        // requests; the driver's records are read under this same lock.
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        ASSERT_EQ(TestDriver().inputs.size(), 1u);
        EXPECT_EQ(TestDriver().inputs[0], std::vector<UCHAR>(in, in + sizeof in));
        EXPECT_EQ(TestDriver().lastRequestorMode, UserMode);
    }
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(TestDriver().lock);
    // One open and one close give exactly these three requests, with clean-up ahead of close. The
    // device control is not part of this list.
    EXPECT_EQ(TestDriver().fileRequests, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(IoPathTest, BuffersOfTheOtherMethods) {
    BootAndInstall();
    HANDLE handle = Open(0);
    // Nothing to carry: no system buffer at all.
    EXPECT_EQ(Control(handle, kIoctlFill, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(TestDriver().sawNullSystemBuffer);
    // METHOD_NEITHER hands over the caller's addresses untouched.
    UCHAR in[4] = {};
    UCHAR out[4] = {};
    EXPECT_EQ(Control(handle, kIoctlNeither, in, sizeof in, out, sizeof out), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        // Comparing pointers instead of contents is what proves that no copy was made on the way.
        EXPECT_EQ(TestDriver().neitherInput, in);
        EXPECT_EQ(TestDriver().neitherOutput, out);
        EXPECT_TRUE(TestDriver().sawNullSystemBuffer);
    }
    NtClose(handle);
}

// Runs a table of bad and good calls through the same control service. The two kIoctlWrite rows
// differ only in the access their handle was opened with, so the status must come from the
// handle's granted access.
TEST_F(IoPathTest, HandlesAccessAndBuffersAreCheckedBeforeTheDriverRuns) {
    BootAndInstall();
    HANDLE readWrite = Open(0);
    HANDLE readOnly = nullptr;
    ASSERT_EQ(OpenPath(Paths()[0], &readOnly, GENERIC_READ), STATUS_SUCCESS);
    HANDLE event = nullptr;
    // A valid handle of the wrong type, which has to be told apart from the handles that do not
    // exist at all.
    ASSERT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    UCHAR out[8];
    // The address is really allocated, so a refusal of it as input comes from its lying in kernel
    // space and not from the memory being absent.
    auto* kernel = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag));

    struct Case {
        const char* what;
        HANDLE handle;
        ULONG code;
        void* in;
        ULONG inLength;
        NTSTATUS expected;
    } cases[] = {
        {"handle 0", nullptr, kIoctlFill, nullptr, 0, STATUS_INVALID_HANDLE},
        {"handle -1", reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)), kIoctlFill, nullptr, 0, STATUS_INVALID_HANDLE},
        {"an event handle", event, kIoctlFill, nullptr, 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"write access on a read-only handle", readOnly, kIoctlWrite, nullptr, 0, STATUS_ACCESS_DENIED},
        {"write access on a read-write handle", readWrite, kIoctlWrite, nullptr, 0, STATUS_SUCCESS},
        {"input in kernel space", readWrite, kIoctlFill, kernel, 16, STATUS_ACCESS_VIOLATION},
        {"input at a low address", readWrite, kIoctlFill, reinterpret_cast<void*>(0x100), 4, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        // Every kIoctlFill row is expected to fail, so the number of recorded inputs must stand
        // still across the call. The kIoctlWrite rows are left out of that check because one of
        // them succeeds.
        size_t before = TestDriver().inputs.size();
        EXPECT_EQ(Control(c.handle, c.code, c.in, c.inLength, out, sizeof out), c.expected) << c.what;
        if (c.code == kIoctlFill) {
            EXPECT_EQ(TestDriver().inputs.size(), before) << c.what << ": the driver ran";
        }
    }
    // Freed only after the loop, since one row passes this address, and with the tag it was
    // allocated under.
    ExFreePoolWithTag(kernel, kTestTag);
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(readOnly), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(readWrite), STATUS_SUCCESS);
}

TEST_F(IoPathTest, CopyBackIntoAReadOnlyPageFaultsTheRequest) {
    BootAndInstall();
    HANDLE handle = Open(0);
    // The page is mapped and readable but not writable, so it is the write of the results that
    // fails, after the driver has finished.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The request must produce output: with nothing to copy back, the page would not be written
    // and no fault could occur.
    UCHAR in[1] = {4};
    IO_STATUS_BLOCK iosb{};
    // The caller gets the copy's failure even though the driver has already handled the request,
    // so an error status here does not mean that the driver had no effect.
    EXPECT_EQ(Control(handle, kIoctlFill, in, sizeof in, page, 8, &iosb), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(TestDriver().inputs.size(), 1u);  // the driver did run
    munmap(page, 4096);
    NtClose(handle);
}

// Completes one pending request with an Information of 3, the count the waiting caller then has to
// see. It runs as a DPC, at DISPATCH_LEVEL, so it must not block.
void CompleteFromDpc(PKDPC, PVOID, PVOID, PVOID) { TestDriver().CompletePending(STATUS_SUCCESS, 3); }

// The control call blocks until completion, so it runs in a thread of its own while the test
// thread plays the device that finishes the work later.
TEST_F(IoPathTest, PendingRequestWaitsUntilADpcCompletesIt) {
    BootAndInstall();
    HANDLE handle = Open(0);
    // The explicit launch policy matters: a deferred call would start only at get(), and
    // WaitPending() would have nothing to wait for.
    auto caller = std::async(std::launch::async, [&] {
        UCHAR in[4] = {9, 9, 9, 9};
        UCHAR out[8] = {};
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = Control(handle, kIoctlPend, in, sizeof in, out, sizeof out, &iosb);
        return std::make_pair(status, iosb.Information);
    });
    // Without this wait the DPC could run before the request is pending and find nothing to
    // complete.
    ASSERT_TRUE(TestDriver().WaitPending(1));
    // A timeout shows that the call is still blocked. A slow machine cannot make this fail by
    // mistake, since a late thread also times out.
    EXPECT_EQ(caller.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    KDPC dpc;
    KeInitializeDpc(&dpc, CompleteFromDpc, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    auto [status, information] = caller.get();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(information, 3u);
    // The DPC object is on this function's stack, and the caller may wake before the DPC routine
    // has returned. Flushing makes sure that the routine is done before the object goes away.
    KeFlushQueuedDpcs();
    NtClose(handle);
}

TEST_F(IoPathTest, CancelledRequestReturnsStatusCancelled) {
    BootAndInstall();
    HANDLE handle = Open(0);
    auto caller = std::async(std::launch::async, [&] { return Control(handle, kIoctlPend, nullptr, 0, nullptr, 0); });
    ASSERT_TRUE(TestDriver().WaitPending(1));
    // IoCancelIrp returns TRUE when the request had a cancel routine to call, so this also checks
    // that the driver made its pending request cancellable.
    EXPECT_TRUE(IoCancelIrp(TestDriver().OldestPending()));
    EXPECT_EQ(caller.get(), STATUS_CANCELLED);
    EXPECT_EQ(TestDriver().PendingCount(), 0u);
    NtClose(handle);
}

// Both handles refer to the same device and each has one request pending in its own thread.
// Closing the first must end its request and leave the other blocked.
TEST_F(IoPathTest, ClosingOneHandleCancelsOnlyItsOwnPendingRequests) {
    BootAndInstall();
    HANDLE first = Open(0);
    HANDLE second = Open(0);
    // The inner lambda takes the handle by value, because the parameter is gone by the time the
    // thread uses it.
    auto pendOn = [](HANDLE handle) {
        return std::async(std::launch::async, [handle] { return Control(handle, kIoctlPend, nullptr, 0, nullptr, 0); });
    };
    auto onFirst = pendOn(first);
    // Waiting for one and then for two pending requests fixes their order in the driver and makes
    // sure that both are there before the close.
    ASSERT_TRUE(TestDriver().WaitPending(1));
    auto onSecond = pendOn(second);
    ASSERT_TRUE(TestDriver().WaitPending(2));

    EXPECT_EQ(NtClose(first), STATUS_SUCCESS);
    EXPECT_EQ(onFirst.get(), STATUS_CANCELLED);
    EXPECT_EQ(TestDriver().PendingCount(), 1u);
    EXPECT_EQ(onSecond.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // Releases the second thread; without a completion, the get() below would block for good.
    EXPECT_TRUE(TestDriver().CompletePending(STATUS_SUCCESS, 0));
    EXPECT_EQ(onSecond.get(), STATUS_SUCCESS);
    NtClose(second);
}

// Opens the same device under several spellings of its name, then tries an unknown link, a path
// with one character too many and an empty path.
TEST_F(IoPathTest, OpenResolvesInterfaceSymbolicLinkAndDevicePaths) {
    BootAndInstall();
    std::u16string link = u"\\DosDevices\\IoTestLink";
    std::u16string target = u"\\Device\\IoTest0";
    // UNICODE_STRING lengths count bytes, not characters, hence the factor of two. The structure
    // only points at the text, so both strings must outlive it.
    UNICODE_STRING linkName{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    UNICODE_STRING targetName{static_cast<USHORT>(target.size() * 2), static_cast<USHORT>(target.size() * 2),
                              target.data()};
    ASSERT_EQ(IoCreateSymbolicLink(&linkName, &targetName), STATUS_SUCCESS);

    std::string interfacePath = Paths()[0];
    std::string lower = interfacePath;
    // The cast to unsigned char is needed because std::tower's narrow counterpart std::tolower is
    // undefined for negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string path;
        NTSTATUS expected;
    } cases[] = {
        {interfacePath, STATUS_SUCCESS},
        {lower, STATUS_SUCCESS},  // names compare case-insensitively
        {"\\??\\" + interfacePath.substr(4), STATUS_SUCCESS},
        {"\\\\.\\IoTestLink", STATUS_SUCCESS},
        {"\\Device\\IoTest0", STATUS_SUCCESS},
        {"\\\\.\\NoSuchLink", STATUS_OBJECT_NAME_NOT_FOUND},
        {interfacePath + "x", STATUS_OBJECT_NAME_NOT_FOUND},
        {"", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        HANDLE handle = nullptr;
        EXPECT_EQ(OpenPath(c.path, &handle), c.expected) << c.path;
        // The handle starts as null in each round, so only one that was really handed out is
        // closed.
        if (handle != nullptr) NtClose(handle);
    }
    EXPECT_EQ(IoDeleteSymbolicLink(&linkName), STATUS_SUCCESS);
}

// Calls no Boot() of its own: Paths() is the first service used, and that call has to bring up the
// machine through the provider.
TEST_F(IoPathTest, ServicesBootTheMachineThroughTheProviderOnFirstUse) {
    int calls = 0;
    sim::io::SetMachineProvider([&] {
        ++calls;
        Boot();
        Install();
    });
    std::vector<std::string> paths = Paths();
    // The provider captures locals of this test by reference, so it must be taken out before the
    // function returns.
    sim::io::SetMachineProvider(nullptr);
    EXPECT_EQ(calls, 1);
    // One interface for each of the two boards that SetUp() inserted.
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_TRUE(sim::io::PnpRunning());
}

}  // namespace
}  // namespace iotest
