#pragma once

// The level record that each sub-level and kinematic contraption keeps in the side state.
//
// A record holds the body's origin in block coordinates, the inclusive block bounds, an octree of
// the collidable blocks relative to the lower bound, and the handle of the level collider, whose
// box is the bounds seen from the origin.

#include "brandor/src/clip_region.hpp"
#include "brandor/src/voxel_collider_map.hpp"
#include "dovrak/src/level.hpp"
#include "dovrak/src/octree.hpp"
#include "engine/brandor/data/handles.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"

#include <algorithm>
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
    // Regions in which the contacts of every collider of the level are neutralised.
    std::vector<NuvClipRegion> clip_regions;
    // Colliders that repeat this level's blocks at a second pose.
    std::vector<brandor::ColliderHandle> image_colliders;
    // The collidable blocks by block id, cell (0, 0, 0) being the lower bound; absent until the
    // bounds are first set.
    std::optional<SubLevelOctree> octree;
    // Inclusive lower and upper block bounds.
    std::optional<dovrak::BlockPos> min;
    std::optional<dovrak::BlockPos> max;
    // Regions of single colliders, each used in place of `clip_regions` for its collider.
    std::unordered_map<brandor::ColliderHandle, std::vector<NuvClipRegion>> collider_clip_regions;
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

// Section keys keep the low 22, 20 and 22 bits of a section's x, y and z.
inline constexpr int KEY_BITS_X = dovrak::SECTION_KEY_BITS[0];
inline constexpr int KEY_BITS_Y = dovrak::SECTION_KEY_BITS[1];
inline constexpr int KEY_BITS_Z = dovrak::SECTION_KEY_BITS[2];

// The coordinate, within the key's reach of ±2^(bits − 1), that the low `bits` bits of `low` name.
std::int32_t place_of(std::uint64_t low, int bits);

// Whether section coordinate `c` lies within a key's reach of ±2^(bits − 1).
bool within_reach(std::int64_t c, int bits);

// Calls `visit(sx, sy, sz, section)` for every section of `sections` whose coordinates lie in
// lo … hi (inclusive, section coordinates), sx outermost, then sy, then sz, each ascending.
//
// A stored section stands at the one place within the keys' reach (±2^21 sections in x and z,
// ±2^19 in y) that its key names; bounds reaching past the reach meet it there and nowhere else.
// So a range wider than what is stored is not walked cell by cell: the stored sections are taken
// instead and sorted into the same order, and the work grows with the sections stored, not with
// the volume of the bounds.
template <class Visit>
void for_each_section(const std::unordered_map<std::uint64_t, ChunkSection>& sections, const dovrak::BlockPos& lo,
                      const dovrak::BlockPos& hi, Visit&& visit) {
    const std::int64_t nx = std::int64_t{hi.x} - lo.x + 1;
    const std::int64_t ny = std::int64_t{hi.y} - lo.y + 1;
    const std::int64_t nz = std::int64_t{hi.z} - lo.z + 1;
    if (nx <= 0 || ny <= 0 || nz <= 0) return;

    const double range_count = static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz);
    if (range_count <= static_cast<double>(sections.size())) {
        for (std::int64_t sx = lo.x; sx <= hi.x; ++sx) {
            for (std::int64_t sy = lo.y; sy <= hi.y; ++sy) {
                for (std::int64_t sz = lo.z; sz <= hi.z; ++sz) {
                    if (!within_reach(sx, KEY_BITS_X) || !within_reach(sy, KEY_BITS_Y) ||
                        !within_reach(sz, KEY_BITS_Z)) {
                        continue;
                    }
                    const auto x = static_cast<std::int32_t>(sx);
                    const auto y = static_cast<std::int32_t>(sy);
                    const auto z = static_cast<std::int32_t>(sz);
                    const auto found = sections.find(dovrak::section_key(x, y, z));
                    if (found != sections.end()) visit(x, y, z, found->second);
                }
            }
        }
        return;
    }

    struct Hit {
        std::array<std::int32_t, 3> coords;
        const ChunkSection* section;
    };
    std::vector<Hit> hits;
    for (const auto& [key, section] : sections) {
        const std::array<std::int32_t, 3> place{place_of(key >> dovrak::SECTION_KEY_SHIFT[0], KEY_BITS_X),
                                                place_of(key >> dovrak::SECTION_KEY_SHIFT[1], KEY_BITS_Y),
                                                place_of(key >> dovrak::SECTION_KEY_SHIFT[2], KEY_BITS_Z)};
        if (place[0] < lo.x || place[0] > hi.x || place[1] < lo.y || place[1] > hi.y || place[2] < lo.z ||
            place[2] > hi.z) {
            continue;
        }
        hits.push_back({place, &section});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.coords < b.coords; });
    for (const Hit& hit : hits) visit(hit.coords[0], hit.coords[1], hit.coords[2], *hit.section);
}


// The depth of a level octree over the inclusive bounds min … max: the bit length of the largest
// extent max − min (32-bit, wrapping), so that 2^depth cells per axis hold the bounded blocks; 0
// for a single block per axis, and 32 when the bounds are inverted on every axis.
std::int32_t octree_depth(const dovrak::BlockPos& min, const dovrak::BlockPos& max);

}  // namespace vlx_brandor
