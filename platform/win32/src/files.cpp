// Device files and device I/O control over the kernel's I/O services.
// CloseHandle (threads.cpp) closes device handles like any other: the
// kernel sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE when the last one goes.
#include "internal.h"

#include <kernel/services_io.h>

namespace {

bool IsNtWarning(NTSTATUS status) {
    const auto severity = static_cast<ULONG>(status) >> 30;
    return severity == 2;
}

// Win32 creation dispositions onto the kernel's; 0 when there is none.
bool MapDisposition(DWORD disposition, ULONG& nt) {
    switch (disposition) {
        case CREATE_NEW: nt = kNtFileCreate; return true;
        case CREATE_ALWAYS: nt = kNtFileOverwriteIf; return true;
        case OPEN_EXISTING: nt = kNtFileOpen; return true;
        case OPEN_ALWAYS: nt = kNtFileOpenIf; return true;
        case TRUNCATE_EXISTING: nt = kNtFileOverwrite; return true;
        default: return false;
    }
}

static_assert(FILE_SHARE_READ == kNtFileShareRead && FILE_SHARE_WRITE == kNtFileShareWrite &&
              FILE_SHARE_DELETE == kNtFileShareDelete);

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    ULONG disposition = 0;
    if (!MapDisposition(creationDisposition, disposition) || templateFile != nullptr ||
        (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        // Every request here completes before DeviceIoControl returns.
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS status = NtCreateFile(&file, desiredAccess, fileName, shareMode, disposition, 0, &iosb);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return file;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    if (overlapped != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS status = NtDeviceIoControlFile(device, &iosb, ioControlCode, inBuffer, inBufferSize,
                                                  outBuffer, outBufferSize);
    if (NT_SUCCESS(status)) {
        if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(iosb.Information);
        return TRUE;
    }
    // A warning (such as a partly filled buffer) still delivered its bytes.
    if (bytesReturned != nullptr) *bytesReturned = IsNtWarning(status) ? static_cast<DWORD>(iosb.Information) : 0;
    win32::detail::SetLastErrorFromStatus(status);
    return FALSE;
}
