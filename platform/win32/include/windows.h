// The Win32 subset user-mode code of this system is written against: basic
// types, handles and last-error, device files and I/O control, events,
// threads and waits, processes and system information, a message-only
// window model for posted messages, message boxes, the shell launcher and
// read-only registry access.
//
// Everything here runs on the simulated kernel: handles are kernel handles in
// the calling thread's simulated process, so a driver can reference an event
// created here by its handle. Declarations are our own; only the names,
// values and behaviour the callers rely on follow the real platform.
//
// The header is C++ only (it builds on the kernel's ntbase.h types).
#pragma once

#include <ntbase.h>

#include <cstdint>

// Linux x86-64 has a single calling convention; the convention macros stay so
// callers can be written exactly as for the real platform.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV

// ---------------------------------------------------------------------------
// Basic types. HANDLE, LONG, GUID, SIZE_T, the *_PTR integers and TRUE/FALSE
// come from ntbase.h so that user and kernel code agree on them bit for bit.

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using INT = int;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using DWORD64 = uint64_t;

using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PWORD = WORD*;
using LPWORD = WORD*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPLONG = LONG*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;

// Handle kinds that are not kernel objects get distinct pointer types, so a
// window cannot be passed where a registry key is expected.
struct HWND__;
struct HKEY__;
struct HINSTANCE__;
using HWND = HWND__*;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using LPHANDLE = HANDLE*;
using REGSAM = ACCESS_MASK;

// Returned by CreateFileA on failure (and by a few others); a kernel handle is
// never this value. Not constexpr: a pointer made from an integer cannot be.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Error codes (GetLastError values, registry results).

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DELETE_PENDING = 303;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_NO_SUCH_DEVICE = 433;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

DWORD GetLastError();
void SetLastError(DWORD error);

// The one translation of kernel status values into Win32 error codes; every
// call of this layer that fails on a kernel status reports it through this.
// Unknown values give ERROR_MR_MID_NOT_FOUND, as on the real system.
ULONG RtlNtStatusToDosError(NTSTATUS status);

// ---------------------------------------------------------------------------
// Handles, device files and device I/O control.

// Access rights (GENERIC_*, SYNCHRONIZE, EVENT_*, PROCESS_*, THREAD_*, KEY_*)
// and registry value types (REG_*) come from ntbase.h, shared with the kernel.

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Declared so signatures read as on the real platform; this layer performs
// every request synchronously and refuses a non-null OVERLAPPED.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Opens a device by the path its interface enumeration reports (or any
// symbolic link the kernel knows): the kernel sends IRP_MJ_CREATE to the
// device. OPEN_EXISTING and OPEN_ALWAYS open; the creating dispositions fail
// with ERROR_ALREADY_EXISTS, as a device cannot be made by opening it. A
// missing device gives ERROR_FILE_NOT_FOUND, a null or empty name
// ERROR_INVALID_NAME. FILE_FLAG_OVERLAPPED is refused (ERROR_NOT_SUPPORTED)
// because requests here are synchronous. Security attributes are ignored.
// Returns INVALID_HANDLE_VALUE and sets the last error on failure.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Closes any kernel handle: device files (the driver sees IRP_MJ_CLEANUP then
// IRP_MJ_CLOSE), events, threads, processes. 0 and INVALID_HANDLE_VALUE are
// not handles: FALSE with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object);

// One synchronous request: returns when the driver completed it (a pended
// request is waited for). lpOverlapped must be null (ERROR_INVALID_PARAMETER
// otherwise). *bytesReturned, when the pointer is given, receives the
// request's Information. A failing status gives FALSE with its mapped error
// and 0 bytes returned (a warning status, which still delivers its bytes,
// gives FALSE with the byte count).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);

// ---------------------------------------------------------------------------
// Events, waits and threads.

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;

constexpr DWORD CREATE_SUSPENDED = 0x4;

// Unnamed events only: a name gives NULL with ERROR_NOT_SUPPORTED. The handle
// is a kernel event object of the calling process (the driver may reference
// it with EVENT_MODIFY_STATE). Returns NULL on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on an event or a thread (signalled when it has ended). The time-out
// is in milliseconds of wall-clock time; INFINITE waits for ever.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

using THREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE;

// Starts a thread of the calling simulated process. The stack size is
// advisory. With CREATE_SUSPENDED the routine waits for ResumeThread.
// Registered library entry routines see DLL_THREAD_ATTACH and
// DLL_THREAD_DETACH on the new thread. Returns NULL on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES threadAttributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then the value its routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Killing or freezing a thread at an arbitrary point could leave locks held
// and shared state half-changed, so neither is done here: TerminateThread
// returns FALSE and SuspendThread (DWORD)-1, both with ERROR_NOT_SUPPORTED.
// Threads are stopped cooperatively (a stop request the thread polls).
// ResumeThread releases a thread created with CREATE_SUSPENDED and returns
// its previous suspend count.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);

void Sleep(DWORD milliseconds);
// Milliseconds of wall-clock time since this layer started.
DWORD GetTickCount();

DWORD GetCurrentThreadId();
// The pseudo-handle of the calling thread (the value -2).
HANDLE GetCurrentThread();

// ---------------------------------------------------------------------------
// Processes and system information.

DWORD GetCurrentProcessId();
// The pseudo-handle of the calling process (the value -1, which CloseHandle
// refuses). IsWow64Process accepts it.
HANDLE GetCurrentProcess();
// A real handle of the simulated process with that id; NULL and
// ERROR_INVALID_PARAMETER when there is none.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL IsWow64Process(HANDLE process, PBOOL wow64Process);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// The architecture word and its reserved companion stand where the real
// record has a union with an OEM id; nothing here reads that id.
struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

// The simulated machine is an x86-64 one: AMD64.
void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo);
void GetSystemInfo(LPSYSTEM_INFO systemInfo);

// ---------------------------------------------------------------------------
// Library entry routine. On the real platform the loader calls a shared
// library's entry routine; here the library hands its routine over from a
// static initialiser. Registration calls it with DLL_PROCESS_ATTACH at once
// and returns its result (FALSE: the routine is not kept). DLL_PROCESS_DETACH
// follows at process exit from an exit handler installed after the first
// attach, so it runs before the destruction of static objects constructed
// earlier and after those constructed later: a library that registers from
// its last static initialiser sees the detach before its statics go, as on
// the real platform. Threads started with CreateThread or the runtime thread
// starters bring DLL_THREAD_ATTACH / DLL_THREAD_DETACH on their own thread.
// The reserved argument is always null; the instance handle is unique per
// registration.

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

using DLL_ENTRY_ROUTINE = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);
BOOL Win32RegisterDllEntry(DLL_ENTRY_ROUTINE entry);
// Stands in for the unload of a library that registered `entry` (call it
// from a static destructor): DLL_PROCESS_DETACH once, and no notification
// after that. Nothing happens when the routine is not registered (its
// detach was sent at process exit already). Returns TRUE when a detach was
// sent.
BOOL Win32UnregisterDllEntry(DLL_ENTRY_ROUTINE entry);

// ---------------------------------------------------------------------------
// Windows and messages: a message-only model. Windows are made by the
// simulation (win32/sim.h: CreateMessageWindow) and are nothing but a message
// queue; any thread may post to or read from one.

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using PMSG = MSG*;
using LPMSG = MSG*;

constexpr UINT PM_NOREMOVE = 0x0;
constexpr UINT PM_REMOVE = 0x1;

// Appends to the window's queue and returns at once. An unknown or destroyed
// window: FALSE with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Reads the oldest message of the window (or of any window when `window` is
// null) whose number lies in [filterMin, filterMax] (0, 0: every message).
// PeekMessageA returns at once; GetMessageA blocks until one is there and
// returns 0 for WM_QUIT, -1 for an unknown window.
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL IsWindow(HWND window);
BOOL DestroyWindow(HWND window);

// ---------------------------------------------------------------------------
// Message boxes: written as "<caption>: <text>" on standard error (or
// collected by a test, see win32/sim.h); they never wait for a user.

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// ---------------------------------------------------------------------------
// Shell launcher. Nothing is ever run through a command shell. By default a
// request is only recorded (win32/sim.h) and answered with a configurable
// result; in spawn mode (environment QEDA_WIN32_SPAWN=1 or the simulation
// setting) the program is started directly with an argument vector.

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOW = 5;
constexpr int SW_SHOWDEFAULT = 10;

// Shell failure results (all 32 or below).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// Success is a value above 32, returned in the form of an instance handle.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, INT showCmd);
// Success is a value above 31; failures are 0, ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND or ERROR_BAD_FORMAT. The command line is split into
// arguments by the usual quoting rules, never handed to a shell.
UINT WinExec(LPCSTR cmdLine, UINT showCmd);

// ---------------------------------------------------------------------------
// Registry: access to a user-mode store (separate from the
// kernel's registry) that tests and the rig fill through win32/sim.h and
// applications through the write calls below. Key names are case-insensitive and separated by '\'. Results are error codes.

// The predefined roots carry the sign-extended values of the real platform.
inline const HKEY HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000u)));
inline const HKEY HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001u)));
inline const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002u)));



// ERROR_FILE_NOT_FOUND for a missing key, ERROR_INVALID_HANDLE for a bad
// parent, ERROR_ACCESS_DENIED for a request of write access.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// A null or empty name reads the key's default value. With a buffer that is
// too small: ERROR_MORE_DATA and the required size in *dataSize; with no
// buffer: ERROR_SUCCESS and the required size. Strings include their NUL.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);
// The default value of the subkey (or of the key itself for a null or empty
// subkey), as a string; *valueSize in bytes with the NUL.
LONG RegQueryValueA(HKEY key, LPCSTR subKey, LPSTR value, PLONG valueSize);
LONG RegCloseKey(HKEY key);

// The write calls an application uses to set up its own keys (for example
// the HTML class the help launcher falls back on). RegCreateKeyExA opens the
// key, creating it and its parents as needed; *disposition (when given)
// tells which (REG_CREATED_NEW_KEY 1, REG_OPENED_EXISTING_KEY 2, shared
// with the kernel's registry in kernel/ke.h). Its handle takes RegSetValueExA, as do the predefined roots;
// a handle from RegOpenKeyExA does not (ERROR_ACCESS_DENIED). A string
// value's data is stored as given (include the NUL). RegDeleteKeyA removes
// a key and everything below it.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition);
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
