// Non-paged pool. One arena, backed by a memory file so that its pages can
// be mapped a second time into a process (user views of MDLs). The arena's
// address range is kernel space: probing rejects it. Every block is tracked
// with its tag and size; the verifier checks frees and reports leaks by tag.
//
// Beside it, the kernel heap: a second arena for the kernel's own memory
// (object bodies with device extensions, IRPs, interrupt objects, object
// types, names). It is kernel space as well, so no caller address can reach
// a kernel object, but it is not pool: drivers' tags and leak checks do not
// see it.
#include "ke_internal.h"
#include "shard.h"

#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define KE_ROOT_REGION(p, n) __lsan_register_root_region(p, n)
#define KE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KE_ROOT_REGION(p, n) ((void)(p), (void)(n))
#define KE_POISON(p, n) ((void)(p), (void)(n))
#define KE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Virtual size only: pages are materialised when touched.
constexpr size_t kArenaSize = size_t{1} << 30;
constexpr size_t kGranule = 16;
// Blocks this large give their pages back to the system when freed.
constexpr size_t kReleaseThreshold = size_t{1} << 20;
constexpr UCHAR kFreshFill = 0xCD;
constexpr UCHAR kFreedFill = 0xDD;
// Freed blocks wait here before their memory is reused, so a store through a
// stale pointer lands in a block whose pattern is checked when it leaves.
constexpr size_t kQuarantineBlocks = 256;
constexpr size_t kQuarantineBytes = size_t{4} << 20;

struct Quarantined {
    uintptr_t start = 0;
    size_t span = 0;
    ULONG tag = 0;
};

// The whole pages of a quarantined block are made inaccessible, so a load
// through a stale pointer faults at once (the pattern check sees only
// stores). The arena is otherwise readable and writable throughout: a fault
// inside it is an access to freed pool.
uintptr_t ProtectBegin(const Quarantined& q) { return (q.start + PAGE_SIZE - 1) & ~uintptr_t{PAGE_SIZE - 1}; }
uintptr_t ProtectEnd(const Quarantined& q) { return (q.start + q.span) & ~uintptr_t{PAGE_SIZE - 1}; }
void Protect(const Quarantined& q, int protection) {
    if (ProtectEnd(q) > ProtectBegin(q))
        mprotect(reinterpret_cast<void*>(ProtectBegin(q)), ProtectEnd(q) - ProtectBegin(q), protection);
}

struct Block {
    size_t size = 0;     // requested bytes
    size_t span = 0;     // bytes reserved (rounded)
    ULONG tag = 0;
};

// Each arena is cut into shards with their own lock and books; a thread
// allocates from its own shard (another when that one is full) and a block
// is freed into the shard its address lies in. Threads working at once do
// not queue on one lock.
struct alignas(64) Shard {
    std::mutex mutex;
    std::map<uintptr_t, size_t> free;        // start -> length, coalesced
    std::map<uintptr_t, Block> live;         // start -> block
    std::map<uintptr_t, ULONG> freed;        // starts of freed blocks not reused yet (double-free detection)
    std::map<uintptr_t, Block> forgotten;    // reported at shutdown; may still be freed quietly
    std::deque<Quarantined> quarantine;      // oldest first
    size_t quarantineBytes = 0;
    // Counts the blocks that left `live` (changed under the mutex, read
    // without it): while it stands still, a block once live still is.
    std::atomic<uint64_t> departures{0};
};

constexpr size_t kArenaShards = 8;

struct Arena {
    // Read by every probe: a cache line of their own, apart from the locks.
    alignas(64) int fd = -1;
    uintptr_t base = 0;
    size_t shardSize = 0;
    alignas(64) Shard shards[kArenaShards];

    void Init(uintptr_t at, size_t size) {
        base = at;
        shardSize = size / kArenaShards;
        for (size_t i = 0; i < kArenaShards; ++i) shards[i].free.emplace(base + i * shardSize, shardSize);
    }
    bool Contains(uintptr_t a) const { return a >= base && a - base < shardSize * kArenaShards; }
    Shard& At(uintptr_t a) { return shards[(a - base) / shardSize]; }
    size_t HomeIndex() const { return kshard::ThreadShard() % kArenaShards; }
};

struct sigaction g_previousSegv;
uintptr_t g_arenaBegin = 0;

// A fault inside the arena is a load or store through a pointer to freed
// pool; anything else goes to whoever handled faults before.
void OnSegv(int signal, siginfo_t* info, void* context) {
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (g_arenaBegin != 0 && at >= g_arenaBegin && at < g_arenaBegin + kArenaSize) {
        char text[160];
        int n = std::snprintf(text, sizeof text, "*** BUGCHECK: %s: access to freed pool at %#zx\n",
                              sim::rule::kPoolAccessAfterFree, static_cast<size_t>(at));
        if (n > 0) {
            ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
            (void)ignored;
        }
        std::abort();
    }
    if ((g_previousSegv.sa_flags & SA_SIGINFO) != 0 && g_previousSegv.sa_sigaction != nullptr) {
        g_previousSegv.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previousSegv.sa_handler != SIG_DFL && g_previousSegv.sa_handler != SIG_IGN) {
        g_previousSegv.sa_handler(signal);
        return;
    }
    // Default action: let the fault happen again without us.
    std::signal(signal, SIG_DFL);
}

void InstallFaultHandler(uintptr_t arenaBegin) {
    g_arenaBegin = arenaBegin;
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previousSegv);
}

Arena& TheArena() {
    static Arena* arena = [] {
        auto* a = new Arena;
        a->fd = memfd_create("qeda-nonpaged-pool", MFD_CLOEXEC);
        if (a->fd < 0 || ftruncate(a->fd, static_cast<off_t>(kArenaSize)) != 0) {
            std::perror("pool arena");
            std::abort();
        }
        void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, a->fd, 0);
        if (p == MAP_FAILED) {
            std::perror("pool arena mmap");
            std::abort();
        }
        a->Init(reinterpret_cast<uintptr_t>(p), kArenaSize);
        InstallFaultHandler(a->base);
        return a;
    }();
    return *arena;
}

// The kernel heap needs no second view: private anonymous memory.
constexpr size_t kHeapSize = size_t{256} << 20;

Arena& TheHeap() {
    static Arena* heap = [] {
        auto* a = new Arena;
        void* p = mmap(nullptr, kHeapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("kernel heap mmap");
            std::abort();
        }
        a->Init(reinterpret_cast<uintptr_t>(p), kHeapSize);
        // Kernel records point at host allocations: the leak checker must
        // see those pointers.
        KE_ROOT_REGION(p, kHeapSize);
        KE_POISON(p, kHeapSize);
        return a;
    }();
    return *heap;
}

// Both arenas are set up when the kernel is loaded: their mappings must not
// appear later, in the middle of what a caller is doing with its own pages.
[[maybe_unused]] const Arena& g_poolAtLoad = TheArena();
[[maybe_unused]] const Arena& g_heapAtLoad = TheHeap();

// "'New ': 2 block(s), 96 bytes" (formatted in one go: long chains of
// string concatenation trip a false -Wrestrict in GCC 12 at -O3).
std::string UsageText(ULONG tag, size_t blocks, size_t bytes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "'%s': %zu block(s), %zu bytes", sim::TagText(tag).c_str(), blocks, bytes);
    return buf;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// First fit with alignment; caller holds the arena mutex.
uintptr_t Carve(Shard& a, size_t span, size_t align) {
    for (auto it = a.free.begin(); it != a.free.end(); ++it) {
        uintptr_t start = it->first;
        size_t len = it->second;
        uintptr_t aligned = RoundUp(start, align);
        if (aligned + span > start + len) continue;
        a.free.erase(it);
        if (aligned > start) a.free.emplace(start, aligned - start);
        uintptr_t end = aligned + span;
        if (end < start + len) a.free.emplace(end, start + len - end);
        return aligned;
    }
    return 0;
}

void GiveBack(Shard& a, uintptr_t start, size_t span) {
    auto [it, inserted] = a.free.emplace(start, span);
    (void)inserted;
    if (it != a.free.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == it->first) {
            prev->second += it->second;
            a.free.erase(it);
            it = prev;
        }
    }
    auto next = std::next(it);
    if (next != a.free.end() && it->first + it->second == next->first) {
        it->second += next->second;
        a.free.erase(next);
    }
}

// Releases the oldest quarantined block for reuse; "" or what was found
// modified in it. Caller holds the arena mutex.
std::string ReleaseOldest(Shard& a) {
    Quarantined q = a.quarantine.front();
    a.quarantine.pop_front();
    a.quarantineBytes -= q.span;
    Protect(q, PROT_READ | PROT_WRITE);
    auto* bytes = reinterpret_cast<UCHAR*>(q.start);
    KE_UNPOISON(bytes, q.span);
    size_t bad = q.span;
    for (size_t i = 0; i < q.span; ++i)
        if (bytes[i] != kFreedFill) {
            bad = i;
            break;
        }
    KE_POISON(bytes, q.span);
    GiveBack(a, q.start, q.span);
    if (bad == q.span) return {};
    char text[160];
    std::snprintf(text, sizeof text, "freed block %#zx ('%s', %zu bytes) was written at offset %zu after it was freed",
                  static_cast<size_t>(q.start), sim::TagText(q.tag).c_str(), q.span, bad);
    return text;
}

void ReportModified(const std::string& found) {
    if (!found.empty()) sim::BugCheck(sim::rule::kPoolModifiedAfterFree, found);
}

void FreeBlock(PVOID p, bool checkTag, ULONG tag, const char* service) {
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, service);
    Arena& arena = TheArena();
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    Block block;
    enum class Found { Live, Twice, Bad } found = Found::Bad;
    Shard& a = arena.Contains(addr) ? arena.At(addr) : arena.shards[0];
    if (arena.Contains(addr)) {
        std::lock_guard lock(a.mutex);
        auto it = a.live.find(addr);
        if (it != a.live.end()) {
            block = it->second;
            found = Found::Live;
        } else if (auto f = a.forgotten.find(addr); f != a.forgotten.end()) {
            // Reported as leaked by an earlier shutdown and released late.
            GiveBack(a, addr, f->second.span);
            a.forgotten.erase(f);
            return;
        } else if (a.freed.count(addr) != 0) {
            found = Found::Twice;
        }
    }
    if (found == Found::Twice)
        sim::BugCheck(sim::rule::kPoolDoubleFree,
                      std::string(service) + " of " + ke::PtrText(p) + ", a block that was already freed");
    if (found == Found::Bad)
        sim::BugCheck(sim::rule::kPoolBadPointer,
                      std::string(service) + " of " + ke::PtrText(p) + ", which is not a pool block");
    if (checkTag && block.tag != tag)
        sim::BugCheck(sim::rule::kPoolBadTag, std::string(service) + " of " + ke::PtrText(p) + " with tag '" +
                                                  sim::TagText(tag) + "', allocated with '" +
                                                  sim::TagText(block.tag) + "'");
    // A block may not go away while something still uses its memory.
    std::string what;
    uintptr_t end = addr + block.span;
    if (ke::DpcUsesRange(addr, end, &what) || ke::InterruptUsesRange(addr, end, &what) ||
        ke::UserViewOfRange(addr, end, &what))
        sim::BugCheck(sim::rule::kPoolFreedInUse, "pool block " + ke::PtrText(p) + " ('" +
                                                      sim::TagText(block.tag) + "') freed while " + what);
    ke::ForgetLockOrder(addr, end);
    std::string modified;
    {
        std::lock_guard lock(a.mutex);
        if (a.live.erase(addr) == 0) return;  // lost a race with another free of the same block
        a.departures.fetch_add(1, std::memory_order_release);
        a.freed[addr] = block.tag;
        // Freed memory gets a pattern so stale reads are recognisable.
        KE_UNPOISON(p, block.span);  // the tail past the requested size was poisoned
        std::memset(p, kFreedFill, block.span);
        if (block.span >= kReleaseThreshold) {
            // Large blocks give their pages back at once.
            madvise(p, block.span, MADV_REMOVE);
            KE_POISON(p, block.span);
            GiveBack(a, addr, block.span);
        } else {
            KE_POISON(p, block.span);
            a.quarantine.push_back(Quarantined{addr, block.span, block.tag});
            Protect(a.quarantine.back(), PROT_NONE);
            a.quarantineBytes += block.span;
            while (modified.empty() &&
                   (a.quarantine.size() > kQuarantineBlocks || a.quarantineBytes > kQuarantineBytes))
                modified = ReleaseOldest(a);
        }
    }
    ReportModified(modified);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T numberOfBytes, ULONG tag) {
    (void)type;  // paged and non-paged pool are the same memory here
    ke::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    if (ke::ShouldFail(sim::FaultSite::PoolAllocation, tag)) return nullptr;
    Arena& arena = TheArena();
    size_t size = numberOfBytes == 0 ? 1 : numberOfBytes;
    size_t align = size >= PAGE_SIZE ? PAGE_SIZE : kGranule;
    size_t span = RoundUp(size, kGranule);
    uintptr_t addr = 0;
    for (size_t i = 0, home = arena.HomeIndex(); i < kArenaShards && addr == 0; ++i) {
        Shard& a = arena.shards[(home + i) % kArenaShards];
        std::lock_guard lock(a.mutex);
        addr = Carve(a, span, align);
        if (addr == 0) continue;
        a.live[addr] = Block{numberOfBytes, span, tag};
        for (auto it = a.freed.lower_bound(addr); it != a.freed.end() && it->first < addr + span;)
            it = a.freed.erase(it);
    }
    if (addr == 0) return nullptr;
    auto* p = reinterpret_cast<UCHAR*>(addr);
    KE_UNPOISON(p, span);
    std::memset(p, kFreshFill, span);
    if (size < span) KE_POISON(p + size, span - size);
    return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T numberOfBytes) {
    return ExAllocatePoolWithTag(type, numberOfBytes, kPoolTagNone);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, true, tag, "ExFreePoolWithTag"); }
void ExFreePool(PVOID block) { FreeBlock(block, false, 0, "ExFreePool"); }

namespace ke {

uint64_t PoolDepartures(const volatile void* address) {
    Arena& arena = TheArena();
    uintptr_t begin = reinterpret_cast<uintptr_t>(const_cast<const void*>(address));
    if (!arena.Contains(begin)) return 0;
    return arena.At(begin).departures.load(std::memory_order_acquire);
}

bool FindPoolBlock(const volatile void* address, size_t length, PoolBlockInfo* info) {
    Arena& arena = TheArena();
    uintptr_t begin = reinterpret_cast<uintptr_t>(const_cast<const void*>(address));
    if (!arena.Contains(begin)) return false;
    Shard& a = arena.At(begin);
    std::lock_guard lock(a.mutex);
    auto it = a.live.upper_bound(begin);
    if (it == a.live.begin()) return false;
    --it;
    size_t usable = it->second.size == 0 ? 1 : it->second.size;
    if (begin < it->first || begin + length > it->first + usable) return false;
    if (info != nullptr) *info = PoolBlockInfo{it->first, it->second.size, it->second.tag};
    return true;
}

void* HeapAllocate(size_t bytes) {
    Arena& heap = TheHeap();
    size_t span = RoundUp(bytes == 0 ? 1 : bytes, kGranule);
    uintptr_t addr = 0;
    for (size_t i = 0, home = heap.HomeIndex(); i < kArenaShards && addr == 0; ++i) {
        Shard& a = heap.shards[(home + i) % kArenaShards];
        std::lock_guard lock(a.mutex);
        addr = Carve(a, span, kGranule);
        if (addr != 0) a.live[addr] = Block{bytes, span, 0};
    }
    if (addr == 0) return nullptr;
    auto* p = reinterpret_cast<UCHAR*>(addr);
    KE_UNPOISON(p, span);
    std::memset(p, 0, span);
    return p;
}

void HeapFree(void* block) {
    if (block == nullptr) return;
    Arena& heap = TheHeap();
    auto addr = reinterpret_cast<uintptr_t>(block);
    Shard& a = heap.At(heap.Contains(addr) ? addr : heap.base);
    std::lock_guard lock(a.mutex);
    auto it = a.live.find(addr);
    if (!heap.Contains(addr) || it == a.live.end()) {
        // Only the kernel frees here; a stray pointer is a kernel fault.
        std::fprintf(stderr, "kernel heap: free of %p, which is not a heap block\n", block);
        std::abort();
    }
    size_t span = it->second.span;
    a.live.erase(it);
    std::memset(block, 0xDD, span);
    if (span >= kReleaseThreshold) madvise(block, span, MADV_DONTNEED);
    KE_POISON(block, span);
    GiveBack(a, addr, span);
}

bool InKernelHeap(uintptr_t begin, uintptr_t end) {
    uintptr_t base = TheHeap().base;
    return begin < base + kHeapSize && end > base;
}

int PoolArenaFd() { return TheArena().fd; }
uintptr_t PoolArenaBase() { return TheArena().base; }
size_t PoolArenaSize() { return kArenaSize; }

bool InPoolArena(uintptr_t begin, uintptr_t end) {
    uintptr_t base = TheArena().base;
    return begin < base + kArenaSize && end > base;
}

std::string DrainPoolQuarantine() {
    std::string found;
    for (Shard& a : TheArena().shards) {
        std::lock_guard lock(a.mutex);
        while (!a.quarantine.empty()) {
            std::string one = ReleaseOldest(a);
            if (!one.empty() && found.empty()) found = one;
        }
    }
    return found;
}

std::string TakePoolLeaks() {
    std::map<ULONG, std::pair<size_t, size_t>> byTag;
    for (Shard& a : TheArena().shards) {
        std::lock_guard lock(a.mutex);
        for (auto& [addr, block] : a.live) {
            auto& e = byTag[block.tag];
            ++e.first;
            e.second += block.size;
            a.forgotten.emplace(addr, block);
        }
        a.live.clear();
        a.departures.fetch_add(1, std::memory_order_release);
    }
    std::string report;
    for (auto& [tag, e] : byTag) {
        if (!report.empty()) report += ", ";
        report += UsageText(tag, e.first, e.second);
    }
    return report;
}

}  // namespace ke

namespace sim {

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
}

PoolSnapshotData PoolSnapshot() {
    PoolSnapshotData snap;
    for (Shard& a : TheArena().shards) {
        std::lock_guard lock(a.mutex);
        for (auto& [addr, block] : a.live) {
            auto& u = snap.byTag[block.tag];
            u.tag = block.tag;
            ++u.blocks;
            u.bytes += block.size;
            ++snap.blocks;
            snap.bytes += block.size;
        }
    }
    return snap;
}

size_t PoolBlocks(ULONG tag) {
    auto snap = PoolSnapshot();
    if (tag == 0) return snap.blocks;
    auto it = snap.byTag.find(tag);
    return it == snap.byTag.end() ? 0 : it->second.blocks;
}

void CheckNoLeaks(ULONG tag, const std::string& when) {
    auto snap = PoolSnapshot();
    std::string report;
    for (auto& [t, u] : snap.byTag) {
        if (tag != 0 && t != tag) continue;
        if (!report.empty()) report += ", ";
        report += UsageText(t, u.blocks, u.bytes);
    }
    if (!report.empty()) BugCheck(rule::kPoolLeak, "pool still allocated at " + when + ": " + report);
}

void CheckFreedPool() { ReportModified(ke::DrainPoolQuarantine()); }

bool IsPoolAddress(const volatile void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(const_cast<const void*>(address));
    return ke::InPoolArena(a, a + 1);
}

}  // namespace sim
