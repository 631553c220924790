// Device-interface enumeration: the part of the setup interface that finds
// devices by interface class and resolves each interface to the path that
// CreateFileA opens.
//
// A device information set is a snapshot taken when it is created: the
// interfaces of one class in the kernel's stable order (bus slot, then
// registration).
// Devices that arrive or leave later do not change an existing set.
//
// Record sizes. Callers put the record size in cbSize before a call. A 32-bit
// process uses 28 for SP_DEVICE_INTERFACE_DATA and 5 for
// SP_DEVICE_INTERFACE_DETAIL_DATA_A; a 64-bit one uses sizeof of the records
// below (32 and 8). Code written for 32-bit processes is built 64-bit here,
// so both sets of values are accepted; the records are always this build's
// native layout.
#pragma once

#include <windows.h>

using HDEVINFO = PVOID;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// Flags of an enumerated interface.
constexpr DWORD SPINT_ACTIVE = 0x1;
constexpr DWORD SPINT_DEFAULT = 0x2;
constexpr DWORD SPINT_REMOVED = 0x4;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;  // identifies the interface within its set
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// A variable-length record: DevicePath runs on past its declared length to
// the size the size query reported.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// The sizes a 32-bit process puts in cbSize (see above).
constexpr DWORD kSpDeviceInterfaceDataSize32 = 28;
constexpr DWORD kSpDeviceInterfaceDetailDataSize32 = 5;

// Only interface sets are supported: DIGCF_DEVICEINTERFACE is required
// (else ERROR_INVALID_FLAGS). The set holds the interfaces of classGuid, or
// of every class with DIGCF_ALLCLASSES (classGuid may then be null). With
// DIGCF_PRESENT only enabled interfaces are taken; without it disabled ones
// too, and those enumerate without SPINT_ACTIVE. The enumerator must be null
// (ERROR_INVALID_PARAMETER). Returns INVALID_HANDLE_VALUE and sets the last
// error on failure.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);

// The memberIndex-th interface of class interfaceClassGuid in the set.
// ERROR_NO_MORE_ITEMS past the last one; ERROR_INVALID_USER_BUFFER for a
// wrong cbSize. deviceInfoData must be null (per-device filtering is not
// modelled: ERROR_INVALID_PARAMETER otherwise).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData);

// The path of an enumerated interface. *requiredSize (when given) always
// receives the size the detail record needs: the 4-byte size field, the path
// and its NUL. Without a buffer (null, size 0): FALSE with
// ERROR_INSUFFICIENT_BUFFER, the size query. A buffer with a wrong cbSize, or
// a non-null buffer shorter than 5 bytes: ERROR_INVALID_USER_BUFFER. A buffer
// shorter than required: ERROR_INSUFFICIENT_BUFFER. deviceInfoData must be
// null.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                      DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfoData);

// ERROR_INVALID_HANDLE for a set that is not (or no longer) one.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
