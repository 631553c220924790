// The bus's lock for tables that every register cycle reads and only set-up
// writes: readers on different threads take different shards.
#pragma once

#include <kernel/thread_shard.h>

namespace boards {

using shards::ReaderShardedMutex;

}  // namespace boards
