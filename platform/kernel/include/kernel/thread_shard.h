// Threads dealt out to shards, for state that many threads touch at once
// (the kernel's pool, IRPs and handle tables, the bus's decode table): each
// thread works in its own shard, so threads do not queue on one lock or
// bounce one cache line between them.
//
// A thread takes the lowest shard no live thread holds and gives it back
// when it ends, so live threads share a shard only when there are more of
// them than shards (they then share in turn). A thread's shard is one
// thread-local read once it has one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

namespace shards {

constexpr size_t kCount = 16;
static_assert(kCount <= 32, "the taken shards are bits of one word");

namespace detail {

inline std::atomic<uint32_t> g_taken{0};
inline std::atomic<size_t> g_next{0};
// One more than this thread's shard; 0 until the thread first asks.
inline thread_local size_t t_plusOne = 0;

struct Holder {
    size_t shard = kCount;
    ~Holder() {
        if (shard < kCount) g_taken.fetch_and(~(uint32_t{1} << shard), std::memory_order_acq_rel);
    }
};

inline size_t Take() {
    thread_local Holder holder;
    constexpr uint32_t kAll = kCount == 32 ? ~uint32_t{0} : (uint32_t{1} << kCount) - 1;
    size_t shard = kCount;
    uint32_t taken = g_taken.load(std::memory_order_acquire);
    while (shard == kCount) {
        if ((taken & kAll) == kAll) {
            shard = g_next.fetch_add(1, std::memory_order_relaxed) % kCount;  // every shard held: share
        } else {
            const auto bit = static_cast<size_t>(__builtin_ctz(~taken));
            if (g_taken.compare_exchange_weak(taken, taken | (uint32_t{1} << bit), std::memory_order_acq_rel)) {
                shard = bit;
                holder.shard = bit;
            }
        }
    }
    t_plusOne = shard + 1;
    return shard;
}

}  // namespace detail

// The calling thread's shard, fixed for its life.
inline size_t ThreadShard() {
    const size_t plusOne = detail::t_plusOne;
    return plusOne != 0 ? plusOne - 1 : detail::Take();
}

// A reader-writer lock for tables that every request reads and almost
// nothing writes: a reader takes only its thread's shard (shared), a writer
// takes every shard, in order. Readers on different threads then share no
// cache line.
class ReaderShardedMutex {
public:
    void lock() {
        for (Slot& s : m_Slots) s.mutex.lock();
    }
    void unlock() {
        for (size_t i = kCount; i-- > 0;) m_Slots[i].mutex.unlock();
    }
    void lock_shared() { m_Slots[ThreadShard()].mutex.lock_shared(); }
    void unlock_shared() { m_Slots[ThreadShard()].mutex.unlock_shared(); }
    // The calling thread's slot, for a shared hold that finds it only once:
    // std::shared_lock<std::shared_mutex> hold(m.ReaderSlot()).
    std::shared_mutex& ReaderSlot() { return m_Slots[ThreadShard()].mutex; }

private:
    struct alignas(64) Slot {
        std::shared_mutex mutex;
    };
    Slot m_Slots[kCount];
};

}  // namespace shards
