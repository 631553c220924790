// Events and waits. Every dispatcher object has its own waiters: a waiting
// thread links a wait block into the object's list and sleeps on a
// condition variable of its own, and a setting wakes exactly the threads on
// that list. The state and the list are guarded by the object's wait lock,
// one of a fixed set of mutexes chosen by the object's address, so a wait
// can never miss the setting it waits for, and waits on different objects
// share nothing. Time-outs are host time: a waiting thread must not move the
// machine's shared virtual clock.
#include "ke_internal.h"

#include <chrono>

struct KWAIT_BLOCK {
    KWAIT_BLOCK* next;
    KWAIT_BLOCK* prev;
    std::condition_variable* wake;
    bool satisfied;  // set by the setter, which also unlinks the block
};

namespace {

// Implements events and the wait on dispatcher objects. A waiter loops in WaitHeader until
// SignalState is above zero; KeSetEvent stores 1 under the same lock and wakes all sleepers, and
// each of them then looks at its own header again. The Nt services that take a handle turn it into
// a referenced object, keep that reference in an ObjectRef until they return, and leave the state
// change or the wait to the Ke routines. A user-mode wait can also end by an exception when its
// thread has been asked to terminate.
POBJECT_TYPE g_eventTypePtr = &ke::g_eventType;

// Owns one object reference and gives it back on every way out, including the exception that
// unwinds a terminated thread out of a wait. A null object means no reference was obtained, so
// nothing is released.
struct ObjectRef {
    PVOID object = nullptr;
    ~ObjectRef() {
        if (object != nullptr) ObDereferenceObject(object);
    }
};

struct alignas(64) WaitLock {
    std::mutex mutex;
};
constexpr size_t kWaitLocks = 64;

std::mutex& WaitLockOf(const DISPATCHER_HEADER* h) {
    static auto* locks = new WaitLock[kWaitLocks];  // outlives static destructors
    auto a = reinterpret_cast<uintptr_t>(h);
    return locks[((a >> 4) ^ (a >> 12)) % kWaitLocks].mutex;
}

// List operations; the object's wait lock is held.
void Link(DISPATCHER_HEADER* h, KWAIT_BLOCK* w) {
    w->next = nullptr;
    w->prev = nullptr;
    if (h->WaitList == nullptr) {
        h->WaitList = w;
        return;
    }
    KWAIT_BLOCK* last = h->WaitList;
    while (last->next != nullptr) last = last->next;
    last->next = w;
    w->prev = last;
}

void Unlink(DISPATCHER_HEADER* h, KWAIT_BLOCK* w) {
    if (w->prev != nullptr)
        w->prev->next = w->next;
    else
        h->WaitList = w->next;
    if (w->next != nullptr) w->next->prev = w->prev;
    w->next = w->prev = nullptr;
}

void Satisfy(DISPATCHER_HEADER* h, KWAIT_BLOCK* w) {
    Unlink(h, w);
    w->satisfied = true;
    // Under the lock: the block and its condition variable live on the
    // waiter's side and may go as soon as the waiter runs again.
    w->wake->notify_one();
}

LONG SignalLocked(DISPATCHER_HEADER* h) {
    LONG previous = h->SignalState;
    if (h->Type == SynchronizationEvent) {
        // Handed straight to the oldest waiter, which consumes it.
        if (h->WaitList != nullptr)
            Satisfy(h, h->WaitList);
        else
            h->SignalState = 1;
        return previous;
    }
    h->SignalState = 1;
    while (h->WaitList != nullptr) Satisfy(h, h->WaitList);
    return previous;
}

// Wait on a dispatcher header; timeout100ns < 0 means wait forever. Only
// user-mode waits give way to a termination request: a kernel-mode wait
// (the I/O manager waiting for a request) must not unwind half-done work.
NTSTATUS WaitHeader(DISPATCHER_HEADER* h, int64_t timeout100ns, bool userWait) {
    if (userWait) ke::CheckTermination();
    PETHREAD self = userWait ? ke::Current().thread : nullptr;
    ke::ThreadData* data = self != nullptr ? self->Data : nullptr;
    std::unique_lock lock(WaitLockOf(h));
    if (h->SignalState > 0) {
        if (h->Type == SynchronizationEvent) h->SignalState = 0;
        return STATUS_SUCCESS;
    }
    if (timeout100ns == 0) return STATUS_TIMEOUT;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(timeout100ns, 0) * 100);
    std::condition_variable own;
    KWAIT_BLOCK block{nullptr, nullptr, data != nullptr ? &data->waitCv : &own, false};
    Link(h, &block);
    // Published after the link and read again before every sleep: a
    // termination request either sees this wait or is seen by it.
    if (data != nullptr) data->waitingOn.store(h);
    NTSTATUS result = STATUS_SUCCESS;
    while (!block.satisfied) {
        if (data != nullptr && data->terminateRequested.load()) {
            Unlink(h, &block);
            data->waitingOn.store(nullptr);
            lock.unlock();
            ke::CheckTermination();  // throws: termination requests are never withdrawn
            return STATUS_UNSUCCESSFUL;
        }
        if (timeout100ns < 0) {
            block.wake->wait(lock);
        } else if (block.wake->wait_until(lock, deadline) == std::cv_status::timeout && !block.satisfied) {
            Unlink(h, &block);
            result = STATUS_TIMEOUT;
            break;
        }
    }
    if (data != nullptr) data->waitingOn.store(nullptr);
    return result;
}

}  // namespace

namespace ke {

// The four masks are what generic read, write, execute and all turn into. Write includes
// EVENT_MODIFY_STATE, which ReferenceEvent asks for, and execute includes SYNCHRONIZE, which
// NtWaitForSingleObject asks for.
OBJECT_TYPE g_eventType{{"Event",
                         {STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                          STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS},
                         0,
                         TRUE,
                         nullptr,
                         nullptr}};

std::mutex& DispatcherLock() {
    static std::mutex m;
    return m;
}

std::condition_variable& DispatcherCv() {
    static auto* cv = new std::condition_variable;  // outlives static destructors
    return *cv;
}

LONG SignalObject(DISPATCHER_HEADER* h) {
    std::lock_guard lock(WaitLockOf(h));
    return SignalLocked(h);
}

void WakeForTermination(ThreadData* d) {
    DISPATCHER_HEADER* h = d->waitingOn.load();
    if (h == nullptr) return;
    std::lock_guard lock(WaitLockOf(h));
    // The thread may have left that wait (and started another, which sees
    // the request itself) before the lock was taken.
    if (d->waitingOn.load() == h) d->waitCv.notify_all();
}

}  // namespace ke

size_t sim::WaitersOf(const void* object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(const_cast<void*>(object));
    std::lock_guard lock(WaitLockOf(h));
    size_t n = 0;
    for (KWAIT_BLOCK* w = h->WaitList; w != nullptr; w = w->next) ++n;
    return n;
}

POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard lock(WaitLockOf(&event->Header));
    event->Header.Type = type;
    event->Header.SignalState = state ? 1 : 0;
    event->Header.WaitList = nullptr;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
    (void)increment;
    (void)wait;
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    return ke::SignalObject(&event->Header);
}

void KeClearEvent(PRKEVENT event) {
    std::lock_guard lock(WaitLockOf(&event->Header));
    event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard lock(WaitLockOf(&event->Header));
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard lock(WaitLockOf(&event->Header));
    return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    (void)waitReason;
    (void)alertable;
    KIRQL irql = KeGetCurrentIrql();
    // Only an exact zero counts as a poll. An absolute time already in the past also ends up as a
    // zero wait below, but it still has to pass the IRQL and spin-lock checks.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql >= DISPATCH_LEVEL && !poll)
        sim::BugCheck(sim::rule::kWaitAtRaisedIrql, "KeWaitForSingleObject at IRQL " + std::to_string(irql) +
                                                        (timeout == nullptr ? " without a time-out" : " with a time-out"));
    if (!poll && sim::SpinLocksHeld() != 0)
        sim::BugCheck(sim::rule::kWaitUnderSpinLock,
                      "KeWaitForSingleObject " + std::string(timeout == nullptr ? "without" : "with") +
                          " a time-out while holding " + std::to_string(sim::SpinLocksHeld()) + " spin lock(s)");
    int64_t t = -1;
    if (timeout != nullptr) {
        // Negative values are intervals in 100 ns units and positive ones are absolute system
        // times. For example, -50000 becomes 50000 units, or 5 ms, while an absolute 1000500 read
        // at 1000200 leaves 300 units. The -1 set above stays only when there is no time-out, so a
        // late absolute time is raised to 0 rather than turned into an endless wait.
        if (timeout->QuadPart <= 0) {
            t = -timeout->QuadPart;
        } else {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            t = std::max<int64_t>(timeout->QuadPart - now.QuadPart, 0);
        }
    }
    // The cast relies on the dispatcher header being at offset 0 of the object's body, as EPROCESS
    // and ETHREAD arrange it.
    return WaitHeader(static_cast<DISPATCHER_HEADER*>(object), t, waitMode == UserMode);
}

// ---------------------------------------------------------------------------
// Event and wait services.

NTSTATUS NtCreateEvent(PHANDLE eventHandle, ACCESS_MASK desiredAccess, EVENT_TYPE eventType, BOOLEAN initialState) {
    if (eventHandle == nullptr) return STATUS_INVALID_PARAMETER;
    if (eventType != NotificationEvent && eventType != SynchronizationEvent) return STATUS_INVALID_PARAMETER;
    PVOID body = nullptr;
    NTSTATUS status = ObCreateObject(&ke::g_eventType, sizeof(KEVENT), &body);
    if (!NT_SUCCESS(status)) return status;
    KeInitializeEvent(static_cast<PRKEVENT>(body), eventType, initialState);
    status = ObOpenObjectByPointer(body, 0, desiredAccess, eventHandle);
    // Gives back the reference from creation whether or not the handle could be opened, so a
    // failed open leaves none behind.
    ObDereferenceObject(body);
    return status;
}

namespace {
NTSTATUS ReferenceEvent(HANDLE h, ObjectRef& ref) {
    return ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &ref.object, nullptr);
}
}  // namespace

NTSTATUS NtSetEvent(HANDLE eventHandle, PLONG previousState) {
    ObjectRef ref;
    NTSTATUS status = ReferenceEvent(eventHandle, ref);
    if (!NT_SUCCESS(status)) return status;
    LONG prev = KeSetEvent(static_cast<PRKEVENT>(ref.object), 0, FALSE);
    if (previousState != nullptr) *previousState = prev;
    return STATUS_SUCCESS;
}

NTSTATUS NtResetEvent(HANDLE eventHandle, PLONG previousState) {
    ObjectRef ref;
    NTSTATUS status = ReferenceEvent(eventHandle, ref);
    if (!NT_SUCCESS(status)) return status;
    LONG prev = KeResetEvent(static_cast<PRKEVENT>(ref.object));
    if (previousState != nullptr) *previousState = prev;
    return STATUS_SUCCESS;
}

NTSTATUS NtClearEvent(HANDLE eventHandle) { return NtResetEvent(eventHandle, nullptr); }

NTSTATUS NtWaitForSingleObject(HANDLE handle, ULONG timeoutMs) {
    ObjectRef ref;
    NTSTATUS status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, &ref.object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // The lookup accepts objects of any type, so this test must come before the body is treated as
    // a dispatcher header.
    if (!ke::IsWaitableType(ke::HeaderOf(ref.object)->type)) return STATUS_OBJECT_TYPE_MISMATCH;
    if (timeoutMs == kNtWaitInfinite) return KeWaitForSingleObject(ref.object, UserRequest, UserMode, FALSE, nullptr);
    // Milliseconds become a negative interval in 100 ns units: 5 gives -50000. The cast comes
    // first so that the product is formed in 64 bits, and 0 stays 0, which polls.
    LARGE_INTEGER t{-static_cast<LONGLONG>(timeoutMs) * 10000};
    return KeWaitForSingleObject(ref.object, UserRequest, UserMode, FALSE, &t);
}

NTSTATUS NtClose(HANDLE handle) { return ke::CloseHandle(handle, UserMode); }

NTSTATUS NtDuplicateHandle(HANDLE source, PHANDLE target, ACCESS_MASK desiredAccess) {
    if (target == nullptr) return STATUS_INVALID_PARAMETER;
    ACCESS_MASK granted = 0;
    PVOID obj = ke::LookupHandle(source, UserMode, &granted);
    if (obj == nullptr) return STATUS_INVALID_HANDLE;
    ObjectRef ref{obj};
    ACCESS_MASK access = granted;
    if (desiredAccess != 0) {
        access = ke::MapGenericAccess(ke::HeaderOf(obj)->type, desiredAccess);
        // A duplicate can narrow access but not widen it. With 0x3 granted, asking for 0x1 passes,
        // while 0x5 fails because bit 0x4 is absent. Generic rights are mapped first so that
        // specific bits are compared; a request of 0 copies the granted mask unchanged.
        if ((granted & access) != access) return STATUS_ACCESS_DENIED;
    }
    return ke::InsertHandle(ke::CurrentProcess(), obj, access, false, target);
}

NTSTATUS NtQueryHandleAccess(HANDLE handle, ACCESS_MASK* grantedAccess) {
    ACCESS_MASK granted = 0;
    PVOID obj = ke::LookupHandle(handle, UserMode, &granted);
    if (obj == nullptr) return STATUS_INVALID_HANDLE;
    ObjectRef ref{obj};
    if (grantedAccess != nullptr) *grantedAccess = granted;
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryHandleType(HANDLE handle, const char** typeName) {
    PVOID obj = ke::LookupHandle(handle, UserMode, nullptr);
    if (obj == nullptr) return STATUS_INVALID_HANDLE;
    ObjectRef ref{obj};
    // Hands out the pointer stored in the type itself, not a copy, so the caller must not free it.
    if (typeName != nullptr) *typeName = ke::HeaderOf(obj)->type->init.Name;
    return STATUS_SUCCESS;
}
