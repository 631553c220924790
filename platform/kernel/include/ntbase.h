// Basic kernel types shared by every kernel header: integer names, status
// values, interrupt request levels. The driver sees these through <wdm.h>.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using ULONG64 = uint64_t;
using ULONGLONG = uint64_t;
using CHAR = char;
using SHORT = int16_t;
using LONG = int32_t;
using LONGLONG = int64_t;
using LONG64 = int64_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using PVOID = void*;
using PCVOID = const void*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PCHAR = CHAR*;
using PWCHAR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCSTR = const CHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;

// BOOLEAN is one byte, so a wider flag value loses its upper bits when stored in it: 0x100 becomes
// 0. Convert with a comparison first.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

using NTSTATUS = LONG;
// Only the sign bit decides. STATUS_TIMEOUT and STATUS_PENDING are positive and count as success,
// so a caller that must tell them apart has to compare the value itself.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// Same value as STATUS_SUCCESS, so the two cannot both be case labels in one switch.
constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// The literal exceeds the range of a signed 32-bit LONG, hence the cast; it becomes -1073741823,
// which NT_SUCCESS rejects.
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);
// The top digit is 8 rather than C, but the sign bit is still set, so NT_SUCCESS is false at the
// normal end of an enumeration.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);

// Interrupt request levels (x64 numbering).
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
// Levels are ordered by number, and raising or lowering compares them directly. A thread that
// holds an ordinary spin lock runs at DISPATCH_LEVEL.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL CLOCK_LEVEL = 13;
constexpr KIRQL HIGH_LEVEL = 15;

using KAFFINITY = ULONG_PTR;

enum KPROCESSOR_MODE : CHAR { KernelMode = 0, UserMode = 1 };

// There is just the 64-bit view here, so code that needs the low or high half must shift and mask
// QuadPart.
struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// The fields fill 4 + 2 + 2 + 8 = 16 bytes with no padding.
struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
using LPGUID = GUID*;
using LPCGUID = const GUID*;

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    // Bytes, not characters, and a terminator is not counted: u"abc" has Length 6, and
    // MaximumLength 8 if the buffer also holds the terminator. Being 16-bit, the length tops out
    // at 32767 whole characters.
    USHORT Length;
    USHORT MaximumLength;
    PWCHAR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// ---------------------------------------------------------------------------
// Access rights and registry value types. User-mode code (the Win32 layer)
// and the kernel use the same values, so they are defined once, here.

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
// Covers bits 16-19, which include DELETE and READ_CONTROL but not SYNCHRONIZE (bit 20). The
// ALL_ACCESS masks for events, processes and threads therefore add SYNCHRONIZE separately.
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The read, write and execute masks are all the same bit, so they cannot tell one kind of access
// from another.
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// The generic rights sit in bits 28-31, apart from the specific ones; an access check has to map
// them to the object type's own rights first.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

// The low 16 bits mean something different for each object type: 0x0001 is also PROCESS_TERMINATE,
// THREAD_TERMINATE and KEY_QUERY_VALUE. A mask makes sense only together with its type.
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
// Works out to 0x1F0003.
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;

constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
constexpr ACCESS_MASK THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
// Works out to 0x20019. Removing SYNCHRONIZE changes nothing with the present values, as none of
// the parts contains it.
constexpr ACCESS_MASK KEY_READ = (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
constexpr ACCESS_MASK KEY_WRITE = (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
// STANDARD_RIGHTS_REQUIRED plus the low six bits; the five KEY_ rights above account for 0x1F of
// those.
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
