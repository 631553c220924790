// I/O space: MmMapIoSpace hands out addresses in a reserved, inaccessible
// kernel range; register accessors translate them back to physical
// addresses and perform exactly one bus cycle of the stated width. Port
// accessors pass the port number straight to the bus.
#include "ke_internal.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>

namespace {

constexpr size_t kIoSpaceSize = size_t{64} << 20;

// The map key is the exact address returned to the caller, page offset included, while `span`
// counts from the start of that page. `length` bounds register accesses; `span` tells the
// allocator where the next free page begins.
struct Mapping {
    uint64_t physical = 0;  // physical address of `va`
    size_t length = 0;      // bytes from `va`
    size_t span = 0;        // reserved bytes from the page start
};

struct IoSpace {
    uintptr_t base = 0;
    std::shared_mutex mutex;
    std::map<uintptr_t, Mapping> maps;  // returned address -> mapping
};

IoSpace& Space() {
    static IoSpace* space = [] {
        auto* s = new IoSpace;
        // Room for a range that keeps clear of 4 GiB boundaries (IoSpaceStart).
        void* p = mmap(nullptr, sim::IoSpaceReservation(kIoSpaceSize), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("I/O space reservation");
            std::abort();
        }
        s->base = sim::IoSpaceStart(reinterpret_cast<uintptr_t>(p), kIoSpaceSize);
        return s;
    }();
    return *space;
}

uintptr_t Addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(const_cast<const void*>(p)); }

// Looks up the last mapping that starts at or below `reg`; mappings do not overlap, so no other
// could contain it. The function has no return after the final BugCheck and relies on that call
// not coming back.
uint64_t Translate(const volatile void* reg, hw::Width width, const char* service) {
    IoSpace& s = Space();
    uintptr_t a = Addr(reg);
    {
        std::shared_lock lock(s.mutex);
        auto it = s.maps.upper_bound(a);
        if (it != s.maps.begin()) {
            --it;
            // The whole access must fit, not just its first byte. In a 6-byte mapping a 2-byte
            // access at offset 4 ends at 6 and passes; a 4-byte access there would end at 8 and is
            // refused.
            if (a >= it->first && a + width <= it->first + it->second.length)
                return it->second.physical + (a - it->first);
        }
    }
    sim::BugCheck(sim::rule::kRegisterOutsideIoSpace,
                  std::string(service) + " at " + ke::PtrText(reg) + ", which is not inside a mapped I/O range");
}

// The pointer is a port number in disguise, cut to 16 bits: 0x103F8 becomes port 0x3F8.
uint16_t PortOf(const volatile void* port) { return static_cast<uint16_t>(Addr(port) & 0xFFFF); }

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType) {
    (void)cacheType;
    if (numberOfBytes == 0) return nullptr;
    if (ke::ShouldFail(sim::FaultSite::IoSpaceMapping, 0)) return nullptr;
    IoSpace& s = Space();
    auto phys = static_cast<uint64_t>(physicalAddress.QuadPart);
    size_t pageOffset = phys & (PAGE_SIZE - 1);
    // Whole pages are reserved, so two mappings cannot share one. With 4 KiB pages, 0x20 bytes at
    // physical 0xFEB00010 give a page offset of 0x10 and a span of 0x1000.
    size_t span = ROUND_TO_PAGES(pageOffset + numberOfBytes);
    std::unique_lock lock(s.mutex);
    // First fit between existing mappings (kept sorted by address).
    uintptr_t candidate = s.base;
    // `candidate` stays page-aligned and moves past each mapping until the gap before the next one
    // is large enough. With one-page mappings at base and base + 0x3000, a span of 0x2000 fails at
    // base, moves to base + 0x1000 and stops there, because it ends exactly at 0x3000.
    for (auto& [va, m] : s.maps) {
        uintptr_t pageStart = va & ~(uintptr_t{PAGE_SIZE} - 1);
        if (candidate + span <= pageStart) break;
        candidate = pageStart + m.span;
    }
    // Reached with `candidate` in a gap or behind the last mapping; the second case may run off
    // the end of the reservation.
    if (candidate + span > s.base + kIoSpaceSize) return nullptr;
    uintptr_t va = candidate + pageOffset;
    s.maps[va] = Mapping{phys, numberOfBytes, span};
    return reinterpret_cast<PVOID>(va);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) {
    IoSpace& s = Space();
    bool found = false;
    {
        std::unique_lock lock(s.mutex);
        auto it = s.maps.find(Addr(baseAddress));
        // Both the address and the length must repeat what was mapped; a partial unmap is
        // reported, not carried out.
        if (it != s.maps.end() && it->second.length == numberOfBytes) {
            s.maps.erase(it);
            found = true;
        }
    }
    if (!found)
        sim::BugCheck(sim::rule::kBadIoUnmap, "MmUnmapIoSpace(" + ke::PtrText(baseAddress) + ", " +
                                                  std::to_string(numberOfBytes) + ") matches no mapping");
}

// All register accessors follow this pattern: translate first, so a bad address is reported before
// any bus cycle, then run one cycle of the same width. The mapping lock is already released when
// the cycle runs.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) {
    uint64_t p = Translate(reg, 1, "READ_REGISTER_UCHAR");
    return static_cast<UCHAR>(ke::RequireBus("READ_REGISTER_UCHAR").MemRead(p, 1));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) {
    uint64_t p = Translate(reg, 2, "READ_REGISTER_USHORT");
    return static_cast<USHORT>(ke::RequireBus("READ_REGISTER_USHORT").MemRead(p, 2));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    uint64_t p = Translate(reg, 4, "READ_REGISTER_ULONG");
    return ke::RequireBus("READ_REGISTER_ULONG").MemRead(p, 4);
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) {
    uint64_t p = Translate(reg, 1, "WRITE_REGISTER_UCHAR");
    ke::RequireBus("WRITE_REGISTER_UCHAR").MemWrite(p, 1, value);
}
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) {
    uint64_t p = Translate(reg, 2, "WRITE_REGISTER_USHORT");
    ke::RequireBus("WRITE_REGISTER_USHORT").MemWrite(p, 2, value);
}
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    uint64_t p = Translate(reg, 4, "WRITE_REGISTER_ULONG");
    ke::RequireBus("WRITE_REGISTER_ULONG").MemWrite(p, 4, value);
}

UCHAR READ_PORT_UCHAR(PUCHAR port) {
    return static_cast<UCHAR>(ke::RequireBus("READ_PORT_UCHAR").PortRead(PortOf(port), 1));
}
USHORT READ_PORT_USHORT(PUSHORT port) {
    return static_cast<USHORT>(ke::RequireBus("READ_PORT_USHORT").PortRead(PortOf(port), 2));
}
ULONG READ_PORT_ULONG(PULONG port) { return ke::RequireBus("READ_PORT_ULONG").PortRead(PortOf(port), 4); }
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) { ke::RequireBus("WRITE_PORT_UCHAR").PortWrite(PortOf(port), 1, value); }
void WRITE_PORT_USHORT(PUSHORT port, USHORT value) {
    ke::RequireBus("WRITE_PORT_USHORT").PortWrite(PortOf(port), 2, value);
}
void WRITE_PORT_ULONG(PULONG port, ULONG value) { ke::RequireBus("WRITE_PORT_ULONG").PortWrite(PortOf(port), 4, value); }

void READ_REGISTER_BUFFER_USHORT(volatile USHORT* reg, PUSHORT buffer, ULONG count) {
    uint64_t p = Translate(reg, 2, "READ_REGISTER_BUFFER_USHORT");
    ke::RequireBus("READ_REGISTER_BUFFER_USHORT").MemReadRepeat(p, 2, buffer, count);
}
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
    uint64_t p = Translate(reg, 4, "READ_REGISTER_BUFFER_ULONG");
    ke::RequireBus("READ_REGISTER_BUFFER_ULONG").MemReadRepeat(p, 4, buffer, count);
}
void READ_PORT_BUFFER_USHORT(PUSHORT port, PUSHORT buffer, ULONG count) {
    ke::RequireBus("READ_PORT_BUFFER_USHORT").PortReadRepeat(PortOf(port), 2, buffer, count);
}
void READ_PORT_BUFFER_ULONG(PULONG port, PULONG buffer, ULONG count) {
    ke::RequireBus("READ_PORT_BUFFER_ULONG").PortReadRepeat(PortOf(port), 4, buffer, count);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences; a sequentially consistent
// read-modify-write is a full barrier on every machine we run on.
void KeMemoryBarrier() {
    static std::atomic<int> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
}
#else
void KeMemoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

namespace sim {

// Command 501 reports a memory window by the low half of its address,
// callers read an entry of 0 as "no window", and the raw commands tell
// memory bases from port bases by that low half. So no mapped address may
// have a low half below 64 KiB (zero, or a port number).
constexpr uintptr_t kLowHalf = 0xFFFFFFFFu;
constexpr uintptr_t kLowGuard = 0x10000;

size_t IoSpaceReservation(size_t size) { return 2 * size + 2 * kLowGuard; }

uintptr_t IoSpaceStart(uintptr_t reservation, size_t size) {
    uintptr_t start = reservation;
    if ((start & kLowHalf) < kLowGuard) start = (start & ~kLowHalf) + kLowGuard;
    const uintptr_t next = (start & ~kLowHalf) + kLowHalf + 1;  // the boundary above (0 when none)
    if (next - start >= size) return start;
    return next + kLowGuard;
}

}  // namespace sim

namespace ke {

bool InIoSpace(uintptr_t begin, uintptr_t end) {
    // Read without the lock because `base` is set once, before Space() first returns, and does not
    // change later. The test covers the whole reservation, mapped or not, with `end` exclusive.
    uintptr_t base = Space().base;
    return begin < base + kIoSpaceSize && end > base;
}

void ResetIoSpace() {
    IoSpace& s = Space();
    std::unique_lock lock(s.mutex);
    // The reservation itself stays, so later mappings are handed out from the same base again.
    s.maps.clear();
}

}  // namespace ke
