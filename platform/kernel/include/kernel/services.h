// System services of the user side of the kernel: what the Win32 layer
// calls. Each service runs in the context of the calling thread's simulated
// process (its handle table, its process id). The file and device-control
// services of the I/O manager are in kernel/services_io.h.
#pragma once

#include <kernel/ke.h>

// Time-out value of NtWaitForSingleObject that never expires.
constexpr ULONG kNtWaitInfinite = 0xFFFFFFFF;

// Pseudo-handles of the current process and thread.
inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE NtCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// ---------------------------------------------------------------------------
// Events: kernel event objects (the driver can reference them by handle).

// EVENT_ALL_ACCESS (or GENERIC_ALL) gives every right; a handle without
// EVENT_MODIFY_STATE cannot be set by the driver.
NTSTATUS NtCreateEvent(PHANDLE eventHandle, ACCESS_MASK desiredAccess, EVENT_TYPE eventType, BOOLEAN initialState);
// previousState is optional. STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH,
// STATUS_ACCESS_DENIED (no EVENT_MODIFY_STATE).
NTSTATUS NtSetEvent(HANDLE eventHandle, PLONG previousState);
NTSTATUS NtResetEvent(HANDLE eventHandle, PLONG previousState);
NTSTATUS NtClearEvent(HANDLE eventHandle);

// ---------------------------------------------------------------------------
// Waits and handles.

// Any waitable object (event, thread, process); needs SYNCHRONIZE. Waits on
// the host clock. STATUS_SUCCESS (signalled), STATUS_TIMEOUT, STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH (not waitable), STATUS_ACCESS_DENIED.
NTSTATUS NtWaitForSingleObject(HANDLE handle, ULONG timeoutMs);
// Closes a handle of the current process; the object's type gets its close
// hook (files: cleanup and close requests to the driver).
NTSTATUS NtClose(HANDLE handle);
// A second handle to the same object in the current process with the same
// (or, when desiredAccess is not 0, a subset of the) access.
NTSTATUS NtDuplicateHandle(HANDLE source, PHANDLE target, ACCESS_MASK desiredAccess);
// Access granted to the handle (for the Win32 layer's own checks).
NTSTATUS NtQueryHandleAccess(HANDLE handle, ACCESS_MASK* grantedAccess);
// Name of the object type behind the handle ("Event", "File", ...).
NTSTATUS NtQueryHandleType(HANDLE handle, const char** typeName);

// ---------------------------------------------------------------------------
// Threads. A thread created here is a host thread that belongs to the
// current process and runs at PASSIVE_LEVEL; its object is signalled when it
// ends and keeps its exit code (the routine's return value).

using PUSER_THREAD_START_ROUTINE = ULONG (*)(PVOID parameter);
constexpr ULONG kStillActive = 259;  // exit code while the thread runs

// createSuspended: the thread does not run its routine before NtResumeThread.
// threadId is optional.
NTSTATUS NtCreateThread(PHANDLE threadHandle, PULONG threadId, PUSER_THREAD_START_ROUTINE startRoutine,
                        PVOID parameter, BOOLEAN createSuspended);
// Releases a thread created suspended. previousSuspendCount is optional.
NTSTATUS NtResumeThread(HANDLE threadHandle, PULONG previousSuspendCount);
// Termination can only be done safely at a wait: the request makes the
// target's current or next user-mode wait (NtWaitForSingleObject, or
// KeWaitForSingleObject / KeDelayExecutionThread with UserMode) unwind the
// thread, which then ends with exitCode; kernel-mode waits are not
// interrupted. The calling thread itself unwinds at once.
// STATUS_SUCCESS when the request was made, STATUS_THREAD_IS_TERMINATING
// when the thread has already ended.
NTSTATUS NtTerminateThread(HANDLE threadHandle, ULONG exitCode);
// kStillActive while it runs.
NTSTATUS NtQueryExitCodeThread(HANDLE threadHandle, PULONG exitCode);
ULONG NtCurrentThreadId();
NTSTATUS NtQueryThreadId(HANDLE threadHandle, PULONG threadId);

// ---------------------------------------------------------------------------
// Processes.

ULONG NtCurrentProcessId();
// STATUS_INVALID_CID when no process has that id.
NTSTATUS NtOpenProcess(PHANDLE processHandle, ACCESS_MASK desiredAccess, ULONG processId);
// Needs PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
NTSTATUS NtQueryWow64Process(HANDLE processHandle, PBOOLEAN isWow64);
NTSTATUS NtQueryProcessId(HANDLE processHandle, PULONG processId);

// ---------------------------------------------------------------------------
// Registry (user side): the kernel registry's ZwOpenKey, ZwCreateKey,
// ZwQueryValueKey, ZwSetValueKey and ZwClose (kernel/ke.h) serve user
// callers too; handles go into the current process unless OBJ_KERNEL_HANDLE.
