// Memory descriptor lists for non-paged pool, and their user views. A user
// view maps the same arena pages a second time (the arena is a memory file)
// into the current simulated process: a real alias at another address.
// Unmapping replaces the view with an inaccessible reservation, so a stale
// user pointer faults instead of reaching whatever is mapped there next.
#include "ke_internal.h"

#include <sys/mman.h>

#include <deque>

namespace {

constexpr ULONG kMdlTag = MakePoolTag('M', 'd', 'l', ' ');
// Recently unmapped views stay reserved (inaccessible) this long before the
// address range is given back.
constexpr size_t kQuarantine = 64;

// A view covers whole pages: base is page-aligned and length is a multiple of PAGE_SIZE.
// systemBegin and systemEnd are narrower, a half-open range with just the bytes the MDL describes,
// so the two pairs must not be used for one another.
struct View {
    uintptr_t base = 0;
    size_t length = 0;
    PEPROCESS process = nullptr;
    PMDL mdl = nullptr;
    uintptr_t systemBegin = 0;
    uintptr_t systemEnd = 0;
    ULONG tag = 0;
};

// Guards the view map and the quarantine list. It is not recursive, so functions that take it must
// not be called with it held.
std::mutex g_mutex;
std::map<uintptr_t, View>& TheViews() {  // base -> view
    // Allocated once and never deleted, so the map stays usable while other statics are being
    // destroyed at exit.
    static auto* value = new std::map<uintptr_t, View>;
    return *value;
}
// The number of views, kept beside the map (under g_mutex) so that the
// probes of every command need no lock while no view exists.
std::atomic<size_t> g_viewCount{0};
// Must run under g_mutex after each insertion or removal. The release store pairs with the acquire
// load in NoViews, whose callers skip the map altogether on a count of zero.
void CountViews() { g_viewCount.store(TheViews().size(), std::memory_order_release); }
bool NoViews() { return g_viewCount.load(std::memory_order_acquire) == 0; }
std::deque<std::pair<uintptr_t, size_t>>& TheQuarantine() {
    static auto* value = new std::deque<std::pair<uintptr_t, size_t>>;
    return *value;
}

uintptr_t Addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(const_cast<const void*>(p)); }

// Caller holds g_mutex.
void RetireView(const View& v) {
    // MAP_FIXED swaps the pages in a single call, so the range is never free for another mmap to
    // claim in between. If the swap fails, the range is simply unmapped and gets no quarantine
    // entry.
    void* p = mmap(reinterpret_cast<void*>(v.base), v.length, PROT_NONE,
                   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(v.base), v.length);
        return;
    }
    TheQuarantine().emplace_back(v.base, v.length);
    // Oldest first: with 64 ranges already listed, retiring one more gives the front one back to
    // the host.
    while (TheQuarantine().size() > kQuarantine) {
        munmap(reinterpret_cast<void*>(TheQuarantine().front().first), TheQuarantine().front().second);
        TheQuarantine().pop_front();
    }
}

std::string Describe(const View& v) {
    return "user view " + ke::Hex(v.base) + " (" + std::to_string(v.length) + " bytes of '" +
           sim::TagText(v.tag) + "' pool at " + ke::Hex(v.systemBegin) + ") in process " +
           std::to_string(sim::ProcessId(v.process));
}

}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp) {
    (void)secondaryBuffer;
    (void)chargeQuota;
    (void)irp;
    if (length == 0) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (mdl == nullptr) return nullptr;
    mdl->Next = nullptr;
    mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    mdl->MdlFlags = 0;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    // The address is split into page start and offset within the page. With 4 KiB pages, 0x12345
    // becomes StartVa 0x12000 and ByteOffset 0x345. MappedSystemVa stays null until
    // MmBuildMdlForNonPagedPool fills it in.
    mdl->StartVa = PAGE_ALIGN(virtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(virtualAddress);
    mdl->ByteCount = length;
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    if (mdl == nullptr) return;
    std::string what;
    {
        std::lock_guard lock(g_mutex);
        // The map is keyed by view address, so finding a view by its MDL takes a full scan. The
        // text is built under the lock, and the bug check is raised after the lock is released.
        for (auto& [base, v] : TheViews())
            if (v.mdl == mdl) {
                what = Describe(v);
                break;
            }
    }
    if (!what.empty()) sim::BugCheck(sim::rule::kMdlFreedWhileMapped, "IoFreeMdl while " + what + " is mapped");
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    PVOID va = MmGetMdlVirtualAddress(mdl);
    // The whole described range has to lie in one pool block. The flag set below is what
    // MmMapLockedPagesSpecifyCache later demands.
    if (!ke::FindPoolBlock(va, mdl->ByteCount, nullptr))
        sim::BugCheck(sim::rule::kMdlNotNonPaged, "MmBuildMdlForNonPagedPool on " + ke::PtrText(va) + " (+" +
                                                      std::to_string(mdl->ByteCount) +
                                                      ") which is not inside one pool block");
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
    mdl->MappedSystemVa = va;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    (void)priority;
    return mdl->MappedSystemVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority) {
    (void)cacheType;
    (void)bugCheckOnFailure;
    (void)priority;
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0)
        sim::BugCheck(sim::rule::kMdlNotNonPaged, "MmMapLockedPagesSpecifyCache on an MDL that was not built");
    // Kernel mode needs no new mapping: the pool address itself is returned, with no View
    // recorded.
    if (accessMode == KernelMode) return mdl->MappedSystemVa;

    ke::RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
    if (requestedAddress != nullptr) return nullptr;
    ke::PoolBlockInfo block;
    // Looked up again because the pool may have been freed since the MDL was built. The lookup
    // also supplies the tag recorded in the view.
    if (!ke::FindPoolBlock(mdl->MappedSystemVa, mdl->ByteCount, &block))
        sim::BugCheck(sim::rule::kMdlNotNonPaged, "MDL memory at " + ke::PtrText(mdl->MappedSystemVa) +
                                                      " is no longer a pool block");
    if (ke::ShouldFail(sim::FaultSite::UserMapping, block.tag)) return nullptr;

    uintptr_t start = Addr(mdl->StartVa);
    // Counts every page touched, not just the bytes: with 4 KiB pages, 0x200 bytes starting at
    // page offset 0xF00 cross a boundary and need two pages, 8192 bytes.
    size_t length = size_t{ADDRESS_AND_SIZE_TO_SPAN_PAGES(mdl->MappedSystemVa, mdl->ByteCount)} * PAGE_SIZE;
    auto offset = static_cast<off_t>(start - ke::PoolArenaBase());
    // MAP_SHARED on the arena's file makes this an alias: writes through either address show at
    // the other. A private mapping would copy pages on write. The offset is page-aligned, as mmap
    // requires, if the arena base is, since StartVa is.
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, ke::PoolArenaFd(), offset);
    if (p == MAP_FAILED) return nullptr;

    View v;
    v.base = reinterpret_cast<uintptr_t>(p);
    v.length = length;
    v.process = ke::CurrentProcess();
    v.mdl = mdl;
    // The in-use check covers the described bytes only: a neighbouring block
    // on the same page may be freed while this view exists.
    v.systemBegin = Addr(mdl->MappedSystemVa);
    v.systemEnd = v.systemBegin + mdl->ByteCount;
    v.tag = block.tag;
    {
        // An overlapping quarantine entry has to go before the view is recorded; otherwise
        // RetireView would later munmap that range and tear down the live view.
        std::lock_guard lock(g_mutex);
        // The quarantine list may name this range if the host reused it.
        for (auto it = TheQuarantine().begin(); it != TheQuarantine().end();)
            it = (it->first < v.base + length && it->first + it->second > v.base) ? TheQuarantine().erase(it) : it + 1;
        TheViews()[v.base] = v;
        CountViews();
    }
    mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_MAPPED_TO_USER);
    mdl->Process = v.process;
    // The caller gets the address of the first described byte, not the page start that keys the
    // map; MmUnmapLockedPages rounds it down again.
    return static_cast<char*>(p) + mdl->ByteOffset;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    uintptr_t a = Addr(baseAddress);
    if (ke::InPoolArena(a, a + 1)) return;  // the system address of non-paged pool stays mapped
    ke::RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages(UserMode)");
    // Only an address in the view's first page rounds to its key; one from a later page does not
    // find this view.
    uintptr_t base = a & ~(uintptr_t{PAGE_SIZE} - 1);
    PEPROCESS current = ke::CurrentProcess();
    std::string problem;
    const char* rule = sim::rule::kUserMappingWrongProcess;
    {
        std::lock_guard lock(g_mutex);
        auto it = TheViews().find(base);
        if (it == TheViews().end() || it->second.mdl != mdl) {
            problem = "MmUnmapLockedPages of " + ke::PtrText(baseAddress) + ", which is not a user view of this MDL";
            rule = sim::rule::kUserMappingNotFound;
        } else if (it->second.process != current) {
            problem = "MmUnmapLockedPages of " + Describe(it->second) + " from process " +
                      std::to_string(sim::ProcessId(current));
        } else {
            RetireView(it->second);
            TheViews().erase(it);
            CountViews();
            bool more = false;
            // One MDL can have several views. With two, the first unmap leaves the flag set and
            // the second clears it.
            for (auto& [b, v] : TheViews()) more = more || v.mdl == mdl;
            if (!more) mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags & ~MDL_MAPPED_TO_USER);
        }
    }
    if (!problem.empty()) sim::BugCheck(rule, problem);
}

namespace ke {

// True when [begin, end) touches a view owned by a process other than the current one. The walk
// starts at the last view based at or below end and goes down. For 0x2000-0x2800 with views at
// 0x1000-0x3000 and 0x5000-0x6000, it starts at the first view, which overlaps.
bool ForeignUserView(uintptr_t begin, uintptr_t end) {
    if (NoViews()) return false;
    PEPROCESS current = CurrentProcess();
    std::lock_guard lock(g_mutex);
    auto it = TheViews().upper_bound(end);
    while (it != TheViews().begin()) {
        --it;
        const View& v = it->second;
        if (v.base + v.length <= begin) {
            // Views are disjoint and sorted; earlier ones end even lower.
            break;
        }
        if (v.base < end && v.process != current) return true;
    }
    return false;
}

bool UserViewOfRange(uintptr_t begin, uintptr_t end, std::string* what) {
    if (NoViews()) return false;
    std::lock_guard lock(g_mutex);
    // The range is compared with system addresses, while the map is sorted by user address, so no
    // ordered search is possible.
    for (auto& [base, v] : TheViews())
        if (v.systemBegin < end && v.systemEnd > begin) {
            if (what != nullptr) *what = Describe(v) + " still maps it";
            return true;
        }
    return false;
}

// Removes the views of one process, or of all processes when given null, and returns their
// descriptions joined by "; ", empty if there were none.
std::string TakeUserViews(PEPROCESS process) {
    std::string report;
    std::lock_guard lock(g_mutex);
    for (auto it = TheViews().begin(); it != TheViews().end();) {
        if (process != nullptr && it->second.process != process) {
            ++it;
            continue;
        }
        if (!report.empty()) report += "; ";
        report += Describe(it->second);
        // Writes through the stored pointer, so an MDL must outlive its views; IoFreeMdl checks
        // for this before freeing.
        it->second.mdl->MdlFlags = static_cast<CSHORT>(it->second.mdl->MdlFlags & ~MDL_MAPPED_TO_USER);
        RetireView(it->second);
        it = TheViews().erase(it);
    }
    CountViews();
    return report;
}

}  // namespace ke

namespace sim {

size_t UserMappings(ULONG tag) {
    std::lock_guard lock(g_mutex);
    size_t n = 0;
    // Tag 0 matches every view.
    for (auto& [base, v] : TheViews()) n += (tag == 0 || v.tag == tag) ? 1 : 0;
    return n;
}

size_t UserMappingCount(PEPROCESS process) {
    std::lock_guard lock(g_mutex);
    size_t n = 0;
    // Null is no wildcard here, unlike in TakeUserViews: it counts only views whose recorded
    // process is null.
    for (auto& [base, v] : TheViews()) n += v.process == process ? 1 : 0;
    return n;
}

void CheckNoUserMappings(ULONG tag, const std::string& when) {
    std::string report;
    {
        std::lock_guard lock(g_mutex);
        for (auto& [base, v] : TheViews()) {
            if (tag != 0 && v.tag != tag) continue;
            if (!report.empty()) report += "; ";
            report += Describe(v);
        }
    }
    // Raised once, after the scan and outside the lock, so a single report names every matching
    // view.
    if (!report.empty()) BugCheck(rule::kUserMappingLeak, "user views left at " + when + ": " + report);
}

}  // namespace sim
