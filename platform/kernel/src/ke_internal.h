// Private state shared by the kernel core's sources: the per-thread record,
// process and thread bodies, the object header, the scheduler lock of the
// DPC queue and interrupt lines, and the cross-checks one service area asks
// of another (pool frees against DPCs, interrupts and user views).
#pragma once

#include <kernel/services.h>
#include <kernel/sim.h>

#include "shard.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

struct OBJECT_TYPE {
    OBJECT_TYPE_INITIALIZER init;
};

namespace ke {

// ---------------------------------------------------------------------------
// Per host thread.

// A small stack with fixed capacity. The per-thread record must be
// trivially destructible: static destructors of other layers (a library's
// process-wide objects) still call kernel services after the thread's
// dynamic thread_local objects would have been destroyed.
template <class T, size_t N>
struct FixedStack {
    T items[N];
    size_t count;
    T* begin() { return items; }
    T* end() { return items + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& back() { return items[count - 1]; }
    void pop_back() { --count; }
    // False when full.
    bool push_back(T v) {
        if (count == N) return false;
        items[count++] = v;
        return true;
    }
    void erase(T* at) {
        for (T* p = at; p + 1 < end(); ++p) *p = *(p + 1);
        --count;
    }
};

constexpr size_t kMaxHeldLocks = 32;
constexpr size_t kMaxProcessScopes = 16;

struct ThreadState {
    KIRQL irql;
    FixedStack<KSPIN_LOCK*, kMaxHeldLocks> heldLocks;  // acquisition order
    ULONG_PTR token;                                   // spin-lock owner value, never 0
    ULONG threadId;
    PEPROCESS owner;                                   // process the thread belongs to (null: default)
    FixedStack<PEPROCESS, kMaxProcessScopes> scopes;   // ProcessScope stack
    PETHREAD thread;                                   // object of a kernel-created thread
};
ThreadState& Current();
PEPROCESS CurrentProcess();
// Marks the calling host thread as a kernel thread of the System process.
void BecomeSystemThread();

// Set KIRQL directly (kernel threads entering and leaving routines).
void SetIrql(KIRQL irql);

// Spin-lock core without IRQL changes; used by the interrupt paths too.
void AcquireTracked(PKSPIN_LOCK lock);
void ReleaseTracked(PKSPIN_LOCK lock);
// After a routine broke a rule: release whatever it left held beyond `keep`.
void ForceReleaseLocks(size_t keep);
// Forget lock-order history of locks stored in [begin, end).
void ForgetLockOrder(uintptr_t begin, uintptr_t end);
void ResetLockOrder();

// Verifier helpers.
void RequireIrqlAtMost(KIRQL max, const char* service);
std::string Hex(uint64_t value);
std::string PtrText(const volatile void* p);

// ---------------------------------------------------------------------------
// Objects.

constexpr uint64_t kObjectMagic = 0x4A424F4C4E52454Bull;

struct ObjectHeader {
    uint64_t magic = kObjectMagic;
    std::atomic<LONG_PTR> refs{1};
    std::atomic<ULONG> handles{0};
    POBJECT_TYPE type = nullptr;
    std::atomic<bool> kernelHeld{false};  // excluded from orphan reports
};
ObjectHeader* HeaderOf(PVOID body);  // no validation
// Validates that `body` is a live object (bugcheck otherwise).
ObjectHeader* CheckedHeader(PVOID body, const char* service);
// Drops the reference a kernel-held object's holder keeps (a running
// thread's own) and ends the object's exemption from orphan reports in one
// step as those reports see it: a waiter that closes the last handle of an
// ended thread never finds it referenced without a handle.
void DropKernelHeldReference(PVOID body);

// Handle tables.
struct HandleEntry {
    PVOID object = nullptr;
    ACCESS_MASK granted = 0;
};
// Kernel handles have every bit from bit 31 up set (only bit 31 in a
// 32-bit build).
constexpr ULONG_PTR kKernelHandleBits = ~ULONG_PTR{0} << 31;
// Reference the object behind a handle of `process` (or the System table
// for kernel handles), without access checks. Null when invalid.
PVOID LookupHandle(HANDLE handle, KPROCESSOR_MODE mode, ACCESS_MASK* granted);
NTSTATUS InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK granted, bool kernelHandle, PHANDLE handle);
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode);
// Closes every handle of the process (close hooks run as the process).
void CloseAllHandles(PEPROCESS process);
ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access);
bool IsWaitableType(POBJECT_TYPE type);

// ---------------------------------------------------------------------------
// Processes and threads.

struct ProcessData;
struct ThreadData;

}  // namespace ke

// Both bodies are standard-layout so that the dispatcher header is at
// offset 0 and a pointer to the body is a pointer to a dispatcher object.
struct EPROCESS {
    DISPATCHER_HEADER Header;
    ke::ProcessData* Data;
};
struct ETHREAD {
    DISPATCHER_HEADER Header;
    ke::ThreadData* Data;
};

namespace ke {

struct ProcessData {
    ULONG id = 0;
    std::string name;
    std::atomic<bool> wow64{false};
    bool system = false;
    std::atomic<bool> terminated{false};
    // Shared for look-ups: the requests of many threads read the table at once.
    kshard::ReaderShardedMutex handleMutex;
    std::map<ULONG_PTR, HandleEntry> handles;
    ULONG_PTR nextHandle = 4;
};

struct ThreadData {
    ULONG id = 0;
    PEPROCESS process = nullptr;  // referenced
    std::thread host;
    std::atomic<bool> terminateRequested{false};
    ULONG terminateCode = 0;
    std::atomic<ULONG> exitCode{kStillActive};
    bool released = false;  // start gate (under the dispatcher lock)
    // The object a user-mode wait of this thread sleeps on (its wait lock
    // guards the wake-up) and what it sleeps with.
    std::atomic<DISPATCHER_HEADER*> waitingOn{nullptr};
    std::condition_variable waitCv;
    PUSER_THREAD_START_ROUTINE routine = nullptr;
    PVOID parameter = nullptr;
};

// Unwinds a terminated user thread to its trampoline.
struct ThreadTerminated {
    ULONG exitCode;
};
// Throws ThreadTerminated when the current thread has a termination request.
void CheckTermination();

extern OBJECT_TYPE g_processType;
extern OBJECT_TYPE g_threadType;
extern OBJECT_TYPE g_eventType;
extern OBJECT_TYPE g_keyType;

// All processes (for shutdown).
std::vector<PEPROCESS> UserProcesses();

// ---------------------------------------------------------------------------
// Dispatcher objects. Each object's state and waiters are guarded by its own
// wait lock (one of a fixed set, chosen by the object's address), so waits
// and settings of different objects never meet.

// Sets the object's state to signalled and satisfies its waiters (all of
// them; for a synchronization event the oldest one, which consumes it).
// Returns the previous state.
LONG SignalObject(DISPATCHER_HEADER* h);
// A termination request was just made for a thread: wake its user-mode
// wait, if it is in one, so that it unwinds.
void WakeForTermination(ThreadData* d);

// The start gate of created threads (released, terminateRequested).
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCv();

// ---------------------------------------------------------------------------
// Pool.

struct PoolBlockInfo {
    uintptr_t begin = 0;
    size_t size = 0;
    ULONG tag = 0;
};
// The live block containing [address, address + length), if any.
bool FindPoolBlock(const volatile void* address, size_t length, PoolBlockInfo* info);
// How many blocks have left the pool shard that holds `address` (0 outside
// the pool). A block that was live when this read some value is live still
// while it reads the same.
uint64_t PoolDepartures(const volatile void* address);
// Arena backing: file descriptor and base, for aliasing views.
int PoolArenaFd();
uintptr_t PoolArenaBase();
size_t PoolArenaSize();
bool InPoolArena(uintptr_t begin, uintptr_t end);
// Shutdown: report and forget every block still allocated.
std::string TakePoolLeaks();
// Releases every quarantined freed block; "" or the first one found written
// after its free.
std::string DrainPoolQuarantine();

// The kernel heap: zeroed, 16-byte aligned memory in kernel space for the
// kernel's own records. Null when exhausted.
void* HeapAllocate(size_t bytes);
void HeapFree(void* block);
bool InKernelHeap(uintptr_t begin, uintptr_t end);
template <class T, class... Args>
T* HeapNew(Args&&... args) {
    void* memory = HeapAllocate(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}
template <class T>
void HeapDelete(T* object) {
    if (object == nullptr) return;
    object->~T();
    HeapFree(object);
}
// Writable data (.data, .bss, relocated data) of the images the kernel, the
// framework and the drivers were loaded from.
bool InKernelImage(uintptr_t begin, uintptr_t end);

// ---------------------------------------------------------------------------
// Fault injection.

bool ShouldFail(sim::FaultSite site, ULONG tag);

// ---------------------------------------------------------------------------
// User views (MDL mappings) and I/O space.

// A user view of a process other than the caller's overlaps the range.
bool ForeignUserView(uintptr_t begin, uintptr_t end);
// A user view of memory in [begin, end) exists; fills `what`.
bool UserViewOfRange(uintptr_t begin, uintptr_t end, std::string* what);
// Process teardown / shutdown: report and unmap the views of a process
// (null: all). Returns the report ("" when none).
std::string TakeUserViews(PEPROCESS process);
bool InIoSpace(uintptr_t begin, uintptr_t end);
void ResetIoSpace();

// ---------------------------------------------------------------------------
// Scheduler: DPC queue and interrupt lines share one lock so that quiescing
// can look at both at once.

std::mutex& SchedLock();
std::condition_variable& IdleCv();  // notified whenever a kernel thread goes idle
bool DpcIdleLocked();
// Under SchedLock (held on return): runs the oldest queued DPC on the calling
// thread when no DPC is running; false when there was none to run.
bool RunQueuedDpcLocked(std::unique_lock<std::mutex>& lock);
bool InterruptsIdleLocked();
// The interrupt and DPC threads run and are not stopping.
bool DpcThreadRunningLocked();
bool InterruptThreadRunningLocked();
// Under SchedLock (held on return): serves one line that needs service on the
// calling thread, unless another thread is serving one; false when it did not.
bool ServeInterruptLocked(std::unique_lock<std::mutex>& lock);
// Under SchedLock. True when what becomes pending now will be served by the
// calling thread before virtual time moves on: it serves in the settle hook,
// or runs a board event the hook follows at PASSIVE_LEVEL with no spin lock
// held, and the kernel threads run. They need no wake-up then.
bool ServedOnThisThreadLocked();
bool DpcUsesRange(uintptr_t begin, uintptr_t end, std::string* what);
bool InterruptUsesRange(uintptr_t begin, uintptr_t end, std::string* what);
void StartDpcThread();
void StopDpcThread();  // runs what is queued, then joins
void StartInterrupts(hw::Bus& bus, uint32_t stormLimit);
void StopInterrupts(hw::Bus& bus);
std::string TakeConnectedInterrupts();  // report + force disconnect
std::string TakeQueuedDpcs();           // report + drop

// Booted machine (null when not booted).
hw::Bus* BootedBus();
hw::Bus& RequireBus(const char* service);

// ---------------------------------------------------------------------------
// Debug output reset at boot.

void ResetDebugCapture();

}  // namespace ke
