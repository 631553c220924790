// System services of the I/O manager for the user side (the Win32 layer):
// opening devices, device I/O control, and device-interface enumeration.
// Each service runs in the calling thread, in its simulated process, at
// PASSIVE_LEVEL. Handles are closed with NtClose (kernel/services.h): closing
// the last handle of a file sends IRP_MJ_CLEANUP and then IRP_MJ_CLOSE to
// the driver.
//
// When no machine is running, the services first ask the machine provider
// (sim::io::SetMachineProvider) to boot one; without a provider there are
// no devices.
#pragma once

#include <kernel/io.h>
#include <kernel/ke.h>

#include <string>
#include <vector>

// Share access and create dispositions of NtCreateFile. (Named apart from
// the Win32 constants, which the Win32 layer maps onto these.)
constexpr ULONG kNtFileShareRead = 0x1;
constexpr ULONG kNtFileShareWrite = 0x2;
constexpr ULONG kNtFileShareDelete = 0x4;

constexpr ULONG kNtFileSupersede = 0;
constexpr ULONG kNtFileOpen = 1;
constexpr ULONG kNtFileCreate = 2;
constexpr ULONG kNtFileOpenIf = 3;
constexpr ULONG kNtFileOverwrite = 4;
constexpr ULONG kNtFileOverwriteIf = 5;

// IO_STATUS_BLOCK::Information of a successful open.
constexpr ULONG_PTR kNtFileOpened = 1;

// Opens a device and returns a handle in the current process's table.
// `path` is one of
//   \\?\<interface link>    a device-interface path as enumeration returns it
//   \??\<link>              the same in kernel form
//   \\.\<name>              a symbolic link made with IoCreateSymbolicLink
//                           (\DosDevices\<name> or \??\<name>)
//   \Device\<name>          a named device object
// compared case-insensitively. The open is sent as IRP_MJ_CREATE to the top
// of the device's stack. Access is FILE_* rights or GENERIC_* (mapped).
// Dispositions: kNtFileOpen and kNtFileOpenIf open; the others fail with
// STATUS_OBJECT_NAME_COLLISION (a device cannot be created or replaced).
// Failures: STATUS_OBJECT_NAME_INVALID (null or empty path),
// STATUS_OBJECT_NAME_NOT_FOUND (no such device, or its interface is
// disabled), STATUS_DELETE_PENDING (the device is being removed),
// STATUS_ACCESS_DENIED (an exclusive device already open), the driver's
// status for IRP_MJ_CREATE. ioStatusBlock is optional.
NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, PCSTR path, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PIO_STATUS_BLOCK ioStatusBlock);

// Synchronous device I/O control on an open device handle: builds the IRP
// (RequestorMode UserMode), calls the driver in this thread, waits when it
// pends, and returns the final status; ioStatusBlock (optional) receives the
// status and the Information value.
//
// METHOD_BUFFERED: one system buffer of max(input, output) bytes (none when
// both are 0) with the input copied in; on a status that is not an error,
// Information bytes are copied back to outputBuffer. Other methods:
// METHOD_NEITHER hands the caller's addresses to the driver
// (Parameters.DeviceIoControl.Type3InputBuffer and Irp->UserBuffer);
// the direct methods buffer the input like METHOD_BUFFERED and refuse an
// output buffer (STATUS_INVALID_PARAMETER).
//
// Failures before the driver is called: STATUS_INVALID_HANDLE (0, -1, or not
// a handle), STATUS_OBJECT_TYPE_MISMATCH (not a file), STATUS_ACCESS_DENIED
// (the code needs read or write access the handle lacks),
// STATUS_ACCESS_VIOLATION (a buffer that is not readable or writable user
// memory), STATUS_INSUFFICIENT_RESOURCES (no system buffer). A copy-back that
// faults turns the result into STATUS_ACCESS_VIOLATION.
NTSTATUS NtDeviceIoControlFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, ULONG ioControlCode,
                               PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                               ULONG outputBufferLength);

// One device interface as enumeration reports it.
struct NtDeviceInterface {
    std::string path;   // \\?\... form, ready for NtCreateFile
    GUID classGuid;
    size_t slot;        // bus slot of the device (the enumeration order)
    bool enabled;
};

// The interfaces of a class (null: every class), in slot order and, within
// a slot, in registration order. Only enabled interfaces unless
// includeDisabled. STATUS_SUCCESS with an empty list when there are none.
NTSTATUS NtQueryDeviceInterfaces(const GUID* classGuid, bool includeDisabled, std::vector<NtDeviceInterface>* list);
