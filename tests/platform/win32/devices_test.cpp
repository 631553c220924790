// Device-interface enumeration, device files and I/O control through the
// kernel to the test driver.
#include "test_driver.h"

#include <setupapi.h>
#include <windows.h>

#include <kernel/sim.h>
#include <kernel/sim_io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using w32test::kInterfaceGuid;

// Drives the setup, file and device-control calls against a simulated machine with three boards.
// The usual path runs from an interface GUID to a device set, to an interface record, to a path,
// then through CreateFileA to a handle that carries control codes to the test driver. The w32test
// functions are the driver's side: they list the file requests it saw and complete the ones it
// held back. Failures are checked as a return value together with GetLastError, which some tests
// clear first so that an old value cannot pass.
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// The device paths of a class as a caller of the setup interface sees them,
// with the record sizes of a 32-bit process.
std::vector<std::string> EnumeratePaths(const GUID& guid) {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, kPresentInterfaces);
    // Failure gives the same empty list as a class without interfaces; callers that index use at()
    // or check the size first.
    if (set == INVALID_HANDLE_VALUE) return paths;
    // The count is not known in advance: the loop ends at the first index the enumeration refuses.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = kSpDeviceInterfaceDataSize32;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
        DWORD needed = 0;
        // Meant to fail: with no buffer the call only reports the size the record needs.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<char> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // This is the size of the fixed record, not of the buffer; passing the buffer size is
        // refused, as the detail test shows.
        detail->cbSize = kSpDeviceInterfaceDetailDataSize32;
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Shares reading and writing so that a board can be open more than once, and asks for plain
// blocking I/O, as overlapped opens are refused.
HANDLE OpenBoard(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class Win32Devices : public ::testing::Test {
protected:
    // A new machine for each test, with boards in slots 0 to 2. Enumeration lists them in that
    // order, which tests that unplug or remove one depend on.
    void SetUp() override { m_Machine.emplace(3); }
    void TearDown() override { m_Machine.reset(); }
    void Unplug(size_t slot) { m_Machine->Unplug(slot); }

    // Optional so that the machine is built in SetUp and gone by the end of TearDown.
    std::optional<w32test::TestMachine> m_Machine;
};

TEST_F(Win32Devices, EnumerationEndsWithNoMoreItems) {
    HDEVINFO set = SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kSpDeviceInterfaceDataSize32;
    for (DWORD i = 0; i < 3; ++i) {
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, i, &data)) << i;
        EXPECT_EQ(data.InterfaceClassGuid, kInterfaceGuid);
        EXPECT_EQ(data.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
    }
    SetLastError(0);
    // Indices 0 to 2 are the three boards, so 3 is the first past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, 3, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Another class in the same set has no members.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &w32test::kUnusedGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // Destroying the set twice shows that its handle is no longer accepted after the first time.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A class without interfaces is an empty set, not a failure.
    set = SetupDiGetClassDevsA(&w32test::kUnusedGuid, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &w32test::kUnusedGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32Devices, DetailQueryReportsItsSizeAndChecksTheRecord) {
    HDEVINFO set = SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kSpDeviceInterfaceDataSize32;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, 0, &data));

    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Five bytes are the 4-byte cbSize and the terminating null, so anything above that means the
    // path is not empty.
    ASSERT_GT(needed, 5u);

    // The 8 extra bytes are a guard: a write past the required size would replace a 'z'.
    std::vector<char> buffer(needed + 8, 'z');
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    struct Case {
        DWORD cbSize;
        DWORD size;
        DWORD error;  // 0: success
    };
    // Two record sizes succeed, 32-bit and native. One byte short of needed is an insufficient
    // buffer, while 4 bytes cannot hold even the fixed part of the record and count as an invalid
    // one.
    const Case cases[] = {
        {kSpDeviceInterfaceDetailDataSize32, needed, 0},
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), needed, 0},
        {kSpDeviceInterfaceDetailDataSize32, needed - 1, ERROR_INSUFFICIENT_BUFFER},
        {needed, needed, ERROR_INVALID_USER_BUFFER},  // the buffer size is not the record size
        {0, needed, ERROR_INVALID_USER_BUFFER},
        {kSpDeviceInterfaceDetailDataSize32, 4, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        detail->cbSize = c.cbSize;
        DWORD required = 0;
        // Cleared in each round because the successful cases expect the last error to be still 0
        // afterwards.
        SetLastError(0);
        const BOOL ok = SetupDiGetDeviceInterfaceDetailA(set, &data, detail, c.size, &required, nullptr);
        EXPECT_EQ(ok != FALSE, c.error == 0) << c.cbSize << "/" << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.cbSize << "/" << c.size;
        if (c.error == 0) {
            EXPECT_EQ(required, needed);
            // The required size is the path plus 4 bytes of cbSize and 1 null: a path of 60
            // characters needs 65. The native record size gives the same figure.
            EXPECT_EQ(std::strlen(detail->DevicePath) + 5, needed);
            EXPECT_EQ(buffer[needed], 'z');  // nothing written past the required size
        }
    }

    // The interface record's size is checked too; the native one is accepted.
    data.cbSize = 24;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, 1, &data));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Win32Devices, ClassDevsRefusesWhatIsNotModelled) {
    EXPECT_EQ(SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, kPresentInterfaces), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SP_DEVICE_INTERFACE_DATA data{};
    // A valid size, so the failure below can only come from the handle.
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(reinterpret_cast<HDEVINFO>(0x1234), nullptr, &kInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32Devices, ASetIsASnapshot) {
    HDEVINFO before = SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    // The set was taken with three boards. A new enumeration finds two, yet index 2 of the old set
    // must still answer.
    Unplug(1);
    EXPECT_EQ(EnumeratePaths(kInterfaceGuid).size(), 2u);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kSpDeviceInterfaceDataSize32;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(before, nullptr, &kInterfaceGuid, 2, &data));
    SetupDiDestroyDeviceInfoList(before);

}

TEST_F(Win32Devices, WithoutPresentFlagDisabledInterfacesAreListedInactive) {
    // A removed device whose board is still in its slot keeps its interface,
    // disabled.
    ASSERT_EQ(sim::io::RemoveDevice(1), STATUS_SUCCESS);
    EXPECT_EQ(EnumeratePaths(kInterfaceGuid).size(), 2u);
    HDEVINFO all = SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(all, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kSpDeviceInterfaceDataSize32;
    // Only the active bit is kept. The removed board in slot 1 keeps its place between the other
    // two and shows as 0.
    std::vector<DWORD> flags;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(all, nullptr, &kInterfaceGuid, i, &data); ++i)
        flags.push_back(data.Flags & SPINT_ACTIVE);
    EXPECT_EQ(flags, (std::vector<DWORD>{SPINT_ACTIVE, 0, SPINT_ACTIVE}));
    SetupDiDestroyDeviceInfoList(all);
}

TEST_F(Win32Devices, OpenControlAndCloseReachTheDriverInOrder) {
    const auto paths = EnumeratePaths(kInterfaceGuid);
    ASSERT_EQ(paths.size(), 3u);
    HANDLE board = OpenBoard(paths[0]);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);

    char in[100];
    for (int i = 0; i < 100; ++i) in[i] = static_cast<char>(i);
    char out[100] = {};
    // A value no echo here returns, so 100 must have been written by the call.
    DWORD returned = 12345;
    ASSERT_TRUE(DeviceIoControl(board, w32test::kIoctlEcho, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 100u);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    // The byte count is optional.
    EXPECT_TRUE(DeviceIoControl(board, w32test::kIoctlEcho, in, 8, out, 4, nullptr, nullptr));

    ASSERT_TRUE(CloseHandle(board));
    // Closing the only handle sends cleanup and then close. The two control requests sent in
    // between are not part of this list.
    EXPECT_EQ(w32test::TakeFileRequests(), (std::vector<UCHAR>{0x00 /*create*/, 0x12 /*cleanup*/, 0x02 /*close*/}));

    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(board, w32test::kIoctlEcho, in, 4, out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(board));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32Devices, FailedRequestsReportTheMappedError) {
    // at() throws when no path was found, so the test fails here instead of reading past the end.
    HANDLE board = OpenBoard(EnumeratePaths(kInterfaceGuid).at(0));
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    const Case cases[] = {
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases) {
        // The input buffer carries the status the driver is to fail with, so each row picks its
        // own error.
        NTSTATUS status = c.status;
        // Starts at a non-zero value to prove that a failed request sets the count to 0.
        DWORD returned = 99;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(board, w32test::kIoctlFail, &status, sizeof status, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(returned, 0u);
    }
    char out[4];
    EXPECT_FALSE(DeviceIoControl(board, 0x222000 /*not the test driver's*/, nullptr, 0, out, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // A buffer the kernel cannot read fails before the driver sees it.
    EXPECT_FALSE(DeviceIoControl(board, w32test::kIoctlEcho, reinterpret_cast<LPVOID>(0x10), 8, out, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);

    // The handle was opened for blocking I/O, and an OVERLAPPED structure is refused instead of
    // being ignored.
    OVERLAPPED overlapped{};
    EXPECT_FALSE(DeviceIoControl(board, w32test::kIoctlEcho, out, 4, out, 4, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(board);
}

TEST_F(Win32Devices, PendedRequestBlocksUntilTheDriverCompletesIt) {
    HANDLE board = OpenBoard(EnumeratePaths(kInterfaceGuid).at(2));
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    // Atomic because it is read while the caller may still be running. The plain variables below
    // are read only after the join.
    std::atomic<bool> returned{false};
    BOOL ok = FALSE;
    DWORD bytes = 0;
    unsigned char out[16] = {};
    std::thread caller([&] {
        ok = DeviceIoControl(board, w32test::kIoctlPend, nullptr, 0, out, sizeof out, &bytes, nullptr);
        returned = true;
    });
    ASSERT_TRUE(w32test::WaitForPended(5000));
    // Gives a call that wrongly returns early time to show itself before the check.
    Sleep(20);
    EXPECT_FALSE(returned);
    // Completes with 6 bytes: out[0] to out[5] are filled, and out[6] must keep its 0 because only
    // the reported count is copied back.
    w32test::CompletePended(6);
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[5], 0xA5);
    EXPECT_EQ(out[6], 0);
    CloseHandle(board);
}

TEST_F(Win32Devices, DriverSetsAnEventHandedOverByHandle) {
    HANDLE board = OpenBoard(EnumeratePaths(kInterfaceGuid).at(0));
    // Auto-reset and not signalled at first, so only the driver can make the wait below succeed.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(DeviceIoControl(board, w32test::kIoctlSetEvent, &event, sizeof event, nullptr, 0, nullptr, nullptr));
    // A zero timeout shows that the event was already set when the control call returned.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The board handle is a file, not an event: the driver's reference fails.
    EXPECT_FALSE(DeviceIoControl(board, w32test::kIoctlSetEvent, &board, sizeof board, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    CloseHandle(board);
}

TEST_F(Win32Devices, OpeningFailsForUnknownPathsAndRemovedBoards) {
    // Taken while all boards are present, so that the last check opens a path that used to be
    // valid.
    const auto paths = EnumeratePaths(kInterfaceGuid);
    EXPECT_EQ(OpenBoard("\\\\?\\no#such#device"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The device already exists, so CREATE_NEW can only fail.
    EXPECT_EQ(CreateFileA(paths[0].c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(OpenBoard(""), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(CreateFileA(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // The path string is unchanged, so the failure shows that a path is looked up at each open.
    Unplug(0);
    EXPECT_EQ(OpenBoard(paths[0]), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Devices, ABoardOpenInAnotherProcessCanBeOpenedAgain) {
    const std::string path = EnumeratePaths(kInterfaceGuid).at(1);
    PEPROCESS other = sim::CreateProcess("holder");
    HANDLE held = nullptr;
    {
        // Calls in this scope act for the other process, so the handle is that process's own and
        // ends with it.
        sim::ProcessScope scope(other);
        held = OpenBoard(path);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    HANDLE mine = OpenBoard(path);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    char buf[4] = {};
    EXPECT_TRUE(DeviceIoControl(mine, w32test::kIoctlEcho, buf, 4, buf, 4, nullptr, nullptr));
    EXPECT_TRUE(CloseHandle(mine));
    // Each open is a file of its own; closing it sends its cleanup and close.
    sim::TerminateProcess(other);  // closes the holder's handle
    // Two creates come first, then cleanup and close for this process's handle, then the same pair
    // for the holder's when its process ends.
    EXPECT_EQ(w32test::TakeFileRequests(), (std::vector<UCHAR>{0x00, 0x00, 0x12, 0x02, 0x12, 0x02}));
}

// Uses no fixture, so no machine exists. The set must still be valid and merely empty.
TEST(Win32DevicesNoMachine, NoMachineMeansNoInterfaces) {
    HDEVINFO set = SetupDiGetClassDevsA(&kInterfaceGuid, nullptr, nullptr, kPresentInterfaces);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kSpDeviceInterfaceDataSize32;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceGuid, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
