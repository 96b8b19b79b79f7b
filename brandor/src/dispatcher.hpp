#pragma once

// Records the level dispatcher keeps per step for the manifolds it builds against voxel levels.

#include "dovrak/src/level.hpp"

#include <oneapi/tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace vlx_brandor {

using dovrak::BlockPos;

// The record of one level manifold: for each side of the pair, the block id (voxel collider index
// + 1; 0 when that side is not a level block) and the block position (0, 0, 0 then). Side 1 is the
// pair's first collider in the narrow phase's order.
struct CorvelManifoldInfo {
    std::uint64_t block_id1 = 0;
    std::uint64_t block_id2 = 0;
    BlockPos block_pos1;
    BlockPos block_pos2;
};

// The manifold records of one world for the current step: a sharded concurrent map from manifold
// id to record, and the counter that hands out the ids. Ids are unique within one step only: the
// host step empties the map and restarts the counter before each pipeline step.
struct CorvelManifoldInfoMap {
    using Records = tbb::concurrent_hash_map<std::uint64_t, CorvelManifoldInfo>;

    Records records;
    std::atomic<std::uint64_t> counter{0};

    // The next manifold id (safe from any thread).
    std::uint64_t take_id() { return counter.fetch_add(1, std::memory_order_relaxed); }
    // Files `info` under `id`, replacing a record already there (safe from any thread).
    void insert(std::uint64_t id, const CorvelManifoldInfo& info);
    // The record filed under `id`, if any (safe from any thread).
    std::optional<CorvelManifoldInfo> find(std::uint64_t id) const;
    // Removes every record and restarts the ids at 0. Runs on the stepping thread before the
    // pipeline step, when no other thread uses the map.
    void clear();
};

}  // namespace vlx_brandor
