// Fault injection: make exactly the n-th pool allocation, user mapping,
// interrupt connection, I/O-space mapping, object creation or handle
// insertion, or WOW64 query fail (optionally only calls with a given pool tag),
// or fail them at random from a seeded generator.
#include "ke_internal.h"

#include <random>

namespace {

struct SiteState {
    enum class Mode { Off, Nth, Random } mode = Mode::Off;
    uint64_t n = 0;
    ULONG tag = 0;
    double percent = 0;
    std::mt19937 rng;
    uint64_t calls = 0;
    uint64_t injected = 0;
};

std::mutex g_mutex;
SiteState g_sites[7];

SiteState& Site(sim::FaultSite site) { return g_sites[static_cast<int>(site)]; }

}  // namespace

namespace ke {

bool ShouldFail(sim::FaultSite site, ULONG tag) {
    std::lock_guard lock(g_mutex);
    SiteState& s = Site(site);
    if (s.mode == SiteState::Mode::Off) return false;
    if (s.tag != 0 && s.tag != tag) return false;
    ++s.calls;
    bool fail = false;
    if (s.mode == SiteState::Mode::Nth) {
        fail = s.calls == s.n;
        if (fail) s.mode = SiteState::Mode::Off;
    } else {
        fail = std::uniform_real_distribution<double>(0.0, 100.0)(s.rng) < s.percent;
    }
    if (fail) ++s.injected;
    return fail;
}

}  // namespace ke

namespace sim {

void FailNth(FaultSite site, uint64_t n, ULONG tag) {
    if (n == 0) BugCheck(rule::kKernelState, "FailNth needs n >= 1");
    std::lock_guard lock(g_mutex);
    SiteState& s = Site(site);
    s = SiteState{};
    s.mode = SiteState::Mode::Nth;
    s.n = n;
    s.tag = tag;
}

void FailRandomly(FaultSite site, uint32_t seed, double percent, ULONG tag) {
    std::lock_guard lock(g_mutex);
    SiteState& s = Site(site);
    s = SiteState{};
    s.mode = SiteState::Mode::Random;
    s.rng.seed(seed);
    s.percent = percent;
    s.tag = tag;
}

void ClearFaults() {
    std::lock_guard lock(g_mutex);
    for (auto& s : g_sites) s = SiteState{};
}

uint64_t FaultCalls(FaultSite site) {
    std::lock_guard lock(g_mutex);
    return Site(site).calls;
}

uint64_t FaultsInjected(FaultSite site) {
    std::lock_guard lock(g_mutex);
    return Site(site).injected;
}

FaultScope::FaultScope(FaultSite site, uint64_t n, ULONG tag) : m_Site(site) { FailNth(site, n, tag); }

FaultScope::~FaultScope() {
    std::lock_guard lock(g_mutex);
    Site(m_Site).mode = SiteState::Mode::Off;  // counters stay readable
}

}  // namespace sim
