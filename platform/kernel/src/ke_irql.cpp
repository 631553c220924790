// Interrupt request levels and spin locks. The IRQL is a property of the
// host thread. Spin locks give real mutual exclusion between host threads;
// the verifier tracks who holds each lock and the order in which locks nest.
#include "ke_internal.h"

#include <kernel/cpu_pause.h>

#include <set>
#include <thread>

namespace {

// Starts at 1 because 0 is taken twice: as the owner of a free lock and as the mark of a
// ThreadState not yet filled in.
std::atomic<ULONG_PTR> g_nextToken{1};
std::atomic<ULONG> g_nextThreadId{0x1000};

// Lock-order graph: an edge a -> b means b was acquired while a was held.
std::mutex g_orderMutex;
// Callers hold g_orderMutex. The map is not deleted, so locks used during process exit can still
// be recorded.
std::map<uintptr_t, std::set<uintptr_t>>& TheOrder() {
    static auto* value = new std::map<uintptr_t, std::set<uintptr_t>>;
    return *value;
}

uintptr_t Addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(const_cast<const void*>(p)); }

// True when `to` can be reached from `from` along recorded edges.
bool Reaches(uintptr_t from, uintptr_t to) {
    // Depth-first search with an explicit stack. With edges A -> B and B -> C, a search from A for
    // C visits A, B, then C and succeeds. `seen` keeps a node that several paths lead to from
    // being expanded twice.
    std::vector<uintptr_t> stack{from};
    std::set<uintptr_t> seen;
    while (!stack.empty()) {
        uintptr_t n = stack.back();
        stack.pop_back();
        if (n == to) return true;
        if (!seen.insert(n).second) continue;
        auto it = TheOrder().find(n);
        if (it == TheOrder().end()) continue;
        for (uintptr_t next : it->second) stack.push_back(next);
    }
    return false;
}

// Bumped whenever edges are forgotten: what a thread remembers of the graph
// is good only for the generation it saw.
std::atomic<uint64_t> g_orderGeneration{0};
// Lowest and highest lock address in the graph since it was last cleared,
// so that forgetting a range far from every lock takes no lock.
std::atomic<uintptr_t> g_orderLow{UINTPTR_MAX};
std::atomic<uintptr_t> g_orderHigh{0};

// The edges this thread has recently found in the graph: a nesting seen
// before (the common case: the same request path again) is checked without
// the graph's lock. Trivially destructible, like the thread record.
struct KnownEdges {
    static constexpr size_t kSize = 16;
    uint64_t generation;
    size_t next;
    uintptr_t from[kSize];
    uintptr_t to[kSize];
    bool Has(uintptr_t a, uintptr_t b, uint64_t gen) const {
        if (generation != gen) return false;
        for (size_t i = 0; i < kSize; ++i)
            if (from[i] == a && to[i] == b) return true;
        return false;
    }
    void Add(uintptr_t a, uintptr_t b, uint64_t gen) {
        if (generation != gen) {
            *this = KnownEdges{};
            generation = gen;
        }
        from[next] = a;
        to[next] = b;
        next = (next + 1) % kSize;
    }
};
thread_local KnownEdges t_known;

void Widen(uintptr_t a) {
    uintptr_t low = g_orderLow.load();
    while (a < low && !g_orderLow.compare_exchange_weak(low, a)) {
    }
    uintptr_t high = g_orderHigh.load();
    while (a > high && !g_orderHigh.compare_exchange_weak(high, a)) {
    }
}

// Records held -> acquiring for every held lock; a new edge that closes a
// cycle is a lock-order violation.
template <class Held>
void RecordOrder(Held& held, PKSPIN_LOCK acquiring) {
    const uintptr_t b = Addr(acquiring);
    uint64_t gen = g_orderGeneration.load(std::memory_order_acquire);
    bool allKnown = true;
    for (KSPIN_LOCK* h : held) allKnown = allKnown && t_known.Has(Addr(h), b, gen);
    if (allKnown) return;
    std::string violation;
    {
        std::lock_guard lock(g_orderMutex);
        gen = g_orderGeneration.load(std::memory_order_relaxed);
        for (KSPIN_LOCK* h : held) {
            uintptr_t a = Addr(h);
            auto& edges = TheOrder()[a];
            if (edges.count(b) == 0) {
                if (Reaches(b, a)) {
                    violation = "lock " + ke::Hex(b) + " acquired while holding " + ke::Hex(a) +
                                "; the opposite order was seen before";
                    break;
                }
                edges.insert(b);
                Widen(a);
                Widen(b);
            }
            t_known.Add(a, b, gen);
        }
    }
    if (!violation.empty()) sim::BugCheck(sim::rule::kLockOrder, violation);
}

void SpinUntilAcquired(PKSPIN_LOCK lock, ULONG_PTR token) {
    ULONG_PTR expected = 0;
    if (lock->Owner.compare_exchange_strong(expected, token, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    lock->Waiters.fetch_add(1, std::memory_order_acq_rel);
    // Waiters read the owner and try only when it looks free, pausing in
    // between, so the holder's release is not slowed by a storm of writes
    // to its line; a long wait gives the core away.
    unsigned spins = 0;
    for (;;) {
        if (lock->Owner.load(std::memory_order_relaxed) == 0) {
            expected = 0;
            if (lock->Owner.compare_exchange_weak(expected, token, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
                break;
        }
        if (++spins < 256)
            CpuPause();
        else
            std::this_thread::yield();
    }
    lock->Waiters.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

namespace ke {

ThreadState& Current() {
    // Zero-initialised and trivially destructible; filled in on first use.
    thread_local ThreadState state;
    if (state.token == 0) {
        state.token = g_nextToken.fetch_add(1);
        state.threadId = g_nextThreadId.fetch_add(4);
    }
    return state;
}

// Sets the level directly, without the direction and held-lock checks of KeRaiseIrql and
// KeLowerIrql.
void SetIrql(KIRQL irql) { Current().irql = irql; }

void RequireIrqlAtMost(KIRQL max, const char* service) {
    KIRQL now = Current().irql;
    if (now > max)
        sim::BugCheck(sim::rule::kIrqlTooHigh, std::string(service) + " called at IRQL " + std::to_string(now) +
                                                   " (maximum " + std::to_string(max) + ")");
}

// All checks come before the spin, so a refused acquisition leaves the lock untaken and the held
// list unchanged. The list is in order of acquisition, newest last.
void AcquireTracked(PKSPIN_LOCK lock) {
    auto& ts = Current();
    // A relaxed load is enough here: tokens are unique per thread, so seeing our own means this
    // thread stored it. Without the check the thread would spin on itself forever.
    if (lock->Owner.load(std::memory_order_relaxed) == ts.token)
        sim::BugCheck(sim::rule::kSpinLockAlreadyOwned,
                      "spin lock " + PtrText(lock) + " acquired again by the thread that holds it");
    if (!ts.heldLocks.empty()) RecordOrder(ts.heldLocks, lock);
    if (ts.heldLocks.size() == kMaxHeldLocks)
        sim::BugCheck(sim::rule::kKernelState, "more than " + std::to_string(kMaxHeldLocks) + " spin locks held");
    SpinUntilAcquired(lock, ts.token);
    ts.heldLocks.push_back(lock);
}

void ReleaseTracked(PKSPIN_LOCK lock) {
    auto& ts = Current();
    ULONG_PTR owner = lock->Owner.load(std::memory_order_relaxed);
    if (owner != ts.token)
        sim::BugCheck(sim::rule::kSpinLockNotOwned, "spin lock " + PtrText(lock) +
                                                        (owner == 0 ? " released while not held"
                                                                    : " released by a thread that does not hold it"));
    // Searches from the newest entry, where a nested release finds its lock at once, but also
    // accepts locks released out of order.
    for (auto it = ts.heldLocks.end(); it != ts.heldLocks.begin();) {
        --it;
        if (*it == lock) {
            ts.heldLocks.erase(it);
            break;
        }
    }
    // Pairs with the acquire exchange in SpinUntilAcquired: the next owner sees all writes made
    // under the lock.
    lock->Owner.store(0, std::memory_order_release);
}

// Drops this thread's newest locks until `keep` remain; with three held and `keep` 1, the third
// and then the second are freed. The IRQL is not touched.
void ForceReleaseLocks(size_t keep) {
    auto& ts = Current();
    while (ts.heldLocks.size() > keep) {
        KSPIN_LOCK* lock = ts.heldLocks.back();
        ts.heldLocks.pop_back();
        lock->Owner.store(0, std::memory_order_release);
    }
}

void ForgetLockOrder(uintptr_t begin, uintptr_t end) {
    if (end <= g_orderLow.load() || begin > g_orderHigh.load()) return;
    std::lock_guard lock(g_orderMutex);
    if (TheOrder().empty()) return;
    g_orderGeneration.fetch_add(1, std::memory_order_release);
    for (auto it = TheOrder().lower_bound(begin); it != TheOrder().end() && it->first < end;) it = TheOrder().erase(it);
    for (auto& [from, edges] : TheOrder())
        for (auto it = edges.lower_bound(begin); it != edges.end() && *it < end;) it = edges.erase(it);
}

void ResetLockOrder() {
    std::lock_guard lock(g_orderMutex);
    TheOrder().clear();
    g_orderGeneration.fetch_add(1, std::memory_order_release);
    g_orderLow.store(UINTPTR_MAX);
    g_orderHigh.store(0);
}

}  // namespace ke

namespace sim {
size_t SpinLocksHeld() { return ke::Current().heldLocks.size(); }

size_t SpinLockWaiters(const KSPIN_LOCK* lock) { return lock->Waiters.load(std::memory_order_acquire); }
}  // namespace sim

KIRQL KeGetCurrentIrql() { return ke::Current().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    auto& ts = ke::Current();
    // Raising to the current level is allowed; `oldIrql` is written only once the check has
    // passed.
    if (newIrql < ts.irql)
        sim::BugCheck(sim::rule::kIrqlRaiseBelowCurrent,
                      "KeRaiseIrql to " + std::to_string(newIrql) + " from " + std::to_string(ts.irql));
    *oldIrql = ts.irql;
    ts.irql = newIrql;
}

// Inherits the check in KeRaiseIrql, so calling it above DISPATCH_LEVEL is a violation.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL newIrql) {
    auto& ts = ke::Current();
    if (newIrql > ts.irql)
        sim::BugCheck(sim::rule::kIrqlLowerAboveCurrent,
                      "KeLowerIrql to " + std::to_string(newIrql) + " from " + std::to_string(ts.irql));
    // Kept for the message below, which is built after the level has already changed.
    KIRQL was = ts.irql;
    ts.irql = newIrql;
    // A spin lock is only safe at DISPATCH_LEVEL or above: below it the
    // holder can be preempted or page-faulted while others spin. The IRQL
    // stays where the caller put it, so a trapped violation can be followed.
    if (newIrql < DISPATCH_LEVEL && !ts.heldLocks.empty())
        sim::BugCheck(sim::rule::kIrqlLoweredUnderSpinLock,
                      "KeLowerIrql to " + std::to_string(newIrql) + " from " + std::to_string(was) + " while holding " +
                          std::to_string(ts.heldLocks.size()) + " spin lock(s), the last " +
                          ke::PtrText(ts.heldLocks.back()));
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    lock->Owner.store(0, std::memory_order_relaxed);
    uintptr_t a = reinterpret_cast<uintptr_t>(lock);
    // The range of one address covers just this lock, so setting it up again starts with no
    // recorded order.
    ke::ForgetLockOrder(a, a + 1);
}

// The old level is stored after the lock is held, so a thread still waiting has not yet
// overwritten a variable it shares with the holder.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KeAcquireSpinLockRaiseToDpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    auto& ts = ke::Current();
    KIRQL old = ts.irql;
    // Raised before the spin so that the lock is not held below DISPATCH_LEVEL even for a moment.
    // If a check throws, the handler below puts the old level back.
    ts.irql = DISPATCH_LEVEL;
    try {
        ke::AcquireTracked(lock);
    } catch (...) {
        ts.irql = old;
        throw;
    }
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    // The lock must go first: KeLowerIrql reports a drop below DISPATCH_LEVEL while any lock is
    // held. For nested locks, the inner release therefore has to pass DISPATCH_LEVEL and the outer
    // one the original level.
    ke::ReleaseTracked(lock);
    KeLowerIrql(newIrql);
}

// For callers already at DISPATCH_LEVEL or above; the IRQL is checked but not changed, so there is
// no old level to return.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    KIRQL now = ke::Current().irql;
    if (now < DISPATCH_LEVEL)
        sim::BugCheck(sim::rule::kIrqlTooLow,
                      "KeAcquireSpinLockAtDpcLevel called at IRQL " + std::to_string(now));
    ke::AcquireTracked(lock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    KIRQL now = ke::Current().irql;
    if (now < DISPATCH_LEVEL)
        sim::BugCheck(sim::rule::kIrqlTooLow, "KeReleaseSpinLockFromDpcLevel called at IRQL " + std::to_string(now));
    ke::ReleaseTracked(lock);
}
