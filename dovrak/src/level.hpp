#pragma once

// The records of the host's voxel levels: block positions, block entries and their physics-state
// codes, 16×16×16 chunk sections, the block kinds (voxel colliders), and a chart's sections with
// the region octrees beside them.

#include "dovrak/src/octree.hpp"
#include "fendry3d/bounding_volume/aabb.hpp"

#include <jni.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

namespace dovrak {

// A block position in a level's block coordinates.
struct BlockPos {
    std::int32_t x = 0, y = 0, z = 0;
    bool operator==(const BlockPos&) const = default;
};

// ---- Sections and regions ----
// Shifts are arithmetic (flooring), so block −1 lies in section −1 and region −1.

// The section coordinate of a block coordinate: 16 blocks per section.
constexpr std::int32_t section_coord(std::int32_t block) { return block >> 4; }
// The region coordinate of a block coordinate: 64 blocks per region.
constexpr std::int32_t region_coord(std::int32_t block) { return block >> 6; }
// The region coordinate of a section coordinate: 4 sections per region.
constexpr std::int32_t region_of_section(std::int32_t section) { return section >> 2; }
// A block coordinate's cell inside its region, 0 .. 63.
constexpr std::int32_t cell_in_region(std::int32_t block) { return block & 63; }

// a + b and a − b in 32-bit two's complement: block coordinates wrap as the host's ints do, and the
// octrees read only their low bits, so a wrap changes nothing they see.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The block coordinate of local coordinate `local` (0 .. 15) of section coordinate `section`.
constexpr std::int32_t block_coord(std::int32_t section, std::int32_t local) {
    return wrapping_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(section) << 4), local);
}

// The block position of local block `local` of section (sx, sy, sz).
constexpr BlockPos block_of(std::int32_t sx, std::int32_t sy, std::int32_t sz, const BlockPos& local) {
    return {block_coord(sx, local.x), block_coord(sy, local.y), block_coord(sz, local.z)};
}

// The fields of a section key, for x, y and z: how many low bits of the coordinate each keeps, and
// where in the key it starts (x at the top, then z, then y).
inline constexpr std::array<int, 3> SECTION_KEY_BITS{22, 20, 22};
inline constexpr std::array<int, 3> SECTION_KEY_SHIFT{42, 0, 20};

// The key of section (sx, sy, sz): 22 bits of x at the top, 22 bits of z, then 20 bits of y.
constexpr std::uint64_t section_key(std::int32_t sx, std::int32_t sy, std::int32_t sz) {
    const auto field = [](std::int32_t c, int axis) {
        const std::uint64_t mask = (std::uint64_t{1} << SECTION_KEY_BITS[axis]) - 1;
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) & mask) << SECTION_KEY_SHIFT[axis];
    };
    return field(sx, 0) | field(sy, 1) | field(sz, 2);
}

// The key of a 64×64×64-block region (rx, ry, rz): the section packing applied to region coordinates.
constexpr std::uint64_t octree_chunk_key(std::int32_t rx, std::int32_t ry, std::int32_t rz) {
    return section_key(rx, ry, rz);
}

// ---- Block entries ----

// A block's physics-state code, 0 to 4, known by number only. Every code is kept in a section;
// only 1, 2 and 3 enter an octree, and only when the block is collidable.
enum class VoxelPhysicsState : std::uint8_t {};

// The number of physics-state codes; host codes at or above it fail the conversion.
constexpr std::uint32_t VOXEL_PHYSICS_STATE_COUNT = 5;

// The code as a number.
constexpr std::uint8_t code(VoxelPhysicsState state) { return static_cast<std::uint8_t>(state); }

// Whether a block in `state` goes into an octree when its collider has a box.
constexpr bool enters_octree(VoxelPhysicsState state) { return code(state) >= 1 && code(state) <= 3; }

// One block of a section: its block id (0 = no collider, else voxel collider index + 1) and its
// physics-state code.
struct BlockEntry {
    std::uint32_t block_id = 0;
    VoxelPhysicsState state{};

    bool operator==(const BlockEntry&) const = default;

    // The host form: block id in the high 16 bits, state code in the low 16. A code above 4 fails
    // with an index-out-of-range failure.
    static BlockEntry from_host(std::int32_t entry);
};

// One 16×16×16 chunk section: exactly 4096 entries, x fastest, then z, then y, which is also the
// order of the host's array.
class ChunkSection {
public:
    static constexpr std::size_t BLOCK_COUNT = 4096;

    // Fails with "Invalid block count: {}" unless `blocks` holds exactly 4096 entries.
    explicit ChunkSection(std::vector<BlockEntry> blocks);

    // Converts the host's entries in array order (a code above 4 fails), then builds the section.
    static ChunkSection from_host(std::span<const std::int32_t> entries);

    // The index of the block at local coordinates (x, y, z). Only the low four bits of each are
    // read, so block coordinates give the block's place in its own section.
    static constexpr std::size_t index_of(std::int32_t x, std::int32_t y, std::int32_t z) {
        return static_cast<std::size_t>((x & 15) | (z & 15) << 4 | (y & 15) << 8);
    }

    const BlockEntry& get(std::int32_t x, std::int32_t y, std::int32_t z) const { return blocks_[index_of(x, y, z)]; }
    void set(std::int32_t x, std::int32_t y, std::int32_t z, const BlockEntry& entry) {
        blocks_[index_of(x, y, z)] = entry;
    }
    std::span<const BlockEntry> blocks() const { return blocks_; }

private:
    std::vector<BlockEntry> blocks_;
};

// Calls `visit(local, entry)` for every block of a section, local x outermost, then y, then z.
template <class Visit>
void for_each_block(const ChunkSection& section, Visit&& visit) {
    constexpr std::int32_t size = 16;
    for (std::int32_t x = 0; x < size; ++x) {
        for (std::int32_t y = 0; y < size; ++y) {
            for (std::int32_t z = 0; z < size; ++z) visit(BlockPos{x, y, z}, section.get(x, y, z));
        }
    }
}

// How the level dispatcher and the pair search read blocks without knowing whose they are: a
// chart's sections, or the sections a contraption keeps of its own. A section that is not loaded
// is null.
class ChunkAccess {
public:
    virtual ~ChunkAccess() = default;
    virtual ChunkSection* get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) = 0;
    virtual const ChunkSection* get_chunk(std::int32_t sx, std::int32_t sy, std::int32_t sz) const = 0;

protected:
    ChunkAccess() = default;
    ChunkAccess(const ChunkAccess&) = default;
    ChunkAccess& operator=(const ChunkAccess&) = default;
    ChunkAccess(ChunkAccess&&) = default;
    ChunkAccess& operator=(ChunkAccess&&) = default;
};

// A chart's static level: its sections by section key and the octrees of its collidable blocks by
// region key. Created empty for each chart.
struct ChartData final : ChunkAccess {
    std::unordered_map<std::uint64_t, ChunkSection> chunks;
    std::unordered_map<std::uint64_t, OctreeChunkSection> octree_chunks;

    // The section (sx, sy, sz), or null; the two accessors are one look-up.
    ChunkSection* get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) override;
    const ChunkSection* get_chunk(std::int32_t sx, std::int32_t sy, std::int32_t sz) const override;

    // The octrees of region (rx, ry, rz), or null.
    OctreeChunkSection* get_octree_chunk_mut(std::int32_t rx, std::int32_t ry, std::int32_t rz);
    const OctreeChunkSection* get_octree_chunk(std::int32_t rx, std::int32_t ry, std::int32_t rz) const;
};

// ---- Block kinds ----

// A kind of block as the host describes it once: its boxes inside the unit cube, surface factors,
// whether it is fluid, and the host object asked contact by contact for its surface behaviour.
// Entries never change after creation except for their boxes.
struct VoxelColliderData {
    // The host method id of `onCollision` on the callback's class; null exactly when `callback` is.
    jmethodID contact_method = nullptr;
    // Boxes in the block's own coordinates (the block spans 0 .. 1 on each axis).
    std::vector<fendry3d::Aabb> boxes;
    // A global reference to the host callback object, or null. It is never released: entries live
    // for the life of the process.
    jobject callback = nullptr;
    // Factor by which contact friction is scaled.
    float friction = 1.0f;
    // Factor of the lift a submerged block gets in fluid.
    float buoyancy = 0.0f;
    float restitution = 0.0f;
    // Kept in a chart's fluid octree, takes no part in solid collision, drags and lifts sub-levels.
    bool is_fluid = false;
    // Look the block's position up in the table's per-position overrides first.
    bool per_position = false;

    // Whether contacts against this block get block parameters: it has a callback, or a friction
    // other than 1 or a restitution other than 0 (NaN counts as other).
    bool has_block_params() const { return callback != nullptr || !(friction == 1.0f) || !(restitution == 0.0f); }
};

}  // namespace dovrak

// Block positions key the per-position overrides of the voxel collider table.
template <>
struct std::hash<dovrak::BlockPos> {
    std::size_t operator()(const dovrak::BlockPos& p) const noexcept {
        // Three large odd multipliers spread neighbouring positions over the buckets.
        const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.x)) * 0x9E3779B97F4A7C15ull ^
                                static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.y)) * 0xC2B2AE3D27D4EB4Full ^
                                static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.z)) * 0x165667B19E3779F9ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};
