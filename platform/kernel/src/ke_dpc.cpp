// Deferred procedure calls: one queue, drained in order at DISPATCH_LEVEL,
// one DPC at a time, by the kernel's DPC host thread or by the thread that
// moves virtual time when it serves what became due (ke::RunQueuedDpcLocked). A
// queued DPC is not queued twice; a DPC is taken off the queue before it
// runs, so it may queue itself again.
#include "ke_internal.h"

#include <deque>

namespace {

std::deque<PKDPC>& TheQueue() {                 // under SchedLock
    static auto* value = new std::deque<PKDPC>;
    return *value;
}
PKDPC g_current = nullptr;                 // the DPC running now
PVOID g_currentContext = nullptr;
std::thread::id g_runner;                  // the thread running it
// Queued plus running DPCs, kept beside the queue (under SchedLock): a pool
// free looks for users of its memory without the lock while there are none.
std::atomic<size_t> g_pending{0};
void Publish() { g_pending.store(TheQueue().size() + (g_current != nullptr ? 1 : 0)); }
bool g_stop = false;
bool g_started = false;
std::condition_variable& TheWake() {
    static auto* value = new std::condition_variable;
    return *value;
}
std::thread& TheThread() {
    static auto* value = new std::thread;
    return *value;
}

// Half-open: begin is inside the range, end is not.
bool InRange(const void* p, uintptr_t begin, uintptr_t end) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= begin && a < end;
}

// Runs one routine at DISPATCH_LEVEL and puts the thread back in order whatever the routine did.
// It takes copies of the DPC's fields because the routine may free the DPC.
void RunOne(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID a1, PVOID a2) {
    auto& ts = ke::Current();
    ts.irql = DISPATCH_LEVEL;
    try {
        routine(dpc, context, a1, a2);
        // The routine must return at DISPATCH_LEVEL with no spin locks held.
        sim::CheckCallState({DISPATCH_LEVEL, 0}, sim::rule::kIrqlChangedByDpc,
                            "DPC routine " + ke::PtrText(reinterpret_cast<void*>(routine)));
    } catch (const sim::BugCheckError&) {
        // Recorded by the trap; the routine's leftovers are cleaned below.
    }
    // Also reached after an exception that came from within the routine, where locks may still be
    // held; the next DPC must start without them.
    ke::ForceReleaseLocks(0);
    ts.irql = PASSIVE_LEVEL;
}

// Under SchedLock, with nothing running: takes the oldest DPC off the queue,
// runs it without the lock and marks the queue idle again.
void RunFront(std::unique_lock<std::mutex>& lock) {
    PKDPC dpc = TheQueue().front();
    TheQueue().pop_front();
    dpc->Inserted = FALSE;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID a1 = dpc->SystemArgument1;
    PVOID a2 = dpc->SystemArgument2;
    g_current = dpc;
    g_currentContext = context;
    g_runner = std::this_thread::get_id();
    Publish();
    lock.unlock();
    RunOne(dpc, routine, context, a1, a2);
    lock.lock();
    g_current = nullptr;
    g_currentContext = nullptr;
    g_runner = std::thread::id();
    Publish();
    ke::IdleCv().notify_all();
    // The host thread may wait for this one to end before it runs the next
    // or stops; whoever else runs DPCs goes on until the queue is empty.
    if (g_stop || !TheQueue().empty()) TheWake().notify_all();
}

void DpcThread() {
    ke::BecomeSystemThread();
    std::unique_lock lock(ke::SchedLock());
    for (;;) {
        TheWake().wait(lock, [] { return g_current == nullptr && (g_stop || !TheQueue().empty()); });
        if (TheQueue().empty()) break;  // stopping and drained
        RunFront(lock);
    }
    ke::IdleCv().notify_all();
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    bool queued = false;
    {
        std::lock_guard lock(ke::SchedLock());
        // The queue is searched instead of reading Inserted, because a DPC initialised for the
        // first time may hold any value there.
        for (PKDPC q : TheQueue()) queued = queued || q == dpc;
        if (!queued) {
            dpc->Type = 0x13;
            dpc->Importance = 1;
            dpc->Number = 0;
            dpc->DeferredRoutine = routine;
            dpc->DeferredContext = context;
            dpc->SystemArgument1 = nullptr;
            dpc->SystemArgument2 = nullptr;
            dpc->Inserted = FALSE;
        }
    }
    // Raised after the lock is released. The queued DPC has been left unchanged.
    if (queued)
        sim::BugCheck(sim::rule::kDpcReinitialisedWhileQueued, "KeInitializeDpc on queued DPC " + ke::PtrText(dpc));
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    std::lock_guard lock(ke::SchedLock());
    if (dpc->Inserted) return FALSE;
    dpc->Inserted = TRUE;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    TheQueue().push_back(dpc);
    Publish();
    if (!ke::ServedOnThisThreadLocked()) TheWake().notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    std::lock_guard lock(ke::SchedLock());
    if (!dpc->Inserted) return FALSE;
    for (auto it = TheQueue().begin(); it != TheQueue().end(); ++it)
        if (*it == dpc) {
            TheQueue().erase(it);
            break;
        }
    Publish();
    dpc->Inserted = FALSE;
    ke::IdleCv().notify_all();
    return TRUE;
}

void KeFlushQueuedDpcs() {
    // Also keeps a DPC routine from flushing: it runs at DISPATCH_LEVEL and would wait for its own
    // end.
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    std::unique_lock lock(ke::SchedLock());
    if (!g_started) return;
    // Waits for an empty queue and no running DPC, including work queued in the meantime. A stop
    // ends the wait early.
    ke::IdleCv().wait(lock, [] { return (TheQueue().empty() && g_current == nullptr) || g_stop; });
}

namespace ke {

bool DpcIdleLocked() { return TheQueue().empty() && g_current == nullptr; }

bool RunQueuedDpcLocked(std::unique_lock<std::mutex>& lock) {
    if (!g_started || g_stop || g_current != nullptr || TheQueue().empty()) return false;
    RunFront(lock);
    return true;
}

bool DpcThreadRunningLocked() { return g_started && !g_stop; }

bool DpcUsesRange(uintptr_t begin, uintptr_t end, std::string* what) {
    if (g_pending.load() == 0) return false;
    std::lock_guard lock(SchedLock());
    for (PKDPC q : TheQueue())
        if (InRange(q, begin, end) || InRange(q->DeferredContext, begin, end)) {
            if (what != nullptr) *what = "DPC " + PtrText(q) + " is queued";
            return true;
        }
    // A DPC routine may free its own storage; anyone else doing so races it.
    bool self = g_runner == std::this_thread::get_id();
    if (!self && g_current != nullptr && (InRange(g_current, begin, end) || InRange(g_currentContext, begin, end))) {
        if (what != nullptr) *what = "DPC " + PtrText(g_current) + " is running";
        return true;
    }
    return false;
}

// The new thread first waits for SchedLock, so it sees both flags set. The previous thread must
// have been joined, because assigning over a joinable std::thread terminates the program.
void StartDpcThread() {
    std::lock_guard lock(SchedLock());
    g_stop = false;
    g_started = true;
    TheThread() = std::thread(DpcThread);
}

void StopDpcThread() {
    {
        std::lock_guard lock(SchedLock());
        if (!g_started) return;
        g_stop = true;
        TheWake().notify_all();
    }
    // Joined without the lock, which the thread needs to drain the queue and finish.
    TheThread().join();
    std::lock_guard lock(SchedLock());
    g_started = false;
    g_stop = false;
}

std::string TakeQueuedDpcs() {
    std::lock_guard lock(SchedLock());
    std::string report;
    for (PKDPC q : TheQueue()) {
        if (!report.empty()) report += ", ";
        report += "DPC " + PtrText(q);
        q->Inserted = FALSE;
    }
    TheQueue().clear();
    Publish();
    return report;
}

}  // namespace ke

namespace sim {

// Counts waiting DPCs only; one that is running has already left the queue.
size_t QueuedDpcs() {
    std::lock_guard lock(ke::SchedLock());
    return TheQueue().size();
}

}  // namespace sim
