// IRPs: allocation, IoCallDriver, IoCompleteRequest with completion
// routines, the IoBuild* requests, and the IRP rules of the verifier.
//
// Every IRP lives in an IrpBlock that carries the verifier's state next to
// the IRP. Freed blocks sit in a quarantine for a while, so that a late
// completion or cancel of a freed IRP is reported as such instead of
// touching reused memory.

#include "io_internal.h"
#include "ke_internal.h"
#include "shard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <thread>
#include <unordered_set>

namespace iomgr {
namespace {

// Allocates, sends, completes and frees IRPs, and reports rule violations by bugcheck on the way.
// A request moves through the states Allocated, InFlight, Completing, Completed and Freed:
// IoCallDriver steps one stack location down per send, and IoCompleteRequest walks back up,
// running completion routines until one keeps the IRP or the top is reached. FinishAtTop then
// hands over the result according to who built the IRP. Live, quarantined and spare blocks sit in
// sharded registries, each under its own lock, while observers and fault counters have separate
// locks.
constexpr SHORT kIoTypeIrp = 6;
// Per shard: 16 shards keep at least the last 512 freed IRPs in quarantine.
constexpr size_t kQuarantineDepth = 64;
// Released blocks kept for reuse, per shard.
constexpr size_t kSpareBlocks = 32;

// Rounds the block size up to the alignment of a stack location, so the array placed behind the
// block is aligned. A 300-byte block with 8-byte alignment would give (300 + 7) / 8 * 8 = 304.
constexpr size_t HeaderSize() {
    return (sizeof(IrpBlock) + alignof(IO_STACK_LOCATION) - 1) / alignof(IO_STACK_LOCATION) *
           alignof(IO_STACK_LOCATION);
}

// The registry is sharded: an IRP is recorded in the shard of the thread
// that allocated it (kept in the block) and freed into the same one.
struct alignas(64) IrpRegistry {
    // Guards the lists and counts below, and also the livePrev, liveNext and abandoned fields of
    // the blocks recorded here.
    std::mutex lock;
    IrpBlock* live = nullptr;  // linked through the blocks: no allocation per IRP
    // Includes the abandoned blocks, which stay linked; LiveIrpCount subtracts them.
    size_t liveCount = 0;
    size_t abandonedCount = 0;  // live blocks a driver dropped (IrpBlock::abandoned): freed at PnP stop
    std::deque<IrpBlock*> quarantine;
    std::vector<IrpBlock*> spare;  // out of quarantine, ready for reuse
};
IrpRegistry& Registry(size_t shard) {
    static auto* registry = new IrpRegistry[kshard::kShards];  // never destroyed: see OpenFiles
    return registry[shard];
}

// The caller holds the shard's lock. Inserting at the head makes this constant time, and `live`
// needs no tail pointer.
void Link(IrpRegistry& registry, IrpBlock* block) {
    block->livePrev = nullptr;
    block->liveNext = registry.live;
    if (registry.live != nullptr) registry.live->livePrev = block;
    registry.live = block;
    ++registry.liveCount;
}

// The caller holds the shard's lock, and the block must be linked in this very registry. A block
// without a predecessor is taken to be the head, so unlinking one twice would overwrite `live`
// with null.
void Unlink(IrpRegistry& registry, IrpBlock* block) {
    if (block->livePrev != nullptr)
        block->livePrev->liveNext = block->liveNext;
    else
        registry.live = block->liveNext;
    if (block->liveNext != nullptr) block->liveNext->livePrev = block->livePrev;
    block->livePrev = block->liveNext = nullptr;
    --registry.liveCount;
}

// Takes the number of locations to make room for, which for a reused block is its capacity and not
// the new StackCount.
size_t BlockBytes(size_t stackCount) { return HeaderSize() + stackCount * sizeof(IO_STACK_LOCATION); }

// The blocks are built by placement new in kernel heap memory, so the destructor is called by hand
// before the memory goes back.
void Destroy(IrpBlock* block) {
    block->~IrpBlock();
    sim::KernelHeapFree(block);
}

// Out of quarantine: kept for the next allocation of the shard, or freed.
void Retire(IrpRegistry& registry, IrpBlock* block) {
    // A spare block is not destroyed yet: its magic and its Freed state stay in place, so BlockOf
    // still reports a late use until AllocateIrp takes the block again.
    if (registry.spare.size() < kSpareBlocks) {
        registry.spare.push_back(block);
        return;
    }
    Destroy(block);
}

// `count` repeats the size of `list`, so that IoCallDriver can skip the lock and the copy when
// nobody observes. It is updated only while `lock` is held.
struct Observers {
    std::mutex lock;
    std::map<uint64_t, sim::io::IrpObserver> list;
    uint64_t next = 1;
    std::atomic<size_t> count{0};
};
Observers& GetObservers() {
    static auto* observers = new Observers;  // never destroyed: see OpenFiles
    return *observers;
}

// Both arrays are indexed by the numeric value of IoFaultSite, which therefore has to stay below
// 4. A countdown of 0 means that the site is not armed.
struct IoFaults {
    std::mutex lock;
    uint64_t countdown[4] = {0, 0, 0, 0};
    uint64_t injected[4] = {0, 0, 0, 0};
};
IoFaults& Faults() {
    static auto* faults = new IoFaults;  // never destroyed: see OpenFiles
    return *faults;
}

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string IrpText(PIRP irp) {
    std::string text = "IRP " + Hex(reinterpret_cast<uintptr_t>(irp));
    // An IRP that was not sent yet, or that has left its top location, has CurrentLocation equal
    // to StackCount + 1. There is no current location to describe then, and only the address is
    // printed.
    if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
        const IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        text += " (major " + Hex(s->MajorFunction) + ", minor " + Hex(s->MinorFunction) + ")";
    }
    return text;
}

// At the top of the stack: hand the result to whoever waits for it.
void FinishAtTop(IrpBlock* block) {
    PIRP irp = &block->irp;
    std::string tooLarge;
    // With an output buffer of 16 bytes and Information of 24, the text is built and Information
    // is cut to 16. NT_ERROR is false for warnings too, so a warning status is held to the same
    // bound. The text is composed now because the IRP may be gone by the time it is reported.
    if (block->bufferedIoctl && !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information > block->outputLength) {
        tooLarge = IrpText(irp) + " completed with Information " + Hex(irp->IoStatus.Information) +
                   " for an output buffer of " + Hex(block->outputLength) + " bytes";
        // Bound the copy-back so the report is the only damage.
        irp->IoStatus.Information = block->outputLength;
    }
    block->state.store(IrpState::Completed, std::memory_order_release);
    switch (block->origin) {
    case IrpOrigin::Service:
        // Past this point the sender may free the IRP unless it waits for
        // the event.
        if ((block->completion.fetch_or(kIrpFinished, std::memory_order_acq_rel) & kIrpWaiter) != 0)
            KeSetEvent(&block->done, IO_NO_INCREMENT, FALSE);
        break;
    case IrpOrigin::Builder: {
        // The status block and the output are written before the event is set, so a waiter that
        // wakes up finds both complete.
        if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
        PVOID system = irp->AssociatedIrp.SystemBuffer;
        if (block->bufferedIoctl && block->builderOutput != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
            // Only the bytes the driver reported are copied, so the rest of the caller's buffer
            // keeps its old contents.
            size_t n = std::min<size_t>(irp->IoStatus.Information, block->outputLength);
            if (n != 0) std::memcpy(block->builderOutput, system, n);
        }
        // This must follow the copy above, which reads from the system buffer.
        if (block->builderOwnsBuffer && system != nullptr) ExFreePoolWithTag(system, sim::io::kSystemBufferTag);
        // Read out before ReleaseIrp, since after the release the block belongs to the registry.
        // Setting the event last also means that a woken waiter no longer finds the IRP counted as
        // live.
        PKEVENT event = irp->UserEvent;
        ReleaseIrp(irp);
        if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        break;
    }
    case IrpOrigin::Driver:
        sim::BugCheck(sim::rule::kIrpCompletedWithoutOwner,
                      IrpText(irp) + " from IoAllocateIrp was completed to the top of its stack; "
                                     "its completion routine must return STATUS_MORE_PROCESSING_REQUIRED");
    }
    // Comes last because a trapped bugcheck throws: the waiter has been served by now, and nothing
    // here touches the block any more.
    if (!tooLarge.empty()) sim::BugCheck(sim::rule::kIrpInformationTooLarge, tooLarge);
}

}  // namespace

// The locations follow the block in the same allocation. Location n, counted from 1, is entry n -
// 1.
IO_STACK_LOCATION* IrpBlock::Stack() {
    return reinterpret_cast<IO_STACK_LOCATION*>(reinterpret_cast<char*>(this) + HeaderSize());
}

// The cast works because the IRP is the first member of its block. The checks run from null to
// magic to state, since the state means something only in a real block. Callers pick freedRule to
// name the offence, as IoCompleteRequest does for a second completion.
IrpBlock* BlockOf(PIRP irp, const char* who, const char* freedRule) {
    if (irp == nullptr) sim::BugCheck(sim::rule::kIrpBadState, std::string(who) + ": null IRP");
    auto* block = reinterpret_cast<IrpBlock*>(irp);
    if (block->magic != kIrpMagic)
        sim::BugCheck(sim::rule::kIrpBadState, std::string(who) + ": " + Hex(reinterpret_cast<uintptr_t>(irp)) +
                                                   " is not an IRP");
    if (block->state.load(std::memory_order_acquire) == IrpState::Freed)
        sim::BugCheck(freedRule,
                      std::string(who) + ": IRP " + Hex(reinterpret_cast<uintptr_t>(irp)) + " was already freed");
    return block;
}

PIRP AllocateIrp(CHAR stackSize, IrpOrigin origin) {
    if (stackSize < 1) sim::BugCheck(sim::rule::kIrpBadState, "IRP with a stack size below 1");
    // Service IRPs skip fault injection, but they can still come back null when the heap has no
    // memory.
    if (origin != IrpOrigin::Service && ShouldFail(sim::io::IoFaultSite::AllocateIrp)) return nullptr;
    size_t count = static_cast<size_t>(stackSize);
    size_t bytes = BlockBytes(count);
    // Stored in the block below, because the IRP may be released by a thread of another shard and
    // has to return to this one.
    size_t shard = kshard::ThreadShard();
    IrpRegistry& registry = Registry(shard);
    void* memory = nullptr;
    size_t capacity = count;
    // One hold of the shard's lock: a spare block is taken, set up and
    // recorded in it; only a new block is allocated outside it.
    std::unique_lock<std::mutex> guard(registry.lock);
    // Searches from the most recently retired block backwards and takes the first that is large
    // enough. For 3 locations and spare capacities 4, 2, 1, it passes over 1 and 2 and takes the
    // 4.
    for (auto it = registry.spare.end(); it != registry.spare.begin();) {
        --it;
        if (static_cast<size_t>((*it)->capacity) >= count) {
            IrpBlock* reused = *it;
            capacity = static_cast<size_t>(reused->capacity);
            registry.spare.erase(it);
            // Ends the old object's lifetime, since a new one is constructed in the same memory
            // below.
            reused->~IrpBlock();
            memory = reused;
            break;
        }
    }
    if (memory != nullptr) {
        // Clears the whole capacity, stack locations included. The constructor below covers only
        // the header, and old completion routines or device pointers must not show up in the new
        // request.
        std::memset(memory, 0, BlockBytes(capacity));
    } else {
        // The heap is called without the lock, so other threads of the shard are not held up.
        // Nothing found under the first hold is used afterwards, so letting go of the lock in
        // between does no harm.
        guard.unlock();
        memory = sim::KernelHeapAllocate(bytes);
        if (memory == nullptr) return nullptr;
        guard.lock();
    }
    auto* block = new (memory) IrpBlock();
    block->magic = kIrpMagic;
    block->shard = static_cast<uint8_t>(shard);
    // Keeps the real room even when fewer locations are asked for: a 4-location block reused for 3
    // still counts as 4 when it is next looked at as a spare.
    block->capacity = static_cast<CHAR>(capacity);
    block->origin = origin;
    block->state.store(IrpState::Allocated, std::memory_order_relaxed);
    PIRP irp = &block->irp;
    irp->Type = kIoTypeIrp;
    // Size is a 16-bit field, so a larger byte count is capped instead of wrapping. It reflects
    // the requested locations, not the capacity.
    irp->Size = static_cast<USHORT>(std::min<size_t>(bytes, 0xFFFF));
    irp->StackCount = stackSize;
    // One past the last location, because nobody owns the IRP yet. With 3 locations it starts at
    // 4, and the first IoCallDriver moves it to 3. The pointer below has to agree with it.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = block->Stack() + count;
    irp->RequestorMode = KernelMode;
    Link(registry, block);
    return irp;
}

// Takes the block off the live list and marks it Freed, but leaves its memory readable. The 65th
// block in a shard's quarantine pushes the oldest one out to Retire. Callers have checked the IRP
// already; nothing is verified here.
void ReleaseIrp(PIRP irp) {
    auto* block = reinterpret_cast<IrpBlock*>(irp);
    IrpRegistry& registry = Registry(block->shard);
    std::lock_guard<std::mutex> guard(registry.lock);
    if (block->abandoned) return;  // the driver may still hold it
    Unlink(registry, block);
    block->state.store(IrpState::Freed, std::memory_order_release);
    registry.quarantine.push_back(block);
    if (registry.quarantine.size() > kQuarantineDepth) {
        IrpBlock* expired = registry.quarantine.front();
        registry.quarantine.pop_front();
        Retire(registry, expired);
    }
}

// Empties quarantine and spares and frees the abandoned blocks, while other live IRPs stay linked.
// The lists are moved out under the lock and destroyed after it is dropped. From then on no driver
// may touch an old IRP, since BlockOf would read freed memory.
void FreeQuarantine() {
    for (size_t shard = 0; shard < kshard::kShards; ++shard) {
        IrpRegistry& registry = Registry(shard);
        std::deque<IrpBlock*> expired;
        std::vector<IrpBlock*> abandoned;
        std::vector<IrpBlock*> spare;
        {
            std::lock_guard<std::mutex> guard(registry.lock);
            expired.swap(registry.quarantine);
            spare.swap(registry.spare);
            for (IrpBlock* block = registry.live; block != nullptr;) {
                // Fetched first because Unlink clears the block's own links.
                IrpBlock* next = block->liveNext;
                if (block->abandoned) {
                    Unlink(registry, block);
                    abandoned.push_back(block);
                }
                block = next;
            }
            // Reset under the same hold that unlinked the blocks, so liveCount - abandonedCount
            // stays right for LiveIrpCount.
            registry.abandonedCount = 0;
        }
        for (IrpBlock* block : expired) Destroy(block);
        for (IrpBlock* block : abandoned) Destroy(block);
        for (IrpBlock* block : spare) Destroy(block);
    }
}

// Counts IRPs that were allocated and not released, whether sent or not. The shards are locked one
// after another, so the sum is no snapshot while other threads allocate or free.
size_t LiveIrpCount() {
    size_t count = 0;
    for (size_t shard = 0; shard < kshard::kShards; ++shard) {
        IrpRegistry& registry = Registry(shard);
        std::lock_guard<std::mutex> guard(registry.lock);
        count += registry.liveCount - registry.abandonedCount;
    }
    return count;
}

namespace {
// The caller holds the shard's lock, and `inside` is called under it. The predicate must therefore
// not allocate, release or count IRPs, as the mutex is not recursive.
size_t CountInsideLocked(IrpRegistry& registry, const std::function<bool(PDEVICE_OBJECT)>& inside) {
    size_t count = 0;
    for (IrpBlock* block = registry.live; block != nullptr; block = block->liveNext) {
        if (block->abandoned) continue;
        IrpState state = block->state.load(std::memory_order_acquire);
        // An IRP that was never sent, or has reached the top, is inside no device, even though its
        // locations may still name some.
        if (state != IrpState::InFlight && state != IrpState::Completing) continue;
        PIRP irp = &block->irp;
        // Looks at the current location and those above it, whose drivers still expect the IRP
        // back. With 3 locations and CurrentLocation 2, entries 1 and 2 are examined and the
        // location already left is not. An IRP past its top matches nothing.
        int first = std::max(1, static_cast<int>(irp->CurrentLocation));
        for (int location = first; location <= irp->StackCount; ++location) {
            PDEVICE_OBJECT device = block->Stack()[location - 1].DeviceObject;
            if (device != nullptr && inside(device)) {
                ++count;
                // An IRP counts once, however many of its devices match.
                break;
            }
        }
    }
    return count;
}
}  // namespace

size_t CountIrpsInside(const std::function<bool(PDEVICE_OBJECT)>& inside) {
    size_t count = 0;
    for (size_t shard = 0; shard < kshard::kShards; ++shard) {
        IrpRegistry& registry = Registry(shard);
        std::lock_guard<std::mutex> guard(registry.lock);
        count += CountInsideLocked(registry, inside);
    }
    return count;
}

// Each call uses up one step of an armed countdown. Armed with 3, the first two calls return false
// and the third returns true; the countdown is then 0 and later calls pass.
bool ShouldFail(sim::io::IoFaultSite site) {
    IoFaults& faults = Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    uint64_t& countdown = faults.countdown[static_cast<size_t>(site)];
    if (countdown == 0) return false;
    if (--countdown != 0) return false;
    ++faults.injected[static_cast<size_t>(site)];
    return true;
}

NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
    IrpBlock* block = BlockOf(irp, "SendAndWait");
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        // The event has to be ready before kIrpWaiter is published, because the completer may set
        // it right after seeing that flag.
        KeInitializeEvent(&block->done, NotificationEvent, FALSE);
        // Both sides use fetch_or, so exactly one of them comes second. If kIrpFinished is already
        // there, the completer saw no waiter and will not set the event, and waiting for it would
        // never end.
        if ((block->completion.fetch_or(kIrpWaiter, std::memory_order_acq_rel) & kIrpFinished) == 0) {
            try {
                KeWaitForSingleObject(&block->done, Executive, KernelMode, FALSE, nullptr);
            } catch (...) {
                // The waiting thread is being torn down: cancel the request
                // as the I/O manager does for a dying thread's requests, and
                // wait (without a kernel wait) until the completer has set
                // the event, its last touch of the IRP.
                IoCancelIrp(irp);
                while (KeReadStateEvent(&block->done) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                throw;
            }
        }
    } else if ((block->completion.load(std::memory_order_acquire) & kIrpFinished) == 0) {
        {
            // The dispatch routine returned a final status, yet completion never reached the top.
            // The driver may still hold the pointer, so the block is marked and ReleaseIrp will
            // leave it alone until FreeQuarantine.
            IrpRegistry& registry = Registry(block->shard);
            std::lock_guard<std::mutex> guard(registry.lock);
            block->abandoned = true;
            ++registry.abandonedCount;
        }
        sim::BugCheck(sim::rule::kIrpNeverCompleted,
                      IrpText(irp) + ": the dispatch routine of " +
                          Hex(reinterpret_cast<uintptr_t>(device)) + " returned " + Hex(static_cast<ULONG>(status)) +
                          " without completing the request or returning STATUS_PENDING");
    }
    // The status stored in the IRP counts, not the one the dispatch routine returned, which may
    // have been STATUS_PENDING.
    return irp->IoStatus.Status;
}

}  // namespace iomgr

using iomgr::BlockOf;
using iomgr::IrpBlock;
using iomgr::IrpOrigin;
using iomgr::IrpState;

// ---------------------------------------------------------------------------
// Sending.

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IrpBlock* block = BlockOf(Irp, "IoCallDriver");
    if (DeviceObject == nullptr) sim::BugCheck(sim::rule::kIrpBadState, "IoCallDriver: null device object");
    // The thread's record, looked up once for every check below.
    ke::ThreadState& ts = ke::Current();
    if (ts.irql > DISPATCH_LEVEL)
        sim::BugCheck(sim::rule::kIrqlTooHigh, "IoCallDriver above DISPATCH_LEVEL");
    // Allocated is the first send, InFlight a driver passing the request down or a completion
    // routine sending it again. In any other state the IRP is no longer the caller's to send.
    IrpState state = block->state.load(std::memory_order_acquire);
    if (state != IrpState::Allocated && state != IrpState::InFlight)
        sim::BugCheck(sim::rule::kIrpBadState, iomgr::IrpText(Irp) + " was sent again after its completion");
    block->state.store(IrpState::InFlight, std::memory_order_release);

    // Moves down to the location the caller prepared for the next driver. An IRP with one location
    // goes from 2 to 1 on the first send; a second send reaches 0 and is caught below, before any
    // location is accessed.
    IoSetNextIrpStackLocation(Irp);
    if (Irp->CurrentLocation <= 0)
        sim::BugCheck(sim::rule::kIrpNoMoreStackLocations,
                      "IoCallDriver to " + iomgr::Hex(reinterpret_cast<uintptr_t>(DeviceObject)) + " with an IRP of " +
                          std::to_string(Irp->StackCount) + " stack locations");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Recorded for completion, which passes it to the routine of this device's driver, and for
    // CountIrpsInside.
    stack->DeviceObject = DeviceObject;
    // Checked before the value indexes the driver's dispatch table.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        sim::BugCheck(sim::rule::kIrpBadState, "IoCallDriver with major function " + iomgr::Hex(stack->MajorFunction));

    iomgr::Observers& observers = iomgr::GetObservers();
    if (observers.count.load(std::memory_order_acquire) != 0) {
        // The observers run on a copy, without the lock, so one of them may itself send an IRP or
        // register another observer.
        std::vector<sim::io::IrpObserver> copy;
        {
            std::lock_guard<std::mutex> guard(observers.lock);
            for (auto& entry : observers.list) copy.push_back(entry.second);
        }
        for (auto& observer : copy) observer(DeviceObject, Irp);
    }

    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    // Saved before the dispatch, because the IRP may be completed and freed by the time the
    // routine returns. From there on, neither Irp nor `stack` is used.
    UCHAR major = stack->MajorFunction;
    UCHAR minor = stack->MinorFunction;
    const sim::CallState before{ts.irql, ts.heldLocks.size()};
    NTSTATUS status = dispatch(DeviceObject, Irp);
    // Described only for a report: the text costs more than the checks.
    auto what = [&] {
        return "dispatch routine for major " + iomgr::Hex(major) + " minor " + iomgr::Hex(minor) + " of device " +
               iomgr::Hex(reinterpret_cast<uintptr_t>(DeviceObject));
    };
    if (ts.heldLocks.size() != before.locksHeld)
        sim::CheckCallState(before, sim::rule::kIrqlChangedByDispatch, what());
    KIRQL after = ts.irql;
    if (after != before.irql) {
        // Put the caller back where it was, so a trapped report leaves a
        // usable thread behind.
        if (after > before.irql) {
            KeLowerIrql(before.irql);
        } else {
            KIRQL ignored;
            KeRaiseIrql(before.irql, &ignored);
        }
        sim::BugCheck(sim::rule::kIrqlChangedByDispatch, what() + " entered at IRQL " + std::to_string(before.irql) +
                                                             " and returned at " + std::to_string(after));
    }
    return status;
}

// ---------------------------------------------------------------------------
// Completion.

void IoCompleteRequest(PIRP Irp, KPRIORITY /*PriorityBoost*/) {
    IrpBlock* block = BlockOf(Irp, "IoCompleteRequest", sim::rule::kIrpCompletedTwice);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::BugCheck(sim::rule::kIrqlTooHigh, "IoCompleteRequest above DISPATCH_LEVEL");
    IrpState expected = IrpState::InFlight;
    // The exchange lets one completer through. When two threads race, the loser finds Completing
    // or a later state in `expected` and is reported.
    if (!block->state.compare_exchange_strong(expected, IrpState::Completing, std::memory_order_acq_rel)) {
        if (expected == IrpState::Allocated)
            sim::BugCheck(sim::rule::kIrpBadState, iomgr::IrpText(Irp) + " completed without having been sent");
        sim::BugCheck(sim::rule::kIrpCompletedTwice, iomgr::IrpText(Irp) + " completed a second time");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        // Undoes the claim, so that after a trapped report the IRP is still in flight and can be
        // completed properly.
        block->state.store(IrpState::InFlight, std::memory_order_release);
        sim::BugCheck(sim::rule::kIrpCompletedPending, iomgr::IrpText(Irp) + " completed with STATUS_PENDING");
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
        block->state.store(IrpState::InFlight, std::memory_order_release);
        sim::BugCheck(sim::rule::kIrpCompletedWithCancelRoutine,
                      iomgr::IrpText(Irp) + " completed with its cancel routine still set");
    }

    // Each round leaves one location. With 2 locations and CurrentLocation 1, the first round
    // calls the upper driver's routine with location 2 current; the second moves to 3, where the
    // sender's routine gets a null device.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        // Leave the current location: its completion routine (set by the
        // driver above) sees the IRP with the location above as current.
        PIO_STACK_LOCATION leaving = IoGetCurrentIrpStackLocation(Irp);
        // Taken from the location being left, so the routine learns whether the driver below
        // marked the IRP pending.
        Irp->PendingReturned = (leaving->Control & SL_PENDING_RETURNED) != 0 ? TRUE : FALSE;
        PIO_COMPLETION_ROUTINE routine = leaving->CompletionRoutine;
        PVOID context = leaving->Context;
        UCHAR control = leaving->Control;
        // Cleared before the routine runs, as it may send the IRP down through this same location
        // again or free it. Clearing afterwards could wipe the new settings or touch a released
        // block.
        leaving->CompletionRoutine = nullptr;
        leaving->Context = nullptr;
        leaving->Control = 0;
        IoSkipCurrentIrpStackLocation(Irp);
        bool atTop = Irp->CurrentLocation > Irp->StackCount;

        NTSTATUS status = Irp->IoStatus.Status;
        // One match is enough: a cancelled IRP that still succeeded runs a routine registered only
        // for cancel.
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                       (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (invoke) {
            PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine owns the IRP while it runs: it may reuse, resend
            // or free it and return STATUS_MORE_PROCESSING_REQUIRED.
            block->state.store(IrpState::InFlight, std::memory_order_release);
            // The routine has kept the IRP and may already have freed it, so nothing of it may be
            // read after this return.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            // Takes the IRP back from the routine. The exchange fails if it was completed
            // meanwhile, since the state is then no longer InFlight.
            expected = IrpState::InFlight;
            if (!block->state.compare_exchange_strong(expected, IrpState::Completing, std::memory_order_acq_rel))
                sim::BugCheck(sim::rule::kIrpCompletedTwice,
                              iomgr::IrpText(Irp) + " was completed again by a completion routine that then let "
                                                    "completion continue");
        } else if (Irp->PendingReturned && !atTop) {
            // No routine to carry the pending mark up: do it for the driver.
            IoMarkIrpPending(Irp);
        }
    }
    iomgr::FinishAtTop(block);
}

// ---------------------------------------------------------------------------
// Allocation.

PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN /*ChargeQuota*/) { return iomgr::AllocateIrp(StackSize, IrpOrigin::Driver); }

void IoFreeIrp(PIRP Irp) {
    // BlockOf reports an IRP that is freed twice, which works because freed blocks keep their
    // state in quarantine.
    IrpBlock* block = BlockOf(Irp, "IoFreeIrp");
    if (block->origin != IrpOrigin::Driver)
        sim::BugCheck(sim::rule::kIrpBadState, iomgr::IrpText(Irp) + " freed by IoFreeIrp but owned by the I/O manager");
    iomgr::ReleaseIrp(Irp);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    IrpBlock* block = BlockOf(Irp, "IoReuseIrp");
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
        sim::BugCheck(sim::rule::kIrpBadState, iomgr::IrpText(Irp) + " reused with a cancel routine set");
    // Saved because the clearing below wipes the whole IRP. The block's own fields, such as magic,
    // shard, origin and capacity, lie outside it and survive.
    CHAR count = Irp->StackCount;
    USHORT size = Irp->Size;
    std::memset(Irp, 0, sizeof(IRP));
    std::memset(static_cast<void*>(block->Stack()), 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(count));
    Irp->Type = iomgr::kIoTypeIrp;
    Irp->Size = size;
    Irp->StackCount = count;
    Irp->CurrentLocation = static_cast<CHAR>(count + 1);
    Irp->Tail.Overlay.CurrentStackLocation = block->Stack() + count;
    Irp->IoStatus.Status = Status;
    block->bufferedIoctl = false;
    block->outputLength = 0;
    // Back to Allocated, so IoCallDriver takes the next send as a first one and completing the IRP
    // before that is reported.
    block->state.store(IrpState::Allocated, std::memory_order_release);
}

// The returned IRP is not to be freed by the caller: FinishAtTop fills the status block, releases
// the IRP and sets the event. Event and status block must therefore stay valid until completion.
// Null means a bad argument or a failed allocation.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (DeviceObject == nullptr || MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) return nullptr;
    PIRP irp = iomgr::AllocateIrp(DeviceObject->StackSize, IrpOrigin::Builder);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Buffer, Length and StartingOffset are used for reads and writes only; for other major
    // functions they are ignored. Writes are described through the Read parameters as well.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        // Kernel callers' buffers are handed over as they are.
        irp->UserBuffer = Buffer;
        irp->AssociatedIrp.SystemBuffer = Buffer;
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr) next->Parameters.Read.ByteOffset = *StartingOffset;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    return irp;
}

// Prepares the next stack location, so the IRP is ready for IoCallDriver. It is finished and freed
// at completion like the synchronous requests, and the system buffer allocated here is freed along
// with it.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (DeviceObject == nullptr) return nullptr;
    ULONG method = IoControlMethod(IoControlCode);
    // Direct methods are accepted only without output, because no MDL is built here to describe an
    // output buffer.
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && OutputBufferLength != 0) return nullptr;
    PIRP irp = iomgr::AllocateIrp(DeviceObject->StackSize, IrpOrigin::Builder);
    if (irp == nullptr) return nullptr;
    auto* block = reinterpret_cast<IrpBlock*>(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    // With METHOD_NEITHER the driver gets the caller's own pointers, and nothing is copied in
    // either direction.
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        // One buffer serves both directions, so it takes the larger length. Input of 8 bytes and
        // output of 64 give 64 bytes: the input in the first 8, zeros in the rest. With both
        // lengths 0 there is no system buffer.
        size_t size = std::max(InputBufferLength, OutputBufferLength);
        if (size != 0) {
            PVOID system = ExAllocatePoolWithTag(NonPagedPool, size, sim::io::kSystemBufferTag);
            if (system == nullptr) {
                // The IRP was never sent, so no completion will free it.
                iomgr::ReleaseIrp(irp);
                return nullptr;
            }
            std::memset(system, 0, size);
            if (InputBufferLength != 0 && InputBuffer != nullptr) std::memcpy(system, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
            block->builderOwnsBuffer = true;
        }
        // Only buffered requests copy output back and have Information checked. A direct request
        // with input alone uses the system buffer too, but returns nothing through it.
        block->bufferedIoctl = method == METHOD_BUFFERED;
        block->outputLength = OutputBufferLength;
        block->builderOutput = OutputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    return irp;
}

// ---------------------------------------------------------------------------
// Control surface.

namespace sim::io {

// Ids come from a counter and are not reused, so the destructor removes exactly this entry. The
// count is published after the insertion, still under the lock.
ScopedIrpObserver::ScopedIrpObserver(IrpObserver observer) {
    iomgr::Observers& observers = iomgr::GetObservers();
    std::lock_guard<std::mutex> guard(observers.lock);
    m_Id = observers.next++;
    observers.list.emplace(m_Id, std::move(observer));
    observers.count.store(observers.list.size(), std::memory_order_release);
}

// Once the last observer is gone the count is 0, and IoCallDriver goes back to skipping the lock.
ScopedIrpObserver::~ScopedIrpObserver() {
    iomgr::Observers& observers = iomgr::GetObservers();
    std::lock_guard<std::mutex> guard(observers.lock);
    observers.list.erase(m_Id);
    observers.count.store(observers.list.size(), std::memory_order_release);
}

size_t LiveIrps() { return iomgr::LiveIrpCount(); }

// Arms the site so that its nth check from now on fails, once. With n = 0 it is disarmed; in both
// cases the count of injected faults starts again from 0.
void FailNthIo(IoFaultSite site, uint64_t n) {
    iomgr::IoFaults& faults = iomgr::Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.countdown[static_cast<size_t>(site)] = n;
    faults.injected[static_cast<size_t>(site)] = 0;
}

uint64_t IoFaultsInjected(IoFaultSite site) {
    iomgr::IoFaults& faults = iomgr::Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    return faults.injected[static_cast<size_t>(site)];
}

// Disarms the sites but keeps the injected counts, so IoFaultsInjected can still be asked
// afterwards.
void ClearIoFaults() {
    iomgr::IoFaults& faults = iomgr::Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    for (auto& countdown : faults.countdown) countdown = 0;
}

}  // namespace sim::io
