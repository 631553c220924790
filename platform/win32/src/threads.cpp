// Events, waits and threads over the kernel's user-side services. Handles
// are the kernel's handles in the caller's simulated process.
#include "internal.h"

#include <kernel/services.h>
#include <process.h>

#include <new>

namespace {

// Implements the event, wait, handle and thread calls by forwarding them to the kernel's Nt
// services. A failing status becomes the last error plus the failure value of that call. A new
// thread starts through heap records: the runtime starters wrap the caller's routine in one,
// CreateThread wraps that in another, and each trampoline copies and frees its record before
// calling on. Once creation succeeds a record belongs to the new thread; if creation fails,
// whoever allocated the record deletes it.
bool IsNoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// What a new thread runs: the caller's routine between the library thread
// notifications.
struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// The record is copied to the stack and freed before the routine runs, so a routine that never
// returns normally cannot leak it.
ULONG ThreadTrampoline(PVOID context) {
    ThreadStart start = *static_cast<ThreadStart*>(context);
    delete static_cast<ThreadStart*>(context);
    // Sent from a guard so that a thread unwound by the kernel still detaches.
    struct DetachGuard {
        ~DetachGuard() { win32::detail::NotifyThreadDetach(); }
    };
    // The attach notice is sent before the guard exists, so a detach is sent only for a thread
    // whose attach completed. The guard's destructor runs after the routine's result has been
    // computed.
    win32::detail::NotifyThreadAttach();
    DetachGuard guard;
    return start.routine(start.parameter);
}

}  // namespace

// Any non-zero manualReset selects a notification event, which stays set until it is reset; zero
// selects a synchronization event, which releases one waiter and resets itself.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*eventAttributes*/, BOOL manualReset, BOOL initialState,
                    LPCSTR name) {
    if (name != nullptr) {
        // Named events would need a namespace shared between processes.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE event = nullptr;
    const NTSTATUS status = NtCreateEvent(&event, EVENT_ALL_ACCESS,
                                          manualReset ? NotificationEvent : SynchronizationEvent,
                                          initialState ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return nullptr;
    }
    // Success clears the last error because callers of CreateEvent commonly test it for
    // ERROR_ALREADY_EXISTS even when they got a handle.
    SetLastError(ERROR_SUCCESS);
    return event;
}

BOOL SetEvent(HANDLE event) {
    const NTSTATUS status = NtSetEvent(event, nullptr);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return FALSE;
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    const NTSTATUS status = NtResetEvent(event, nullptr);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return FALSE;
    }
    return TRUE;
}

// INFINITE is translated to the kernel's own constant instead of being passed on as a millisecond
// count. Any status other than success or timeout counts as a failure; a timeout leaves the last
// error alone.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    const NTSTATUS status = NtWaitForSingleObject(object, milliseconds == INFINITE ? kNtWaitInfinite : milliseconds);
    if (status == STATUS_SUCCESS) return WAIT_OBJECT_0;
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    win32::detail::SetLastErrorFromStatus(status);
    return WAIT_FAILED;
}

BOOL CloseHandle(HANDLE object) {
    // Both null and INVALID_HANDLE_VALUE are turned away here, before the kernel sees them.
    if (IsNoHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const NTSTATUS status = NtClose(object);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*threadAttributes*/, SIZE_T /*stackSize*/,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId) {
    // CREATE_SUSPENDED is the only flag accepted. Masking it out must leave zero, so a single
    // other bit refuses the whole call.
    if (startAddress == nullptr || (creationFlags & ~CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* start = new (std::nothrow) ThreadStart{startAddress, parameter};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread = nullptr;
    ULONG id = 0;
    // After a successful call the new thread may already have freed the record, so start must not
    // be touched again. On failure it is still owned here and is deleted.
    const NTSTATUS status = NtCreateThread(&thread, &id, ThreadTrampoline, start,
                                           (creationFlags & CREATE_SUSPENDED) != 0 ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        delete start;
        win32::detail::SetLastErrorFromStatus(status);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return thread;
}

// The caller's variable is written only on success.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG code = 0;
    const NTSTATUS status = NtQueryExitCodeThread(thread, &code);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return FALSE;
    }
    *exitCode = code;
    return TRUE;
}

BOOL TerminateThread(HANDLE /*thread*/, DWORD /*exitCode*/) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

DWORD SuspendThread(HANDLE /*thread*/) {
    SetLastError(ERROR_NOT_SUPPORTED);
    // Failure is all bits set, because 0 would be a valid previous suspend count.
    return static_cast<DWORD>(-1);
}

DWORD ResumeThread(HANDLE thread) {
    ULONG previous = 0;
    const NTSTATUS status = NtResumeThread(thread, &previous);
    if (!NT_SUCCESS(status)) {
        win32::detail::SetLastErrorFromStatus(status);
        return static_cast<DWORD>(-1);
    }
    return previous;
}

DWORD GetCurrentThreadId() { return NtCurrentThreadId(); }

HANDLE GetCurrentThread() { return NtCurrentThread(); }

// ---------------------------------------------------------------------------
// Runtime thread starters.

namespace {

// Start record for _beginthread. The handle is unknown when the record is allocated, so self is
// null until the suspended thread has been created.
struct BeginThreadStart {
    void (*routine)(void*);
    void* argument;
    HANDLE self;  // closed when the routine returns
};

DWORD BeginThreadTrampoline(LPVOID context) {
    BeginThreadStart start = *static_cast<BeginThreadStart*>(context);
    delete static_cast<BeginThreadStart*>(context);
    start.routine(start.argument);
    // The thread closes its own handle, so a caller of _beginthread must not close the returned
    // value or rely on it after the routine ends.
    CloseHandle(start.self);
    return 0;
}

// Holds no handle, since a thread from _beginthreadex leaves its handle for the caller to close.
struct BeginThreadExStart {
    unsigned (*routine)(void*);
    void* argument;
};

DWORD BeginThreadExTrampoline(LPVOID context) {
    BeginThreadExStart start = *static_cast<BeginThreadExStart*>(context);
    delete static_cast<BeginThreadExStart*>(context);
    return start.routine(start.argument);
}

}  // namespace

uintptr_t _beginthread(void (*startAddress)(void*), unsigned stackSize, void* argument) {
    const uintptr_t kFailed = static_cast<uintptr_t>(-1);
    if (startAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return kFailed;
    }
    auto* start = new (std::nothrow) BeginThreadStart{startAddress, argument, nullptr};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return kFailed;
    }
    // Started suspended so the thread knows its own handle before it can end.
    HANDLE thread = CreateThread(nullptr, stackSize, BeginThreadTrampoline, start, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        delete start;
        return kFailed;
    }
    // Must come before ResumeThread: once running, the trampoline copies the record and deletes
    // it.
    start->self = thread;
    ResumeThread(thread);
    return reinterpret_cast<uintptr_t>(thread);
}

// Failure is 0 here, not -1 as in _beginthread. initFlag goes to CreateThread unchanged, so an
// unsupported flag fails there and the record is deleted below.
uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, unsigned (*startAddress)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId) {
    if (startAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* start = new (std::nothrow) BeginThreadExStart{startAddress, argument};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, stackSize, BeginThreadExTrampoline, start, initFlag, &id);
    if (thread == nullptr) {
        delete start;
        return 0;
    }
    if (threadId != nullptr) *threadId = id;
    return reinterpret_cast<uintptr_t>(thread);
}
