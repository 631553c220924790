// Per-thread shards of the kernel's bookkeeping. State that every request
// touches (call counts, the pool, the IRP registry) is split into shards,
// each thread working in its own, so requests on different threads do not
// queue on one lock or bounce one cache line between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace kshard {

constexpr size_t kShards = 16;

// One more than this thread's shard; 0 until the thread first asks. Zero
// initialised, so a look-up is one thread-local read with no guard.
inline thread_local size_t t_shardPlusOne = 0;

// This thread's shard, fixed for its life; threads are dealt out in turn.
inline size_t ThreadShard() {
    size_t plusOne = t_shardPlusOne;
    if (plusOne == 0) {
        static std::atomic<size_t> next{0};
        plusOne = next.fetch_add(1, std::memory_order_relaxed) % kShards + 1;
        t_shardPlusOne = plusOne;
    }
    return plusOne - 1;
}

// A counter whose increments and decrements stay in the thread's shard.
class ShardedCount {
public:
    void Add(long n) { m_Slots[ThreadShard()].value.fetch_add(n); }
    long Total() const {
        long total = 0;
        for (const Slot& s : m_Slots) total += s.value.load();
        return total;
    }

private:
    struct alignas(64) Slot {
        std::atomic<long> value{0};
    };
    Slot m_Slots[kShards];
};

}  // namespace kshard

namespace kshard {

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
        for (size_t i = kShards; i-- > 0;) m_Slots[i].mutex.unlock();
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
    Slot m_Slots[kShards];
};

}  // namespace kshard
