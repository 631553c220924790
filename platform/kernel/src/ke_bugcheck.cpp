// Bugchecks: the one place every verifier rule reports through. Aborts by
// default; under a BugCheckTrap it records and throws so that each rule can
// be exercised by a test.
#include "ke_internal.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Guards the violation list. Trap construction and destruction also take it, so an index into the
// list and the trap count change together.
std::mutex g_mutex;
std::vector<sim::Violation>& TheViolations() {  // recorded while a trap exists
    static auto* value = new std::vector<sim::Violation>;
    return *value;
}
// Number of live traps in the whole process: while it is above zero, a bugcheck on any thread
// throws instead of aborting.
std::atomic<int> g_trapDepth{0};

}  // namespace

namespace sim {

// The base class is initialised before the members, so the message is built from both strings
// before they are moved away.
BugCheckError::BugCheckError(std::string rule, std::string detail)
    : std::runtime_error("BUGCHECK: " + rule + ": " + detail), m_Rule(std::move(rule)), m_Detail(std::move(detail)) {}

// Never returns. Callers rely on this and put no code path behind it, but they must leave their
// state consistent, because under a trap the exception unwinds through them.
void BugCheck(const std::string& rule, const std::string& detail) {
    if (g_trapDepth.load() > 0) {
        {
            std::lock_guard lock(g_mutex);
            TheViolations().push_back({rule, detail});
        }
        throw BugCheckError(rule, detail);
    }
    std::fprintf(stderr, "*** BUGCHECK: %s: %s\n", rule.c_str(), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

BugCheckTrap::BugCheckTrap() {
    std::lock_guard lock(g_mutex);
    // Marks where this trap's share of the list begins, so a nested trap does not see what was
    // recorded before it.
    m_First = TheViolations().size();
    g_trapDepth.fetch_add(1);
}

BugCheckTrap::~BugCheckTrap() {
    std::lock_guard lock(g_mutex);
    // Only the last trap to go clears the list; an inner one leaves its entries for the outer trap
    // to see.
    if (g_trapDepth.fetch_sub(1) == 1) TheViolations().clear();
}

// Returns a copy, so the caller can go through it while other threads keep recording.
std::vector<Violation> BugCheckTrap::Violations() const {
    std::lock_guard lock(g_mutex);
    if (m_First >= TheViolations().size()) return {};
    return {TheViolations().begin() + static_cast<std::ptrdiff_t>(m_First), TheViolations().end()};
}

bool BugCheckTrap::Tripped(const std::string& rule) const {
    for (const auto& v : Violations())
        if (v.rule == rule) return true;
    return false;
}

CallState CaptureCallState() { return {KeGetCurrentIrql(), ke::Current().heldLocks.size()}; }

// Compares the thread's state after a driver routine with the state captured before it.
void CheckCallState(const CallState& before, const char* rule, const std::string& what) {
    auto& ts = ke::Current();
    if (ts.irql != before.irql) {
        KIRQL now = ts.irql;
        // Restored before the report, since BugCheck may throw and the thread would otherwise
        // carry on at the wrong IRQL.
        ts.irql = before.irql;
        BugCheck(rule, what + " returned at IRQL " + std::to_string(now) + ", entered at " +
                           std::to_string(before.irql));
    }
    if (ts.heldLocks.size() > before.locksHeld) {
        // Entered with 1 lock and returned with 3: extra is 2, and the release brings the count
        // back to 1 before reporting.
        size_t extra = ts.heldLocks.size() - before.locksHeld;
        ke::ForceReleaseLocks(before.locksHeld);
        BugCheck(rule::kSpinLockHeldOnReturn, what + " returned holding " + std::to_string(extra) + " spin lock(s)");
    }
}

}  // namespace sim

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    sim::BugCheck(sim::rule::kKeBugCheck, ke::Hex(code) + " (" + ke::Hex(p1) + ", " + ke::Hex(p2) + ", " +
                                              ke::Hex(p3) + ", " + ke::Hex(p4) + ")");
}
