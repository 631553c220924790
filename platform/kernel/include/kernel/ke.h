// Kernel core services a driver calls directly: interrupt request levels,
// spin locks, non-paged pool, caller-address probing and the guarded copy,
// memory descriptor lists and user mappings, I/O-space mappings with
// register and port access, the object manager, events, DPCs, interrupts,
// time, the registry, debug output and bugchecks.
//
// Where the other kernel raises an exception (probing, user mappings) ours
// returns a status or a null pointer: our drivers are C++ without structured
// exception handling, and a caller address is only ever touched through
// MmCopyToUser / MmCopyFromUser, which turn faults into
// STATUS_ACCESS_VIOLATION.
//
// Drivers include <wdm.h>, which includes this header.
#pragma once

#include <ntbase.h>

#include <atomic>
#include <cstddef>

// ---------------------------------------------------------------------------
// Forward declarations of types owned by other headers or kept opaque.

struct IRP;  // defined by the I/O manager (kernel/io.h)
using PIRP = IRP*;

struct EPROCESS;  // a simulated process; opaque
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
struct ETHREAD;  // a kernel thread object; opaque
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;
struct OBJECT_TYPE;  // an object-manager type; opaque
using POBJECT_TYPE = OBJECT_TYPE*;
struct KINTERRUPT;  // a connected interrupt; opaque
using PKINTERRUPT = KINTERRUPT*;

using CSHORT = int16_t;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PSIZE_T = SIZE_T*;
using PCCHAR = const CHAR*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

// ---------------------------------------------------------------------------
// Additional status values used by the kernel core.

constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = static_cast<NTSTATUS>(0x80000002);
constexpr NTSTATUS STATUS_INVALID_CID = static_cast<NTSTATUS>(0xC000000B);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS STATUS_THREAD_IS_TERMINATING = static_cast<NTSTATUS>(0xC000004B);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);

// ---------------------------------------------------------------------------
// Memory helpers.

constexpr SIZE_T PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

inline ULONG BYTE_OFFSET(const volatile void* va) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1));
}
inline PVOID PAGE_ALIGN(const volatile void* va) {
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~(PAGE_SIZE - 1));
}
constexpr SIZE_T ROUND_TO_PAGES(SIZE_T size) { return (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const volatile void* va, SIZE_T size) {
    return static_cast<ULONG>((BYTE_OFFSET(va) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

void RtlCopyMemory(void* dst, const void* src, SIZE_T n);
void RtlMoveMemory(void* dst, const void* src, SIZE_T n);
void RtlZeroMemory(void* dst, SIZE_T n);
void RtlFillMemory(void* dst, SIZE_T n, UCHAR fill);
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n);  // bytes that match

// Doubly linked lists with the head as a sentinel.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY prev = entry->Blink;
    PLIST_ENTRY next = entry->Flink;
    prev->Flink = next;
    next->Blink = prev;
    return prev == next;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
// The record that holds `address` as its member `field`.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Counted strings. RtlInitUnicodeString points at `source` (null allowed).
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// ---------------------------------------------------------------------------
// Interlocked operations on plain 32-bit and pointer-sized variables, full
// barriers (compiler atomics, so race checkers see them as atomic).

inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the initial value; stores `exchange` when it equalled `comparand`.
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---------------------------------------------------------------------------
// Interrupt request level of the current host thread. Every host thread
// starts at PASSIVE_LEVEL.

KIRQL KeGetCurrentIrql();
// Raising to a level below the current one is a bugcheck.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// Lowering to a level above the current one is a bugcheck.
void KeLowerIrql(KIRQL newIrql);

// ---------------------------------------------------------------------------
// Spin locks. Real mutual exclusion between host threads; acquiring raises
// to DISPATCH_LEVEL. The verifier tracks the holder (acquiring twice on one
// thread, releasing a lock the thread does not hold) and the order in which
// locks nest (a pair of locks seen nested both ways is a bugcheck).
// A zero-filled KSPIN_LOCK is a valid released lock.

struct KSPIN_LOCK {
    std::atomic<ULONG_PTR> Owner{0};  // 0 = free, else the holder's token
    std::atomic<ULONG> Waiters{0};    // threads spinning for it (sim::SpinLockWaiters)
};
using PKSPIN_LOCK = KSPIN_LOCK*;

// (Re)initialising forgets the lock-order history recorded for the address,
// since the storage now holds a different lock.
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
// Caller is at DISPATCH_LEVEL or above already.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);

// ---------------------------------------------------------------------------
// Non-paged pool. Blocks live in one arena that the kernel marks as kernel
// space; probing rejects every address in it. Every block is tracked with its
// tag and size for leak reports by tag. Blocks of a page or more start on a
// page boundary; smaller blocks are 16-byte aligned. New blocks are filled
// with 0xCD so that code relying on zeroed pool fails visibly.

enum POOL_TYPE : int {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    NonPagedPoolNx = 512,
};

// Tags are four characters in memory order: 'N','e','w',' ' is 0x2077654E.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
constexpr ULONG kPoolTagNone = MakePoolTag('N', 'o', 'n', 'e');  // ExAllocatePool

// Returns null on failure (arena exhausted or injected fault). Allowed at
// IRQL <= DISPATCH_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T numberOfBytes);
// Freeing twice, with another tag or a pointer that is not a block is a
// bugcheck; so is freeing a block that holds a queued DPC or the context of
// a connected interrupt, or whose pages are still mapped into a process.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---------------------------------------------------------------------------
// Caller (user-mode) addresses.
//
// User space is [64 KiB, MM_USER_PROBE_ADDRESS) minus the kernel's own
// ranges (the pool arena, the I/O-space reservation). Both probes check the
// range and alignment only; they do not touch the memory (the guarded copies
// do, and report pages that are unmapped or not writable).
// Probing a length of 0 always succeeds.

constexpr ULONG_PTR MM_LOWEST_USER_ADDRESS = 0x10000;
// A 32-bit build runs in a 32-bit host process whose whole 4 GiB, up to
// the last page, may hold caller memory (the host puts stacks right below
// it): there the kernel's ranges are told apart by what they are, not by
// where.
constexpr ULONG_PTR MM_USER_PROBE_ADDRESS = sizeof(ULONG_PTR) == 8 ? ULONG_PTR(0x7FFFFFFF0000ull) : ULONG_PTR(0xFFFFF000u);
constexpr ULONG_PTR MM_HIGHEST_USER_ADDRESS = MM_USER_PROBE_ADDRESS - 0x10001;

// STATUS_SUCCESS, STATUS_ACCESS_VIOLATION (range) or
// STATUS_DATATYPE_MISALIGNMENT (alignment 1, 2, 4, 8 or 16).
[[nodiscard]] NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
[[nodiscard]] NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

// The one guarded path to caller memory: probe the range in the current
// process, then copy with a fault-safe primitive. Returns STATUS_SUCCESS or
// STATUS_ACCESS_VIOLATION (bad range, unmapped page, read-only page, a user
// view that belongs to another process). A copy that runs into a bad page
// part-way may have stored the bytes before it, as on the real machine.
// Verifier: calling above PASSIVE_LEVEL or while holding a spin lock is a
// bugcheck.
[[nodiscard]] NTSTATUS MmCopyToUser(void* userDestination, const void* source, SIZE_T length);
[[nodiscard]] NTSTATUS MmCopyFromUser(void* destination, const void* userSource, SIZE_T length);

// True when [address, address + length) is a user range of the current
// process by the rules above (no memory is touched).
BOOLEAN MmIsUserRange(const volatile void* address, SIZE_T length);

// ---------------------------------------------------------------------------
// Memory descriptor lists (non-paged pool only) and user mappings.

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_MAPPED_TO_USER = 0x0100;  // ours: at least one user view exists

struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start of the described range
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

enum MEMORY_CACHING_TYPE : int { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY : ULONG { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

// Describes [virtualAddress, +length). The irp argument is accepted for
// signature compatibility; the MDL is not linked to it. Null on failure
// (the MDL itself is pool memory and subject to pool fault injection).
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
// Freeing an MDL that still has a user view is a bugcheck.
void IoFreeMdl(PMDL mdl);
// The range must lie in one pool block (bugcheck otherwise).
void MmBuildMdlForNonPagedPool(PMDL mdl);

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
    return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// KernelMode: returns the system address. UserMode: maps the same physical
// pages a second time into the current process (a real alias at another
// address) and returns view + MmGetMdlByteOffset(mdl); null on failure or
// injected fault. User mappings require PASSIVE_LEVEL. requestedAddress
// must be null.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// baseAddress may be the returned address or that address with the low
// 12 bits cleared. A user view must be unmapped in the process that owns it
// (bugcheck otherwise); afterwards every access through it faults.
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);

// ---------------------------------------------------------------------------
// I/O space and bus cycles.
//
// MmMapIoSpace hands out an address in a reserved kernel range that is never
// dereferenceable; the register accessors translate it back to the physical
// address and perform one bus cycle of exactly the stated width on the
// booted machine. Port accessors use the low 16 bits of the pointer value as
// the port number.

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);

UCHAR READ_PORT_UCHAR(PUCHAR port);
USHORT READ_PORT_USHORT(PUSHORT port);
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);
void WRITE_PORT_ULONG(PULONG port, ULONG value);

void KeMemoryBarrier();

// ---------------------------------------------------------------------------
// Access rights: in ntbase.h (user-mode code uses the same values).

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};

// ---------------------------------------------------------------------------
// Object manager.
//
// Objects are reference counted; a handle in a process's handle table holds
// one reference and the access granted when it was opened. Handle values
// are multiples of 4; kernel handles (OBJ_KERNEL_HANDLE) live in the System
// process and have the top bit set. (HANDLE)-1 is the current process and
// (HANDLE)-2 the current thread.

extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* CmKeyObjectType;

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// On success *object holds a new reference (drop it with
// ObDereferenceObject). UserMode checks the handle's granted access against
// desiredAccess (STATUS_ACCESS_DENIED); a null objectType accepts any type.
// Failures: STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH,
// STATUS_ACCESS_DENIED. Requires IRQL <= APC_LEVEL.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
// Both allowed at IRQL <= DISPATCH_LEVEL; dereferencing something that is
// not a live object, or below zero, is a bugcheck.
LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// Kernel-internal object-manager interface (the I/O manager registers its
// File type and creates file objects with it).
struct OBJECT_TYPE_INITIALIZER {
    const char* Name;
    GENERIC_MAPPING GenericMapping;
    ACCESS_MASK ValidAccessMask;
    // The body starts with a DISPATCHER_HEADER and can be waited on.
    BOOLEAN Waitable;
    // Called after a handle to the object was removed from `process`'s
    // table; handleCount is the number of handles that remain in all
    // processes (0: the last handle went away). Runs in the closing thread
    // at PASSIVE_LEVEL, as `process`.
    void (*CloseProcedure)(PVOID object, PEPROCESS process, ULONG handleCount);
    // Called when the last reference is dropped, before the storage is
    // released. Runs in whichever thread dropped it.
    void (*DeleteProcedure)(PVOID object);
};
// Types live for the life of the host process.
POBJECT_TYPE ObCreateObjectType(const OBJECT_TYPE_INITIALIZER& init);
const char* ObGetObjectTypeName(POBJECT_TYPE type);
POBJECT_TYPE ObGetObjectType(PVOID object);
// A new object with one reference and a zero-filled body of bodySize bytes
// (16-byte aligned).
NTSTATUS ObCreateObject(POBJECT_TYPE type, ULONG bodySize, PVOID* object);
// Adds a handle to the current process's table (or the System table when
// attributes has OBJ_KERNEL_HANDLE); the handle takes a reference of its
// own (the caller keeps its reference). Generic rights are mapped through
// the type's mapping.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, ACCESS_MASK desiredAccess, PHANDLE handle);
// Number of references / handles currently held on the object.
LONG_PTR ObGetReferenceCount(PVOID object);
ULONG ObGetHandleCount(PVOID object);

// ---------------------------------------------------------------------------
// Dispatcher objects and waits.
//
// Waiting with a time-out waits on the host clock: a waiting thread must not
// advance the shared virtual clock. Waiting at DISPATCH_LEVEL or above is a
// bugcheck unless the time-out is zero (a poll).

enum DISPATCHER_OBJECT_TYPE : UCHAR {
    NotificationEvent = 0,  // EVENT_TYPE values double as dispatcher types
    SynchronizationEvent = 1,
    DispatcherProcess = 3,
    DispatcherThread = 6,
};
using EVENT_TYPE = DISPATCHER_OBJECT_TYPE;

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;  // read and written under the dispatcher lock only
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

using KPRIORITY = LONG;
constexpr KPRIORITY EVENT_INCREMENT = 1;  // IO_NO_INCREMENT comes with the I/O manager

enum KWAIT_REASON : int { Executive = 0, UserRequest = 6 };

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// wait must be FALSE. Returns the previous state. Allowed at IRQL <=
// DISPATCH_LEVEL (setting an event from an ISR is a bugcheck).
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// object: any dispatcher object (KEVENT, a thread or process object).
// timeout: null waits forever; negative is relative in 100 ns units; zero
// polls; positive is an absolute system time. Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. A satisfied wait on a synchronization event resets it.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

// ---------------------------------------------------------------------------
// Deferred procedure calls. DPCs run one at a time on the kernel's DPC host
// thread at DISPATCH_LEVEL; a DPC that is already queued is not queued
// again. Returning at another IRQL or with a spin lock held is a bugcheck.

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                    PVOID systemArgument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    // Kernel bookkeeping (under the kernel's scheduler lock).
    BOOLEAN Inserted;
};

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Any IRQL. FALSE when the DPC was already queued.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// TRUE when the DPC was queued and has been taken off the queue.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued before the call has run. PASSIVE_LEVEL.
void KeFlushQueuedDpcs();

// ---------------------------------------------------------------------------
// Interrupts.
//
// Vectors are derived from the machine's interrupt lines: vector 0x30 + line
// at device IRQL 3 + line % 10 (sim::VectorForLine / sim::IrqlForLine). The
// interrupt host thread calls every ISR connected to an asserted line at the
// interrupt's SynchronizeIrql with its spin lock held; an ISR that claims the
// interrupt while the line stays asserted is called again (an interrupt
// storm is capped and recorded).

enum KINTERRUPT_MODE : int { LevelSensitive = 0, Latched = 1 };

using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT interrupt, PVOID serviceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID synchronizeContext);

// STATUS_INVALID_PARAMETER for a vector the machine does not have, a bad
// IRQL pair (irql must be above DISPATCH_LEVEL and <= synchronizeIrql) or a
// vector already connected without sharing; STATUS_INSUFFICIENT_RESOURCES
// for an injected fault. spinLock null: the interrupt's own lock. Requires
// PASSIVE_LEVEL.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave);
// Returns once the ISR is not running any more. Requires PASSIVE_LEVEL.
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);
// Runs routine at the interrupt's SynchronizeIrql with its spin lock held.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID synchronizeContext);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql);

// ---------------------------------------------------------------------------
// Time. The machine's clock is virtual (hw::Clock of the booted bus).

// Busy wait: virtual time advances by `microseconds`. Any IRQL.
void KeStallExecutionProcessor(ULONG microseconds);
// Sleep on the virtual clock; interval negative = relative 100 ns units.
// PASSIVE_LEVEL or APC_LEVEL only.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Virtual time in ticks of 100 ns; *frequency (optional) is 10 MHz.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// 100 ns units since 1601-01-01: a fixed boot date plus virtual time.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// Virtual time since boot in 100 ns units.
ULONGLONG KeQueryInterruptTime();

// ---------------------------------------------------------------------------
// Processes and threads.

PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetProcessId(PEPROCESS process);
BOOLEAN PsIsWow64Process(PEPROCESS process);

// ---------------------------------------------------------------------------
// Registry (kernel side).

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;  // a key handle: ObjectName is relative to it
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID securityDescriptor) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = securityDescriptor;
    p->SecurityQualityOfService = nullptr;
}

// Registry value types REG_*: in ntbase.h (shared with user-mode code).

enum KEY_VALUE_INFORMATION_CLASS : int {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

// Names are full paths (\Registry\Machine\...) or relative to
// RootDirectory; matching is case-insensitive always. Requires
// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND when the key is missing.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
// Creates missing keys along the path. disposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition);
// Only KeyValuePartialInformation. STATUS_OBJECT_NAME_NOT_FOUND (no such
// value), STATUS_BUFFER_TOO_SMALL (not even the fixed part fits; *resultLength
// says how much is needed), STATUS_BUFFER_OVERFLOW (data truncated).
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
// Closes any handle (kernel or current process).
NTSTATUS ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------
// The system a driver is installed on: its pointer width, 8 bytes on a
// 64-bit system and 4 on a 32-bit one. A driver is built for its system;
// the 32-bit build of this platform stands one build of a driver in for
// both, and such a driver asks here which one it is.

ULONG KeSystemPointerBytes();

// ---------------------------------------------------------------------------
// Debug output and bugchecks. Output is captured (sim::DebugOutput); set
// QEDA_DBGPRINT=1 in the environment to echo it to standard error.

ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
#define KdPrint(args) DbgPrint args
// Counts a break into the debugger; never stops.
void DbgBreakPoint();
[[noreturn]] void KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
