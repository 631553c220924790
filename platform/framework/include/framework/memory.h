// Pool allocation through the framework, and KMemory, a memory descriptor
// that can put a non-paged buffer into the calling process.
//
// Every block the framework's allocator hands out carries one framework-wide
// tag, set by the driver at entry (KDriver::SetPoolTag), so the kernel's
// leak reports at removal and unload name the driver. Objects are placed in
// pool with `new (NonPagedPool) T(...)`; the global operator delete knows
// nothing of pool, so such objects are destroyed with KDelete(p), or derive
// from KPoolObject, which makes a plain `delete p` return the block to pool.
// Allocation failure yields a null pointer (no exceptions in driver code).
#pragma once

#include <wdm.h>

#include <cstddef>
#include <new>

class KPool {
public:
    // The tag the framework uses before a driver sets its own: "KFw ".
    static constexpr ULONG kFrameworkTag = MakePoolTag('K', 'F', 'w', ' ');

    static void SetDefaultTag(ULONG tag);
    static ULONG DefaultTag();

    // Not zero-filled (the kernel fills new blocks with 0xCD). Null on
    // failure. IRQL <= DISPATCH_LEVEL.
    static PVOID Allocate(SIZE_T size, POOL_TYPE type = NonPagedPool);
    static PVOID AllocateZeroed(SIZE_T size, POOL_TYPE type = NonPagedPool);
    // Frees a block from Allocate whatever tag was current at the time.
    static void Free(PVOID block);
};

void* operator new(std::size_t size, POOL_TYPE type) noexcept;
void* operator new[](std::size_t size, POOL_TYPE type) noexcept;
// Matching placement forms, used only if a constructor throws.
void operator delete(void* block, POOL_TYPE type) noexcept;
void operator delete[](void* block, POOL_TYPE type) noexcept;

// Destroys an object made with `new (pool) T` and returns its block.
template <class T>
void KDelete(T* object) {
    if (object == nullptr) return;
    object->~T();
    KPool::Free(const_cast<void*>(static_cast<const volatile void*>(object)));
}

// Base for pool-resident records that are destroyed with plain delete.
class KPoolObject {
public:
    static void* operator new(std::size_t size, POOL_TYPE type) noexcept { return KPool::Allocate(size, type); }
    static void operator delete(void* block) noexcept { KPool::Free(block); }
    static void operator delete(void* block, POOL_TYPE) noexcept { KPool::Free(block); }
};

// A memory descriptor for a range of non-paged pool, with at most one user
// view. The view is a second mapping of the same pages in the process that
// called MapToUserSpace; it must be unmapped in that process.
class KMemory {
public:
    KMemory() = default;
    // Unmaps a remaining view and frees the descriptor.
    ~KMemory();
    KMemory(const KMemory&) = delete;
    KMemory& operator=(const KMemory&) = delete;

    // STATUS_INSUFFICIENT_RESOURCES when the descriptor cannot be allocated.
    NTSTATUS Initialize(PVOID nonPagedBase, ULONG length);
    bool IsValid() const { return m_Mdl != nullptr; }

    // Maps the range into the current process (PASSIVE_LEVEL). Returns the
    // user address of the first byte, or null on failure. A second call
    // while mapped returns the existing view.
    PVOID MapToUserSpace();
    void Unmap();
    PVOID UserView() const { return m_UserView; }

    // Unmaps and frees the descriptor.
    void Invalidate();

    PMDL Mdl() const { return m_Mdl; }
    ULONG Length() const { return m_Mdl == nullptr ? 0 : MmGetMdlByteCount(m_Mdl); }

private:
    PMDL m_Mdl = nullptr;
    PVOID m_UserView = nullptr;
};
