// Last-error value and the translation of kernel status values into Win32
// error codes. The table is the only place a status becomes an error code.
#include <windows.h>

#include <array>
#include <utility>

namespace {

// Each thread has its own copy, starting at ERROR_SUCCESS, so a failure on one thread cannot
// overwrite the code another is about to read.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Status values the kernel headers do not name (yet); kept here so the table
// below stays complete without depending on them.
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
// The cast keeps the bit pattern in a signed NTSTATUS, so values with the top bit set become
// negative, which is what makes NT_SUCCESS reject them.
constexpr NTSTATUS kStatusNoMemory = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS kStatusInvalidUserBuffer = static_cast<NTSTATUS>(0xC00000E8u);
constexpr NTSTATUS kStatusIoTimeout = static_cast<NTSTATUS>(0xC00000B5u);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS kStatusInvalidCid = static_cast<NTSTATUS>(0xC000000Bu);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033u);
// Severity is the top two bits: 0x80000011 >> 30 is 2, a warning, where the 0xC... values give 3.
// DeviceIoControl therefore still reports the byte count for this status, together with
// ERROR_BUSY.
constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(0x80000011u);
constexpr NTSTATUS kStatusInvalidDeviceState = static_cast<NTSTATUS>(0xC0000184u);
constexpr NTSTATUS kStatusThreadIsTerminating = static_cast<NTSTATUS>(0xC000004Bu);

struct StatusMapping {
    NTSTATUS status;
    DWORD error;
};

// The array size is deduced from the rows, so a new mapping needs no count changed. A status
// should appear once, since the first match wins. Errors may repeat, so the table cannot be read
// backwards: STATUS_DELETE_PENDING and kStatusThreadIsTerminating both give ERROR_ACCESS_DENIED.
// STATUS_TIMEOUT gives WAIT_TIMEOUT (258), not ERROR_TIMEOUT (1460).
constexpr std::array kStatusToError{
    StatusMapping{STATUS_SUCCESS, ERROR_SUCCESS},
    StatusMapping{STATUS_PENDING, ERROR_IO_PENDING},
    StatusMapping{STATUS_TIMEOUT, WAIT_TIMEOUT},
    StatusMapping{STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    StatusMapping{kStatusBufferOverflow, ERROR_MORE_DATA},
    StatusMapping{kStatusDeviceBusy, ERROR_BUSY},
    StatusMapping{STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    StatusMapping{STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    StatusMapping{kStatusInfoLengthMismatch, ERROR_BAD_LENGTH},
    StatusMapping{STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    StatusMapping{STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    StatusMapping{kStatusInvalidCid, ERROR_INVALID_PARAMETER},
    StatusMapping{STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    StatusMapping{STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    StatusMapping{kStatusNoSuchFile, ERROR_FILE_NOT_FOUND},
    StatusMapping{STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    StatusMapping{kStatusNoMemory, ERROR_NOT_ENOUGH_MEMORY},
    StatusMapping{STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    StatusMapping{STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    StatusMapping{STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    StatusMapping{kStatusObjectNameInvalid, ERROR_INVALID_NAME},
    StatusMapping{STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    StatusMapping{STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    StatusMapping{kStatusObjectPathNotFound, ERROR_PATH_NOT_FOUND},
    StatusMapping{kStatusSharingViolation, ERROR_SHARING_VIOLATION},
    StatusMapping{STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    StatusMapping{STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    StatusMapping{STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    StatusMapping{kStatusInvalidDeviceState, ERROR_BAD_COMMAND},
    StatusMapping{kStatusThreadIsTerminating, ERROR_ACCESS_DENIED},
    StatusMapping{kStatusIoTimeout, ERROR_SEM_TIMEOUT},
    StatusMapping{STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    StatusMapping{kStatusInvalidUserBuffer, ERROR_INVALID_USER_BUFFER},
    StatusMapping{STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    StatusMapping{STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
};

}  // namespace

// Reading does not clear the value; it stays until this thread's next SetLastError.
DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

// Leaves the last error untouched; SetLastErrorFromStatus in internal.h stores the result. For
// example, 0xC000003A matches kStatusObjectPathNotFound and returns ERROR_PATH_NOT_FOUND (3).
ULONG RtlNtStatusToDosError(NTSTATUS status) {
    // The whole 32-bit value must match, severity bits included, so a related code with another
    // severity needs its own row.
    for (const StatusMapping& m : kStatusToError)
        if (m.status == status) return m.error;
    // An unlisted success status ends here too, so callers test NT_SUCCESS before translating.
    return ERROR_MR_MID_NOT_FOUND;
}
