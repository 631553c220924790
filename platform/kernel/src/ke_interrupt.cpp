// Interrupts. Connected ISRs hang off the machine's interrupt lines. The
// kernel is the bus's interrupt sink: a line change only records the level
// and wakes the interrupt host thread, which calls every ISR connected to an
// asserted line at the interrupt's SynchronizeIrql with its spin lock held.
// The thread that moves virtual time serves lines the same way when it
// settles (ke::ServeInterruptLocked), as a processor takes an interrupt in
// whatever thread it is running; one line is served at a time either way.
// A level-triggered line that stays asserted although an ISR claimed it is
// serviced again; after too many consecutive rounds the line is masked until
// its level changes and the storm is recorded. A line that stays asserted
// with no ISR claiming it is masked the same way.
#include "ke_internal.h"

#include <algorithm>
#include <set>

// Delivers device interrupts on a host thread of its own. Sink::LineChanged updates a line's
// LineState and wakes InterruptThread, which picks lines in turn and has ServiceLine call the
// connected ISRs through CallIsr. Two locks divide the state: the scheduler lock guards levels,
// counters and storm records, and g_connMutex guards which KINTERRUPT objects are connected. Code
// that holds both takes g_connMutex first. StartInterrupts must fill the line table before
// IoConnectInterrupt can succeed, and TakeConnectedInterrupts empties it again.
struct KINTERRUPT {
    KSPIN_LOCK OwnLock;
    PKSPIN_LOCK Lock;
    PKSERVICE_ROUTINE Isr;
    PVOID Context;
    ULONG Vector;
    uint32_t Line;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN Share;
};

namespace {

// The two connection counts mirror the lists under g_connMutex, so the thread can decide whether a
// line needs service while holding only the scheduler lock. Connecting and disconnecting must keep
// both in step.
struct LineState {
    bool asserted = false;
    bool masked = false;
    bool edgePending = false;
    uint64_t generation = 0;  // bumps on every level change
    uint64_t consecutive = 0;
    uint32_t connected = 0;
    uint32_t levelConnected = 0;
    sim::LineStats stats;
};

// Under SchedLock.
std::map<uint32_t, LineState>& TheLines() {
    static auto* value = new std::map<uint32_t, LineState>;
    return *value;
}
std::vector<sim::InterruptStorm>& TheStorms() {
    static auto* value = new std::vector<sim::InterruptStorm>;
    return *value;
}
bool g_intBusy = false;
bool g_intStop = false;
bool g_intRunning = false;
uint32_t g_stormLimit = 10000;
std::condition_variable& TheIntWake() {
    static auto* value = new std::condition_variable;
    return *value;
}
// Never destroyed, because destroying a std::thread that is still joinable ends the program.
std::thread& TheIntThread() {
    static auto* value = new std::thread;
    return *value;
}
uint32_t g_nextLine = 0;  // round-robin start

// Connected interrupts; held by the interrupt thread for a whole delivery
// round, so disconnecting waits until the ISR has returned.
std::mutex g_connMutex;
std::map<uint32_t, std::vector<PKINTERRUPT>>& TheConnected() {  // under g_connMutex
    static auto* value = new std::map<uint32_t, std::vector<PKINTERRUPT>>;
    return *value;
}
std::set<PKINTERRUPT>& TheLiveInterrupts() {                     // under g_connMutex
    static auto* value = new std::set<PKINTERRUPT>;
    return *value;
}
// Their number, kept beside the set (under g_connMutex): a pool free looks
// for users of its memory without the lock while none is connected.
std::atomic<size_t> g_liveCount{0};

class Sink final : public hw::InterruptSink {
public:
    void LineChanged(uint32_t line, bool asserted) override {
        std::lock_guard lock(ke::SchedLock());
        LineState& ls = TheLines()[line];
        if (ls.asserted == asserted) return;
        ls.asserted = asserted;
        ++ls.generation;
        ls.masked = false;
        ls.consecutive = 0;
        if (asserted) ls.edgePending = true;
        if (!ke::ServedOnThisThreadLocked()) TheIntWake().notify_all();
        // A line dropped before its routine ran (the device quietened
        // itself) may leave nothing to serve: whoever waits for idle
        // interrupts must look again.
        ke::IdleCv().notify_all();
    }
};
// Never destroyed: a board may still raise a line while the machine is shut
// down from an exit handler.
Sink& TheSink() {
    static auto* sink = new Sink;
    return *sink;
}

// One level-sensitive connection makes the whole line follow its level; only a line with nothing
// but other connections goes by the remembered edge. An edge that arrives while nothing is
// connected stays pending and is delivered after a connection is made.
bool NeedsService(const LineState& ls) {
    if (ls.connected == 0 || ls.masked) return false;
    if (ls.levelConnected != 0) return ls.asserted;
    return ls.edgePending;
}

bool AnyNeedsServiceLocked(uint32_t* line) {
    if (TheLines().empty()) return false;
    // Round robin so one busy line cannot starve the others.
    auto it = TheLines().lower_bound(g_nextLine);
    for (size_t i = 0; i < TheLines().size(); ++i, ++it) {
        if (it == TheLines().end()) it = TheLines().begin();
        if (NeedsService(it->second)) {
            *line = it->first;
            g_nextLine = it->first + 1;
            return true;
        }
    }
    return false;
}

// One ISR call with the verifier around it. True when the ISR claimed.
bool CallIsr(PKINTERRUPT k) {
    auto& ts = ke::Current();
    bool claimed = false;
    ts.irql = k->SynchronizeIrql;
    try {
        ke::AcquireTracked(k->Lock);
        // Counted after the ISR's own lock is taken, so the check that follows expects the ISR to
        // return with that lock still held and the IRQL unchanged.
        size_t held = ts.heldLocks.size();
        claimed = k->Isr(k, k->Context) != FALSE;
        sim::CheckCallState({k->SynchronizeIrql, held}, sim::rule::kIrqlChangedByIsr,
                            "ISR " + ke::PtrText(reinterpret_cast<void*>(k->Isr)) + " of vector " + ke::Hex(k->Vector));
        ke::ReleaseTracked(k->Lock);
    } catch (const sim::BugCheckError&) {
        // Recorded by the trap; treat the round as claimed so a broken ISR
        // ends in the storm limit rather than a silent mask.
        claimed = true;
    }
    // The interrupt thread holds no spin lock between ISR calls, so whatever remains after a
    // broken rule is dropped here before the next ISR runs.
    ke::ForceReleaseLocks(0);
    ts.irql = PASSIVE_LEVEL;
    return claimed;
}

void ServiceLine(uint32_t line) {
    uint64_t generation;
    bool level;
    {
        std::lock_guard lock(ke::SchedLock());
        LineState& ls = TheLines()[line];
        // Remembered so that the end of the round can tell whether the level changed while the
        // ISRs ran without the scheduler lock.
        generation = ls.generation;
        level = ls.levelConnected != 0;
        // Cleared before the ISRs run, not after, so an edge that arrives during the round sets it
        // again and gets a round of its own.
        ls.edgePending = false;
    }
    bool claimed = false;
    uint64_t calls = 0;
    {
        std::lock_guard conn(g_connMutex);
        auto it = TheConnected().find(line);
        if (it != TheConnected().end())
            for (PKINTERRUPT k : it->second) {
                // The call must stand on the left of the operator. The other way round, the first
                // claim would skip the remaining ISRs on a shared line.
                claimed = CallIsr(k) || claimed;
                ++calls;
            }
    }
    // Read the clock before taking the scheduler lock: the clock may be
    // firing board events that change lines (and so take that lock).
    hw::Bus* bus = ke::BootedBus();
    uint64_t now = bus != nullptr ? bus->GetClock().NowNs() : 0;
    std::lock_guard lock(ke::SchedLock());
    LineState& ls = TheLines()[line];
    ls.stats.isrCalls += calls;
    if (claimed)
        ++ls.stats.claimed;
    else
        ++ls.stats.unclaimed;
    if (!level) return;
    // A changed generation means the device reacted during the round. The level is tested too
    // because the line may have dropped after the thread chose it but before the generation was
    // read, in which case the generation still matches.
    if (ls.generation != generation || !ls.asserted) {
        ls.consecutive = 0;
        return;
    }
    if (!claimed) {
        ls.masked = true;
        return;
    }
    // Counts claimed rounds in a row with the line still asserted. With a limit of 3, the third
    // such round masks the line and records one storm with a count of 3. LineChanged lifts the
    // mask at the next level change.
    if (++ls.consecutive >= g_stormLimit) {
        ls.masked = true;
        ++ls.stats.storms;
        TheStorms().push_back({line, ls.consecutive, now});
        ls.consecutive = 0;
    }
}

// Under SchedLock: serves `line` on the calling thread, the lock dropped
// meanwhile; nobody else serves a line until it is done.
void ServeLineLocked(std::unique_lock<std::mutex>& lock, uint32_t line) {
    g_intBusy = true;
    lock.unlock();
    ServiceLine(line);
    lock.lock();
    g_intBusy = false;
    ke::IdleCv().notify_all();
}

void InterruptThread() {
    ke::BecomeSystemThread();
    std::unique_lock lock(ke::SchedLock());
    for (;;) {
        uint32_t line = 0;
        TheIntWake().wait(lock, [&] { return g_intStop || (!g_intBusy && AnyNeedsServiceLocked(&line)); });
        if (g_intStop) break;
        ServeLineLocked(lock, line);
    }
    ke::IdleCv().notify_all();
}

bool InRange(const void* p, uintptr_t begin, uintptr_t end) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= begin && a < end;
}

std::string Describe(PKINTERRUPT k) {
    return "interrupt " + ke::PtrText(k) + " (vector " + ke::Hex(k->Vector) + ", ISR " +
           ke::PtrText(reinterpret_cast<void*>(k->Isr)) + ", context " + ke::PtrText(k->Context) + ")";
}

}  // namespace

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave) {
    (void)processorEnableMask;
    (void)floatingSave;
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoConnectInterrupt");
    if (interruptObject == nullptr || serviceRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    *interruptObject = nullptr;
    if (ke::ShouldFail(sim::FaultSite::InterruptConnection, 0)) return STATUS_INSUFFICIENT_RESOURCES;
    hw::Bus* bus = ke::BootedBus();
    auto line = sim::LineForVector(vector);
    if (bus == nullptr || !line) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard lock(ke::SchedLock());
        if (TheLines().count(*line) == 0) return STATUS_INVALID_PARAMETER;  // the machine has no such line
    }
    if (irql <= DISPATCH_LEVEL || synchronizeIrql < irql) return STATUS_INVALID_PARAMETER;

    auto* k = ke::HeapNew<KINTERRUPT>();
    if (k == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    k->Lock = spinLock != nullptr ? spinLock : &k->OwnLock;
    k->Isr = serviceRoutine;
    k->Context = serviceContext;
    k->Vector = vector;
    k->Line = *line;
    k->Irql = irql;
    k->SynchronizeIrql = synchronizeIrql;
    k->Mode = interruptMode;
    k->Share = shareVector;
    {
        std::lock_guard conn(g_connMutex);
        auto& list = TheConnected()[*line];
        for (PKINTERRUPT other : list)
            if (!other->Share || !shareVector) {
                ke::HeapDelete(k);
                return STATUS_INVALID_PARAMETER;
            }
        list.push_back(k);
        TheLiveInterrupts().insert(k);
        g_liveCount.store(TheLiveInterrupts().size());
        std::lock_guard lock(ke::SchedLock());
        LineState& ls = TheLines()[*line];
        ++ls.connected;
        if (interruptMode == LevelSensitive) ++ls.levelConnected;
        TheIntWake().notify_all();
    }
    *interruptObject = k;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDisconnectInterrupt");
    {
        std::lock_guard conn(g_connMutex);
        if (TheLiveInterrupts().erase(interruptObject) != 0) {
            g_liveCount.store(TheLiveInterrupts().size());
            PKINTERRUPT k = interruptObject;
            auto& list = TheConnected()[k->Line];
            list.erase(std::remove(list.begin(), list.end(), k), list.end());
            std::lock_guard lock(ke::SchedLock());
            LineState& ls = TheLines()[k->Line];
            --ls.connected;
            if (k->Mode == LevelSensitive) --ls.levelConnected;
            ke::HeapDelete(k);
            // The line may need no service any more (see LineChanged).
            ke::IdleCv().notify_all();
            return;
        }
    }
    sim::BugCheck(sim::rule::kInterruptNotConnected,
                  "IoDisconnectInterrupt on " + ke::PtrText(interruptObject) + ", which is not connected");
}

// Runs the routine at the interrupt's SynchronizeIrql under the same lock CallIsr takes, so it
// cannot overlap the ISR. An exception from the routine releases the lock before it travels on.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID synchronizeContext) {
    KIRQL old = KeAcquireInterruptSpinLock(interrupt);
    BOOLEAN r = FALSE;
    try {
        r = routine(synchronizeContext);
    } catch (...) {
        KeReleaseInterruptSpinLock(interrupt, old);
        throw;
    }
    KeReleaseInterruptSpinLock(interrupt, old);
    return r;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt) {
    ke::RequireIrqlAtMost(interrupt->SynchronizeIrql, "KeAcquireInterruptSpinLock");
    auto& ts = ke::Current();
    KIRQL old = ts.irql;
    // The IRQL goes up before the lock is taken and comes down after it is released, so the lock
    // is not held at the lower level. If taking the lock throws, the old level is put back.
    ts.irql = interrupt->SynchronizeIrql;
    try {
        ke::AcquireTracked(interrupt->Lock);
    } catch (...) {
        ts.irql = old;
        throw;
    }
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql) {
    ke::ReleaseTracked(interrupt->Lock);
    KeLowerIrql(oldIrql);
}

namespace ke {

bool InterruptThreadRunningLocked() { return g_intRunning && !g_intStop; }

bool ServeInterruptLocked(std::unique_lock<std::mutex>& lock) {
    uint32_t line = 0;
    if (!g_intRunning || g_intStop || g_intBusy || !AnyNeedsServiceLocked(&line)) return false;
    ServeLineLocked(lock, line);
    return true;
}

// A masked line does not count as work, so a storming or unclaimed line cannot keep the machine
// from being seen as idle.
bool InterruptsIdleLocked() {
    if (g_intBusy) return false;
    for (auto& [line, ls] : TheLines())
        if (NeedsService(ls)) return false;
    return true;
}

bool InterruptUsesRange(uintptr_t begin, uintptr_t end, std::string* what) {
    if (g_liveCount.load() == 0) return false;
    std::lock_guard conn(g_connMutex);
    for (PKINTERRUPT k : TheLiveInterrupts())
        if (InRange(k->Context, begin, end) || InRange(k->Lock, begin, end)) {
            if (what != nullptr) *what = Describe(k) + " is connected";
            return true;
        }
    return false;
}

void StartInterrupts(hw::Bus& bus, uint32_t stormLimit) {
    std::vector<uint32_t> lines = bus.InterruptLines();
    {
        std::lock_guard lock(SchedLock());
        TheLines().clear();
        TheStorms().clear();
        g_stormLimit = stormLimit == 0 ? 1 : stormLimit;
        g_intStop = false;
        for (uint32_t line : lines) TheLines()[line] = LineState{};
    }
    // Levels before the sink is attached; changes after it arrive through it.
    for (uint32_t line : lines) {
        bool asserted = bus.LineAsserted(line);
        std::lock_guard lock(SchedLock());
        TheLines()[line].asserted = asserted;
        TheLines()[line].edgePending = asserted;
    }
    bus.SetInterruptSink(&TheSink());
    std::lock_guard lock(SchedLock());
    g_intRunning = true;
    TheIntThread() = std::thread(InterruptThread);
}

void StopInterrupts(hw::Bus& bus) {
    bus.SetInterruptSink(nullptr);
    {
        std::lock_guard lock(SchedLock());
        if (!g_intRunning) return;
        g_intStop = true;
        TheIntWake().notify_all();
    }
    // Joined without the scheduler lock, because the thread needs that lock to see the stop flag
    // and leave.
    TheIntThread().join();
    std::lock_guard lock(SchedLock());
    g_intRunning = false;
}

std::string TakeConnectedInterrupts() {
    std::string report;
    std::lock_guard conn(g_connMutex);
    for (PKINTERRUPT k : TheLiveInterrupts()) {
        if (!report.empty()) report += ", ";
        report += Describe(k);
        ke::HeapDelete(k);
    }
    TheLiveInterrupts().clear();
    g_liveCount.store(0);
    TheConnected().clear();
    std::lock_guard lock(SchedLock());
    TheLines().clear();
    return report;
}

}  // namespace ke

namespace sim {

size_t ConnectedInterrupts() {
    std::lock_guard conn(g_connMutex);
    return TheLiveInterrupts().size();
}

std::vector<InterruptStorm> InterruptStorms() {
    std::lock_guard lock(ke::SchedLock());
    return TheStorms();
}

void ClearInterruptRecords() {
    std::lock_guard lock(ke::SchedLock());
    TheStorms().clear();
    // Resets only the statistics. Masks and running storm counts stay, so a masked line remains
    // masked.
    for (auto& [line, ls] : TheLines()) ls.stats = LineStats{};
}

LineStats InterruptLineStats(uint32_t line) {
    std::lock_guard lock(ke::SchedLock());
    auto it = TheLines().find(line);
    if (it == TheLines().end()) return {};
    LineStats s = it->second.stats;
    // The mask is copied from the line's live state at the time of the call, not kept in the
    // stored statistics. An unknown line returns default statistics.
    s.masked = it->second.masked;
    return s;
}

void CheckDeviceRemoval(const void* begin, size_t size, const std::string& what, std::chrono::milliseconds drain) {
    auto b = reinterpret_cast<uintptr_t>(begin);
    uintptr_t e = b + size;
    // DPCs the device's last interrupts queued are allowed to finish first.
    auto deadline = std::chrono::steady_clock::now() + drain;
    std::string dpc;
    while (ke::DpcUsesRange(b, e, &dpc) && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock lock(ke::SchedLock());
        // The short limit covers a notification that arrives between the check above and this
        // wait: it costs at most about 10 ms before the queue is looked at again.
        ke::IdleCv().wait_for(lock, std::chrono::milliseconds(10));
    }
    // Asked again because the loop may have ended on its deadline. Connected interrupts get no
    // such grace time, since a connection stays until someone disconnects it.
    if (ke::DpcUsesRange(b, e, &dpc)) BugCheck(rule::kDpcLeftQueued, dpc + " at " + what);
    std::string intr;
    if (ke::InterruptUsesRange(b, e, &intr)) BugCheck(rule::kInterruptLeftConnected, intr + " at " + what);
}

}  // namespace sim
