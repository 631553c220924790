// Kernel images: the writable data of the images the kernel, the framework
// and the drivers live in belongs to kernel space. Each image is found at
// load from an address inside it; its writable load segments (.data, .bss,
// relocated data, the GOT) are recorded once and checked by every probe.
// The list only grows and is read without a lock.
#include "ke_internal.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace {

struct Range {
    uintptr_t begin;
    uintptr_t end;
};

constexpr size_t kMaxRanges = 64;
Range g_ranges[kMaxRanges];
std::atomic<size_t> g_count{0};
std::mutex g_registerMutex;
uintptr_t g_imageBases[kMaxRanges];
size_t g_imageCount = 0;

struct Search {
    uintptr_t address;
    bool found;
    uintptr_t base;
    Range writable[8];
    size_t writableCount;
};

int VisitImage(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    bool contains = false;
    size_t writable = 0;
    Range ranges[8];
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        uintptr_t end = begin + ph.p_memsz;
        if (search->address >= begin && search->address < end) contains = true;
        if ((ph.p_flags & PF_W) != 0 && writable < 8) ranges[writable++] = Range{begin, end};
    }
    if (!contains) return 0;
    search->found = true;
    search->base = info->dlpi_addr;
    search->writableCount = writable;
    std::memcpy(search->writable, ranges, sizeof ranges);
    return 1;
}

// The kernel's own image, recorded when it is loaded.
const int g_kernelImageMarker = 0;
struct RegisterAtLoad {
    RegisterAtLoad() { sim::RegisterKernelImage(&g_kernelImageMarker); }
} g_registerAtLoad;

}  // namespace

namespace ke {

bool InKernelImage(uintptr_t begin, uintptr_t end) {
    size_t n = g_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
        if (begin < g_ranges[i].end && end > g_ranges[i].begin) return true;
    return false;
}

}  // namespace ke

namespace sim {

void RegisterKernelImage(const void* anyAddress) {
    Search search{};
    search.address = reinterpret_cast<uintptr_t>(anyAddress);
    dl_iterate_phdr(VisitImage, &search);
    if (!search.found) return;
    std::lock_guard lock(g_registerMutex);
    for (size_t i = 0; i < g_imageCount; ++i)
        if (g_imageBases[i] == search.base) return;
    size_t n = g_count.load(std::memory_order_relaxed);
    if (g_imageCount == kMaxRanges || n + search.writableCount > kMaxRanges) return;
    g_imageBases[g_imageCount++] = search.base;
    for (size_t i = 0; i < search.writableCount; ++i) g_ranges[n + i] = search.writable[i];
    g_count.store(n + search.writableCount, std::memory_order_release);
}

bool IsKernelSpace(const volatile void* address, size_t length) {
    auto begin = reinterpret_cast<uintptr_t>(const_cast<const void*>(address));
    uintptr_t end = begin + (length == 0 ? 1 : length);
    return ke::InKernelHeap(begin, end) || ke::InKernelImage(begin, end);
}

void* KernelHeapAllocate(size_t bytes) { return ke::HeapAllocate(bytes); }
void KernelHeapFree(void* block) { ke::HeapFree(block); }

}  // namespace sim
