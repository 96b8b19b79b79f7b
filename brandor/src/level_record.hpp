#pragma once

// The level record that each sub-level and kinematic contraption keeps in the side state.
//
// A record holds the body's origin in block coordinates, the inclusive block bounds, an octree of
// the collidable blocks relative to the lower bound, and the handle of the level collider, whose
// box is the bounds seen from the origin.

#include "brandor/src/voxel_collider_map.hpp"
#include "dovrak/src/level.hpp"
#include "dovrak/src/octree.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vlx_brandor {

using dovrak::BlockEntry;
using dovrak::ChartData;
using dovrak::ChunkSection;
using dovrak::SubLevelOctree;

// The failure of adding blocks to a record whose octree has not been built.
inline constexpr const char* NO_OCTREE = "No octree!";

// The level record of one sub-level or kinematic contraption, kept under its host id.
struct ActiveLevelColliderInfo final : dovrak::ChunkAccess {
    // The point of the block space that is the body's local origin, block coordinates. Set by the
    // host (the centre of mass of a sub-level, the transform of a contraption); absent at first.
    std::optional<std::array<double, 3>> origin;
    // Colliders that repeat this level's blocks at a second pose.
    std::vector<brandor::ColliderHandle> image_colliders;
    // The collidable blocks by block id, cell (0, 0, 0) being the lower bound; absent until the
    // bounds are first set.
    std::optional<SubLevelOctree> octree;
    // Inclusive lower and upper block bounds.
    std::optional<dovrak::BlockPos> min;
    std::optional<dovrak::BlockPos> max;
    // The level's own collider.
    brandor::ColliderHandle collider;
    // The sections by section key, kept only by contraptions, whose blocks do not live in the chart.
    std::optional<std::unordered_map<std::uint64_t, ChunkSection>> own_chunks;
    // A contraption's own body; sub-levels keep theirs in the side state's body ids.
    std::optional<brandor::RigidBodyHandle> own_body;
    // A contraption's linear (m/s) and angular (rad/s) velocity, as the host last gave it.
    std::optional<std::array<float, 6>> velocity;
    // The portal frame the level is in; 0 for none.
    std::uint32_t parent_frame = 0;
    // The chart the level belongs to.
    std::uint16_t chart = 0;

    // A record with everything absent or empty.
    ActiveLevelColliderInfo(brandor::ColliderHandle collider_, std::uint16_t chart_)
        : collider(collider_), chart(chart_) {}

    // The section (sx, sy, sz) of the record's own sections, or null; a record without own sections
    // fails.
    ChunkSection* get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) override;
    const ChunkSection* get_chunk(std::int32_t sx, std::int32_t sy, std::int32_t sz) const override;

    // The box of the level collider in the body's frame, metres: [min − origin, max + 1 − origin],
    // the union of the bounded blocks. Absent while the origin or a bound is.
    std::optional<fendry3d::Aabb> collider_box() const;

    // Adds the collidable blocks of `section`, at section coordinates (sx, sy, sz), to the octree at
    // their place relative to the lower bound; nothing is removed. Fails without a lower bound, with
    // "No octree!" without an octree, and for a block id that names no voxel collider; every block
    // is checked before the first is added, so a failure adds nothing.
    void insert_chunk(const ChunkSection& section, std::int32_t sx, std::int32_t sy, std::int32_t sz,
                      const VoxelColliderMap& voxels);

    // Stores the inclusive block bounds and rebuilds the octree from the sections that overlap them:
    // the record's own sections when it keeps them, else `chart_sections`. Bounds equal to the
    // stored ones change nothing. Fails for a block id that names no voxel collider; the record is
    // then left as it was.
    void set_local_bounds(const dovrak::BlockPos& min, const dovrak::BlockPos& max, const ChartData& chart_sections,
                          const VoxelColliderMap& voxels);
};

// The depth of a level octree over the inclusive bounds min … max: the bit length of the largest
// extent max − min (32-bit, wrapping), so that 2^depth cells per axis hold the bounded blocks; 0
// for a single block per axis, and 32 when the bounds are inverted on every axis.
std::int32_t octree_depth(const dovrak::BlockPos& min, const dovrak::BlockPos& max);

}  // namespace vlx_brandor
