// Last-error value and the status translation table.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks the status table against literal codes, the fallback for a status it does not know, and
// that the last-error value is kept per thread.
TEST(Win32Errors, KernelStatusesMapToTheirWin32Codes) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    // Several statuses share one code, such as 6 for both a bad handle and a handle of the wrong
    // type, so the mapping cannot be reversed.
    const Case cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_ACCESS_VIOLATION, 998},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_CANCELLED, 995},
        {STATUS_NOT_IMPLEMENTED, 1},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_INVALID_HANDLE, 6},
        {STATUS_OBJECT_TYPE_MISMATCH, 6},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_NO_SUCH_DEVICE, 2},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_NOT_SUPPORTED, 50},
        {STATUS_NO_MORE_ENTRIES, 259},
        {STATUS_DEVICE_REMOVED, 1617},
        {STATUS_DELETE_PENDING, 5},
        {static_cast<NTSTATUS>(0xC000000Bu) /* invalid client id */, 87},
        {static_cast<NTSTATUS>(0xC0000017u) /* no memory */, 8},
        {static_cast<NTSTATUS>(0x80000005u) /* buffer overflow */, 234},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << "status 0x" << c.status;
}

TEST(Win32Errors, UnknownStatusGivesMessageNotFound) {
    // An unlisted status gets one fixed error instead of being passed through.
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0DE0001u)), ERROR_MR_MID_NOT_FOUND);
}

TEST(Win32Errors, LastErrorBelongsToTheThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value that is not ERROR_SUCCESS, so the check proves a new thread begins with no
    // error.
    DWORD seenByOther = 12345;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
    }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
