// A reader-writer lock for tables that every register cycle reads and only
// set-up writes: a reader takes its thread's shard (shared), a writer takes
// every shard in order, so cycles on different threads share no cache line.
#pragma once

#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace boards {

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

private:
    static constexpr size_t kShards = 16;
    static size_t ThreadShard() {
        static std::atomic<size_t> next{0};
        thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return shard;
    }
    struct alignas(64) Slot {
        std::shared_mutex mutex;
    };
    Slot m_Slots[kShards];
};

}  // namespace boards
