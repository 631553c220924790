// The framework's pool allocator and memory descriptors.
#include <framework/memory.h>

#include <atomic>

namespace {

std::atomic<ULONG> g_DefaultTag{KPool::kFrameworkTag};

}  // namespace

void KPool::SetDefaultTag(ULONG tag) { g_DefaultTag.store(tag, std::memory_order_relaxed); }

ULONG KPool::DefaultTag() { return g_DefaultTag.load(std::memory_order_relaxed); }

PVOID KPool::Allocate(SIZE_T size, POOL_TYPE type) {
    // A zero-byte request still needs a distinct address.
    return ExAllocatePoolWithTag(type, size == 0 ? 1 : size, DefaultTag());
}

PVOID KPool::AllocateZeroed(SIZE_T size, POOL_TYPE type) {
    PVOID block = Allocate(size, type);
    if (block != nullptr) RtlZeroMemory(block, size);
    return block;
}

// The tag may have changed since the block was handed out (a driver sets it
// at entry, after the framework's own start-up), so free without naming it.
void KPool::Free(PVOID block) {
    if (block != nullptr) ExFreePool(block);
}

void* operator new(std::size_t size, POOL_TYPE type) noexcept { return KPool::Allocate(size, type); }
void* operator new[](std::size_t size, POOL_TYPE type) noexcept { return KPool::Allocate(size, type); }
void operator delete(void* block, POOL_TYPE) noexcept { KPool::Free(block); }
void operator delete[](void* block, POOL_TYPE) noexcept { KPool::Free(block); }

KMemory::~KMemory() { Invalidate(); }

NTSTATUS KMemory::Initialize(PVOID nonPagedBase, ULONG length) {
    Invalidate();
    m_Mdl = IoAllocateMdl(nonPagedBase, length, FALSE, FALSE, nullptr);
    if (m_Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(m_Mdl);
    return STATUS_SUCCESS;
}

PVOID KMemory::MapToUserSpace() {
    if (m_Mdl == nullptr) return nullptr;
    if (m_UserView == nullptr)
        m_UserView = MmMapLockedPagesSpecifyCache(m_Mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    return m_UserView;
}

void KMemory::Unmap() {
    if (m_UserView == nullptr) return;
    MmUnmapLockedPages(m_UserView, m_Mdl);
    m_UserView = nullptr;
}

void KMemory::Invalidate() {
    Unmap();
    if (m_Mdl != nullptr) {
        IoFreeMdl(m_Mdl);
        m_Mdl = nullptr;
    }
}
