// Per-thread shards of the kernel's bookkeeping. State that every request
// touches (call counts, the pool, the IRP registry) is split into shards,
// each thread working in its own, so requests on different threads do not
// queue on one lock or bounce one cache line between them.
#pragma once

#include <kernel/thread_shard.h>

#include <atomic>
#include <cstddef>

namespace kshard {

constexpr size_t kShards = shards::kCount;
using shards::ThreadShard;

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

using shards::ReaderShardedMutex;

}  // namespace kshard
