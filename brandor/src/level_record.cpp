/*
 * Keeps a level's collidable blocks in an octree whose cells count from the lower block bound, and
 * derives the level collider's box from the same bounds. set_local_bounds builds the tree from the
 * stored sections and must have run before insert_chunk, which only adds the blocks of one more
 * section to it. Because cells are relative to `min`, the bounds and the tree are replaced
 * together. Block id 0 means no block; any other id n is looked up in the voxel table at n − 1,
 * while the octree stores n itself.
 */
#include "brandor/src/level_record.hpp"

#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace vlx_brandor {

using dovrak::block_of;
using dovrak::BlockPos;
using dovrak::for_each_block;
using dovrak::wrapping_sub;
using fendry3d::Vec3;

namespace {

constexpr const char* NO_OWN_SECTIONS = "Level record keeps no sections of its own";
constexpr const char* NO_LOWER_BOUND = "Level record has no block bounds";
constexpr const char* NO_VOXEL_COLLIDER = "No voxel collider for block id";

// The voxel collider of a block entry with a non-zero id. An id past the table fails; an unset entry
// gives null.
const VoxelColliderData* collider_of(const VoxelColliderMap& voxels, const BlockEntry& entry, const BlockPos& pos) {
    // Callers screen out id 0 first, since 0 − 1 would wrap to the largest index.
    return voxels.get(static_cast<std::size_t>(entry.block_id) - 1, pos);
}

}  // namespace

std::int32_t place_of(std::uint64_t low, int bits) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    // Flipping the sign bit and then subtracting it extends the sign. With 20 bits, 0xFFFFF
    // becomes 0x7FFFF, and less 0x80000 that is −1; 5 becomes 0x80005 and returns to 5. The mask
    // has already dropped the neighbouring fields of the key.
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int32_t>(static_cast<std::int64_t>((low & mask) ^ sign) - static_cast<std::int64_t>(sign));
}

bool within_reach(std::int64_t c, int bits) {
    const std::int64_t half = std::int64_t{1} << (bits - 1);
    // The range is half open: 20 bits reach −524288 to 524287. The coordinate 524288 has the same
    // low bits as −524288, so looking it up would find that other section.
    return c >= -half && c < half;
}

ChunkSection* ActiveLevelColliderInfo::get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) {
    if (!own_chunks.has_value()) fendry3d::panic(NO_OWN_SECTIONS);
    // A missing section gives null, unlike a record without own sections. The pointer refers into
    // the map, so it lasts only until that section is erased or the map is replaced.
    const auto found = own_chunks->find(dovrak::section_key(sx, sy, sz));
    return found == own_chunks->end() ? nullptr : &found->second;
}

const ChunkSection* ActiveLevelColliderInfo::get_chunk(std::int32_t sx, std::int32_t sy, std::int32_t sz) const {
    if (!own_chunks.has_value()) fendry3d::panic(NO_OWN_SECTIONS);
    const auto found = own_chunks->find(dovrak::section_key(sx, sy, sz));
    return found == own_chunks->end() ? nullptr : &found->second;
}

std::optional<fendry3d::Aabb> ActiveLevelColliderInfo::collider_box() const {
    if (!origin.has_value() || !min.has_value() || !max.has_value()) return std::nullopt;
    const std::array<double, 3>& o = *origin;
    // Worked in double precision, where the integers and the origin are exact, then narrowed.
    const Vec3 mins{to_f32(min->x - o[0]), to_f32(min->y - o[1]), to_f32(min->z - o[2])};
    // The upper bound is inclusive, so its block's far face lies one further. Bounds 4 to 6 with
    // origin 5.5 give −1.5 to 1.5, three blocks wide.
    const Vec3 maxs{to_f32(max->x + 1.0 - o[0]), to_f32(max->y + 1.0 - o[1]), to_f32(max->z + 1.0 - o[2])};
    return fendry3d::Aabb(mins, maxs);
}

void ActiveLevelColliderInfo::insert_chunk(const ChunkSection& section, std::int32_t sx, std::int32_t sy,
                                           std::int32_t sz, const VoxelColliderMap& voxels) {
    if (!min.has_value()) fendry3d::panic(NO_LOWER_BOUND);
    if (!octree.has_value()) fendry3d::panic(NO_OCTREE);
    const BlockPos lower = *min;
    const auto position = [&](const BlockPos& local) { return block_of(sx, sy, sz, local); };

    // Every block is checked before any is added.
    for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
        if (entry.block_id == 0) return;
        // The lookup comes before the state test, so an id past the table fails even for a block
        // that would not enter the octree.
        const VoxelColliderData* collider = collider_of(voxels, entry, position(local));
        if (dovrak::enters_octree(entry.state) && collider == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
    });
    for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
        if (entry.block_id == 0 || !dovrak::enters_octree(entry.state)) return;
        const BlockPos pos = position(local);
        // The first pass has ruled out null here. A collider without boxes takes up no cell.
        if (collider_of(voxels, entry, pos)->boxes.empty()) return;
        octree->insert(wrapping_sub(pos.x, lower.x), wrapping_sub(pos.y, lower.y), wrapping_sub(pos.z, lower.z),
                       static_cast<std::int32_t>(entry.block_id));
    });
}

void ActiveLevelColliderInfo::set_local_bounds(const BlockPos& new_min, const BlockPos& new_max,
                                               const ChartData& chart_sections, const VoxelColliderMap& voxels) {
    // Equal bounds return before any section is read, so blocks changed since the last build are
    // not picked up by this call.
    if (min.has_value() && max.has_value() && *min == new_min && *max == new_max) return;

    // Built aside and swapped in at the end, so that a failure leaves the record as it was.
    SubLevelOctree tree(octree_depth(new_min, new_max));
    // Own sections win even when their map is empty, which then yields an empty octree.
    const auto& sections = own_chunks.has_value() ? *own_chunks : chart_sections.chunks;
    const BlockPos first{dovrak::section_coord(new_min.x), dovrak::section_coord(new_min.y),
                         dovrak::section_coord(new_min.z)};
    const BlockPos last{dovrak::section_coord(new_max.x), dovrak::section_coord(new_max.y),
                        dovrak::section_coord(new_max.z)};
    for_each_section(sections, first, last,
                     [&](std::int32_t sx, std::int32_t sy, std::int32_t sz, const ChunkSection& section) {
        for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
            // Blocks with state code 0 are skipped before the lookup, so their ids are not checked
            // against the table.
            if (dovrak::code(entry.state) == 0 || entry.block_id == 0) return;
            const BlockPos pos = block_of(sx, sy, sz, local);
            const VoxelColliderData* collider = collider_of(voxels, entry, pos);
            if (!dovrak::enters_octree(entry.state)) return;
            if (collider == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
            if (collider->boxes.empty()) return;
            // Blocks of an overlapping section outside the bounds land on the cell congruent to
            // them, since the octree reads only the low `depth` bits.
            tree.insert(wrapping_sub(pos.x, new_min.x), wrapping_sub(pos.y, new_min.y),
                        wrapping_sub(pos.z, new_min.z), static_cast<std::int32_t>(entry.block_id));
        });
    });

    min = new_min;
    max = new_max;
    octree = std::move(tree);
}

std::int32_t octree_depth(const BlockPos& min, const BlockPos& max) {
    // The maximum is taken on signed values, so an inverted axis is ignored while another axis has
    // a larger extent.
    const std::int32_t extent =
        std::max({wrapping_sub(max.x, min.x), wrapping_sub(max.y, min.y), wrapping_sub(max.z, min.z)});
    const auto e = static_cast<std::uint32_t>(extent);
    // e + 1 below 2 (as unsigned) is a single block per axis (e = 0) or the wrap of e = −1.
    if (e + 1u < 2u) return 0;
    // An extent of 15 needs 4 bits, for 16 cells per axis; 16 needs 5, for 32. A largest extent of
    // −2 reads as 0xFFFFFFFE and gives 32.
    return static_cast<std::int32_t>(std::bit_width(e));
}

}  // namespace vlx_brandor
