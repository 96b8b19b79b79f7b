#pragma once

// The voxel collider table: the block kinds the host defines once and its blocks refer to by id.

#include "dovrak/src/level.hpp"

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vlx_brandor {

using dovrak::BlockPos;
using dovrak::VoxelColliderData;

// The process-wide table of voxel colliders, kept in the physics state and shared by every chart
// and world. The entry at index i serves the blocks whose block id is i + 1; entries are only ever
// appended, so an index, once handed out, names the same block kind for the life of the process.
struct VoxelColliderMap {
    std::vector<std::optional<VoxelColliderData>> colliders;
    // Per-position replacements, consulted only for colliders with `per_position`. Nothing in the
    // library fills it, so it stays empty.
    std::unordered_map<BlockPos, std::optional<VoxelColliderData>> overrides;

    // The collider for block id `index` + 1 at `pos`: null for an empty entry, or when an override
    // for the position is empty. An index at or past the end fails with an index-out-of-range
    // failure.
    const VoxelColliderData* get(std::size_t index, const BlockPos& pos) const;
};

}  // namespace vlx_brandor
