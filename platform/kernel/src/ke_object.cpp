// Object manager: typed, reference-counted objects with a header in front of
// the body, per-process handle tables with granted access, and the checks of
// referencing an object by handle (type, access, validity).
#include "ke_internal.h"

#include <cstring>
#include <new>
#include <unordered_set>

namespace {

// Keeps each object as a header followed by its body; callers hold the body pointer, and the
// header is found by subtracting a fixed span. Creation enters the header in a sharded live set,
// which the pointer-taking services consult before they touch the header. Each handle table entry
// owns one reference, taken when the handle is inserted and given back after its close hook has
// run. When the last reference goes, the object leaves the live set, its type's delete hook runs
// and the memory returns to the kernel heap.
constexpr size_t kHeaderSpan = (sizeof(ke::ObjectHeader) + 15) / 16 * 16;

// Live objects, in shards by address: every reference of every request
// checks its object here, and requests on different objects must not queue
// on one lock. The check only reads, and threads that check the same object
// (requests of many threads on one file) share no lock word: a reader takes
// its thread's slot of the shard; creation and destruction take them all.
constexpr size_t kLiveShards = 16;
struct alignas(64) LiveShard {
    kshard::ReaderShardedMutex mutex;
    std::unordered_set<ke::ObjectHeader*> set;
};
LiveShard* LiveShards() {
    // Allocated once and not deleted, so objects can still be checked while other static data is
    // being torn down.
    static auto* shards = new LiveShard[kLiveShards];
    return shards;
}
LiveShard& LiveOf(const ke::ObjectHeader* h) {
    auto a = reinterpret_cast<uintptr_t>(h);
    // Heap blocks start on 16-byte boundaries, so the low four bits say nothing and are shifted
    // out. For 0x1230: 0x123 ^ 0x1 = 0x122, and 0x122 % 16 picks shard 2.
    return LiveShards()[((a >> 4) ^ (a >> 12)) % kLiveShards];
}

// The span is the header size rounded up to 16, so the body keeps the 16-byte alignment of the
// heap block; a 40-byte header would put it at offset 48.
PVOID BodyOf(ke::ObjectHeader* h) { return reinterpret_cast<char*>(h) + kHeaderSpan; }

void Destroy(ke::ObjectHeader* h) {
    {
        LiveShard& live = LiveOf(h);
        std::lock_guard lock(live.mutex);
        // Leaves the set before the delete hook runs, so CheckedHeader already rejects the dying
        // object. The lock ends with this scope: a hook that creates or releases another object of
        // the same shard would otherwise block on it.
        live.set.erase(h);
    }
    if (h->type->init.DeleteProcedure != nullptr) h->type->init.DeleteProcedure(BodyOf(h));
    h->magic = 0;
    // The header was built by placement new in raw heap memory, so it is destroyed by hand before
    // the block is freed.
    h->~ObjectHeader();
    ke::HeapFree(h);
}

// After a reference went: `before` was the count before it. A count that
// was already 0 is put back and reported; the last one destroys the object.
void AfterDereference(ke::ObjectHeader* h, PVOID body, LONG_PTR before) {
    if (before <= 0) {
        h->refs.fetch_add(1);
        sim::BugCheck(sim::rule::kInvalidObject,
                      "ObDereferenceObject on " + ke::PtrText(body) + " with no reference left");
    }
    if (before == 1) Destroy(h);
}

bool IsPseudoProcess(ULONG_PTR v) { return v == static_cast<ULONG_PTR>(-1); }
bool IsPseudoThread(ULONG_PTR v) { return v == static_cast<ULONG_PTR>(-2); }
bool IsKernelHandle(ULONG_PTR v) {
    // -1 has every bit set and would pass the mask test as well, so the pseudo handles must be
    // ruled out explicitly.
    return (v & ke::kKernelHandleBits) == ke::kKernelHandleBits && !IsPseudoProcess(v) && !IsPseudoThread(v);
}

// Runs a close hook as the process whose handle went away.
void RunCloseHook(PVOID object, PEPROCESS process, ULONG remaining) {
    // No live check here: the closed handle's reference is not dropped until the hook has
    // returned, so the object still exists.
    ke::ObjectHeader* h = ke::HeaderOf(object);
    if (h->type->init.CloseProcedure == nullptr) return;
    sim::ProcessScope scope(process);
    h->type->init.CloseProcedure(object, process, remaining);
}

}  // namespace

namespace ke {

ObjectHeader* HeaderOf(PVOID body) {
    return reinterpret_cast<ObjectHeader*>(static_cast<char*>(body) - kHeaderSpan);
}

ObjectHeader* CheckedHeader(PVOID body, const char* service) {
    if (body != nullptr) {
        ObjectHeader* h = HeaderOf(body);
        LiveShard& live = LiveOf(h);
        std::shared_lock<std::shared_mutex> lock(live.mutex.ReaderSlot());
        // Only the address is compared, so a stray pointer is rejected without reading through it.
        // The lock is gone on return; the header stays valid only as long as somebody holds a
        // reference.
        if (live.set.count(h) != 0) return h;
    }
    sim::BugCheck(sim::rule::kInvalidObject, std::string(service) + " on " + PtrText(body) + ", which is not a live object");
}

void DropKernelHeldReference(PVOID body) {
    ObjectHeader* h = CheckedHeader(body, "ObDereferenceObject");
    LONG_PTR before;
    {
        // The orphan report reads both under this lock.
        std::lock_guard lock(LiveOf(h).mutex);
        // Flag and count change together under the exclusive lock. Between the two steps, the
        // report would see an object that is no longer kernel-held but still has this reference,
        // and call it orphaned.
        h->kernelHeld = false;
        before = h->refs.fetch_sub(1, std::memory_order_acq_rel);
    }
    // Must come after the lock is released, because Destroy takes the same shard's mutex.
    AfterDereference(h, body, before);
}

ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access) {
    const GENERIC_MAPPING& m = type->init.GenericMapping;
    // A request for the maximum is treated as GENERIC_ALL, not worked out per caller.
    if ((access & MAXIMUM_ALLOWED) != 0) access = (access & ~MAXIMUM_ALLOWED) | GENERIC_ALL;
    // Specific bits pass through and generic ones are replaced by the type's mapping: with
    // GenericRead = 0x8, GENERIC_READ | 0x1 becomes 0x9.
    ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0) out |= m.GenericRead;
    if ((access & GENERIC_WRITE) != 0) out |= m.GenericWrite;
    if ((access & GENERIC_EXECUTE) != 0) out |= m.GenericExecute;
    if ((access & GENERIC_ALL) != 0) out |= m.GenericAll;
    // A zero mask means the type sets no limit. Otherwise bits outside it are dropped silently
    // rather than refused.
    if (type->init.ValidAccessMask != 0) out &= type->init.ValidAccessMask;
    return out;
}

bool IsWaitableType(POBJECT_TYPE type) { return type->init.Waitable != FALSE; }

NTSTATUS InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK granted, bool kernelHandle, PHANDLE handle) {
    // Kernel handles live in the system process's table whatever process was passed in, so they
    // resolve the same way from every process context.
    if (kernelHandle) process = sim::SystemProcess();
    ProcessData& pd = *process->Data;
    ObjectHeader* h = CheckedHeader(object, "handle creation");
    // The simulated failure comes before any change, so there is nothing to undo.
    if (ShouldFail(sim::FaultSite::HandleInsertion, 0)) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR value;
    {
        std::lock_guard lock(pd.handleMutex);
        value = pd.nextHandle;
        pd.nextHandle += 4;
        pd.handles[value] = HandleEntry{object, granted};
        // Counted while the table is still locked: another thread could otherwise find and close
        // the new entry before its reference and handle count exist.
        h->refs.fetch_add(1, std::memory_order_relaxed);
        h->handles.fetch_add(1);
    }
    *handle = reinterpret_cast<HANDLE>(kernelHandle ? (value | kKernelHandleBits) : value);
    return STATUS_SUCCESS;
}

// Returns the body with a reference the caller must drop, or null, in which case `granted` is left
// unwritten.
PVOID LookupHandle(HANDLE handle, KPROCESSOR_MODE mode, ACCESS_MASK* granted) {
    auto v = reinterpret_cast<ULONG_PTR>(handle);
    if (IsPseudoProcess(v)) {
        PEPROCESS p = CurrentProcess();
        ObReferenceObject(p);
        if (granted != nullptr) *granted = PROCESS_ALL_ACCESS;
        return p;
    }
    if (IsPseudoThread(v)) {
        PETHREAD t = Current().thread;
        if (t == nullptr) return nullptr;
        ObReferenceObject(t);
        if (granted != nullptr) *granted = THREAD_ALL_ACCESS;
        return t;
    }
    PEPROCESS process = CurrentProcess();
    if (IsKernelHandle(v)) {
        // User mode cannot name a kernel handle; the lookup fails as for an unknown value.
        if (mode != KernelMode) return nullptr;
        process = sim::SystemProcess();
        v &= ~kKernelHandleBits;
    }
    ProcessData& pd = *process->Data;
    std::shared_lock<std::shared_mutex> lock(pd.handleMutex.ReaderSlot());
    auto it = pd.handles.find(v);
    if (it == pd.handles.end()) return nullptr;
    // The entry's own reference keeps the object alive here, since closing must remove the entry
    // under the exclusive lock before dropping it. Taking the new reference after unlocking would
    // lose that guarantee.
    HeaderOf(it->second.object)->refs.fetch_add(1, std::memory_order_relaxed);
    if (granted != nullptr) *granted = it->second.granted;
    return it->second.object;
}

NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
    auto v = reinterpret_cast<ULONG_PTR>(handle);
    if (IsPseudoProcess(v) || IsPseudoThread(v)) return STATUS_SUCCESS;
    PEPROCESS process = CurrentProcess();
    if (IsKernelHandle(v)) {
        if (mode != KernelMode) return STATUS_INVALID_HANDLE;
        process = sim::SystemProcess();
        v &= ~kKernelHandleBits;
    }
    ProcessData& pd = *process->Data;
    PVOID object = nullptr;
    {
        std::lock_guard lock(pd.handleMutex);
        auto it = pd.handles.find(v);
        if (it == pd.handles.end()) return STATUS_INVALID_HANDLE;
        object = it->second.object;
        // Erasing under the lock decides between two closes of one handle: the second finds
        // nothing and gets STATUS_INVALID_HANDLE.
        pd.handles.erase(it);
    }
    // fetch_sub yields the old count, so 3 open handles give remaining = 2, and 0 tells the hook
    // this was the last one.
    ULONG remaining = HeaderOf(object)->handles.fetch_sub(1) - 1;
    RunCloseHook(object, process, remaining);
    // Last, because it may destroy the object the hook has just used.
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

void CloseAllHandles(PEPROCESS process) {
    ProcessData& pd = *process->Data;
    // Hooks run without the table lock and may open new handles in this process, so the table is
    // emptied again until a pass finds nothing.
    for (;;) {
        std::map<ULONG_PTR, HandleEntry> taken;
        {
            std::lock_guard lock(pd.handleMutex);
            taken.swap(pd.handles);
        }
        if (taken.empty()) return;
        for (auto& [value, entry] : taken) {
            ULONG remaining = HeaderOf(entry.object)->handles.fetch_sub(1) - 1;
            RunCloseHook(entry.object, process, remaining);
            ObDereferenceObject(entry.object);
        }
    }
}

}  // namespace ke

POBJECT_TYPE ObCreateObjectType(const OBJECT_TYPE_INITIALIZER& init) {
    auto* type = ke::HeapNew<OBJECT_TYPE>();
    if (type != nullptr) type->init = init;
    return type;
}
const char* ObGetObjectTypeName(POBJECT_TYPE type) { return type->init.Name; }
POBJECT_TYPE ObGetObjectType(PVOID object) { return ke::CheckedHeader(object, "ObGetObjectType")->type; }

NTSTATUS ObCreateObject(POBJECT_TYPE type, ULONG bodySize, PVOID* object) {
    if (type == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
    if (ke::ShouldFail(sim::FaultSite::ObjectCreation, 0)) return STATUS_INSUFFICIENT_RESOURCES;
    // An empty body still gets 16 bytes, so the body pointer lies inside the block.
    size_t total = kHeaderSpan + (bodySize == 0 ? 16 : bodySize);
    // Bodies live in the kernel heap: no caller address reaches them.
    void* raw = ke::HeapAllocate(total);
    if (raw == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* h = new (raw) ke::ObjectHeader;
    h->type = type;
    std::memset(BodyOf(h), 0, total - kHeaderSpan);
    {
        LiveShard& live = LiveOf(h);
        std::lock_guard lock(live.mutex);
        // Entered only once type and body are set, because the orphan report reads the header of
        // whatever it finds in the set.
        live.set.insert(h);
    }
    *object = BodyOf(h);
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, ACCESS_MASK desiredAccess, PHANDLE handle) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    ke::ObjectHeader* h = ke::CheckedHeader(object, "ObOpenObjectByPointer");
    ACCESS_MASK granted = ke::MapGenericAccess(h->type, desiredAccess);
    // The mapped access is recorded in the entry as granted; ObReferenceObjectByHandle compares
    // against it later. The caller's own reference is untouched, as the handle takes one of its
    // own.
    return ke::InsertHandle(ke::CurrentProcess(), object, granted, (handleAttributes & OBJ_KERNEL_HANDLE) != 0,
                            handle);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
    ke::RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    ACCESS_MASK granted = 0;
    // On success this reference passes to the caller; the failure paths below must each give it
    // back.
    PVOID found = ke::LookupHandle(handle, accessMode, &granted);
    if (found == nullptr) return STATUS_INVALID_HANDLE;
    ke::ObjectHeader* h = ke::HeaderOf(found);
    // A null objectType accepts an object of any type.
    if (objectType != nullptr && h->type != objectType) {
        ObDereferenceObject(found);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel-mode callers skip the access comparison, but not the type check.
    if (accessMode == UserMode) {
        ACCESS_MASK wanted = ke::MapGenericAccess(h->type, desiredAccess);
        // All wanted bits must be granted: granted 0x1 against wanted 0x3 leaves 0x1 and is
        // denied, while wanted 0 passes.
        if ((granted & wanted) != wanted) {
            ObDereferenceObject(found);
            return STATUS_ACCESS_DENIED;
        }
    }
    if (handleInformation != nullptr) *handleInformation = OBJECT_HANDLE_INFORMATION{0, granted};
    *object = found;
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID object) {
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObject");
    ke::ObjectHeader* h = ke::CheckedHeader(object, "ObReferenceObject");
    return h->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG_PTR ObDereferenceObject(PVOID object) {
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    ke::ObjectHeader* h = ke::CheckedHeader(object, "ObDereferenceObject");
    // Release and acquire ordering lets the thread that drops the last reference see what the
    // others wrote before dropping theirs.
    LONG_PTR before = h->refs.fetch_sub(1, std::memory_order_acq_rel);
    AfterDereference(h, object, before);
    // Computed from the saved count, since the header may already be freed.
    return before - 1;
}

LONG_PTR ObGetReferenceCount(PVOID object) { return ke::CheckedHeader(object, "ObGetReferenceCount")->refs.load(); }
ULONG ObGetHandleCount(PVOID object) { return ke::CheckedHeader(object, "ObGetHandleCount")->handles.load(); }

NTSTATUS ZwClose(HANDLE handle) { return ke::CloseHandle(handle, KernelMode); }

namespace sim {

size_t HandleCount(PEPROCESS process) {
    std::shared_lock lock(process->Data->handleMutex);
    return process->Data->handles.size();
}

std::vector<OrphanedObject> OrphanedObjects() {
    std::vector<OrphanedObject> out;
    for (size_t i = 0; i < kLiveShards; ++i) {
        LiveShard& live = LiveShards()[i];
        // Holding the shard lock keeps the headers readable, because Destroy must erase from the
        // set before it frees. Shards are visited one after another, so the result is not a
        // snapshot of a single moment.
        std::shared_lock lock(live.mutex);
        for (ke::ObjectHeader* h : live.set) {
            if (h->kernelHeld.load() || h->handles.load() != 0) continue;
            LONG_PTR refs = h->refs.load();
            // A count of 0 belongs to an object whose destruction is waiting for this lock, not to
            // a leak.
            if (refs > 0) out.push_back({BodyOf(h), h->type->init.Name, refs});
        }
    }
    return out;
}

void CheckNoOrphanedObjects(const std::string& when) {
    auto orphans = OrphanedObjects();
    if (orphans.empty()) return;
    std::string report;
    for (auto& o : orphans) {
        if (!report.empty()) report += ", ";
        report += o.type + " " + ke::PtrText(o.object) + " (" + std::to_string(o.references) + " reference(s))";
    }
    BugCheck(rule::kObjectReferenceLeak, "objects referenced without a handle at " + when + ": " + report);
}

}  // namespace sim
