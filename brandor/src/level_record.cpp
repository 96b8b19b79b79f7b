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
    return voxels.get(static_cast<std::size_t>(entry.block_id) - 1, pos);
}

// Section keys keep the low 22, 20 and 22 bits of a section's x, y and z.
constexpr int KEY_BITS_X = 22;
constexpr int KEY_BITS_Y = 20;
constexpr int KEY_BITS_Z = 22;

// The coordinate, within the key's reach of ±2^(bits − 1), that the low `bits` bits of `low` name.
std::int32_t place_of(std::uint64_t low, int bits) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int32_t>(static_cast<std::int64_t>((low & mask) ^ sign) - static_cast<std::int64_t>(sign));
}

// Whether section coordinate `c` lies within a key's reach of ±2^(bits − 1).
bool within_reach(std::int64_t c, int bits) {
    const std::int64_t half = std::int64_t{1} << (bits - 1);
    return c >= -half && c < half;
}

// Calls `visit(sx, sy, sz, section)` for every section of `sections` whose coordinates lie in
// lo … hi (inclusive, section coordinates), sx outermost, then sy, then sz, each ascending.
//
// A stored section stands at the one place within the keys' reach (±2^21 sections in x and z,
// ±2^19 in y) that its key names; bounds reaching past the reach meet it there and nowhere else.
// So a range wider than what is stored is not walked cell by cell: the stored sections are taken
// instead and sorted into the same order, and the work grows with the sections stored, not with
// the volume of the bounds.
template <class Visit>
void for_each_section(const std::unordered_map<std::uint64_t, ChunkSection>& sections, const BlockPos& lo,
                      const BlockPos& hi, Visit&& visit) {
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
        const std::array<std::int32_t, 3> place{place_of(key >> 42, KEY_BITS_X), place_of(key, KEY_BITS_Y),
                                                place_of(key >> 20, KEY_BITS_Z)};
        if (place[0] < lo.x || place[0] > hi.x || place[1] < lo.y || place[1] > hi.y || place[2] < lo.z ||
            place[2] > hi.z) {
            continue;
        }
        hits.push_back({place, &section});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.coords < b.coords; });
    for (const Hit& hit : hits) visit(hit.coords[0], hit.coords[1], hit.coords[2], *hit.section);
}

}  // namespace

ChunkSection* ActiveLevelColliderInfo::get_chunk_mut(std::int32_t sx, std::int32_t sy, std::int32_t sz) {
    if (!own_chunks.has_value()) fendry3d::panic(NO_OWN_SECTIONS);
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
        const VoxelColliderData* collider = collider_of(voxels, entry, position(local));
        if (dovrak::enters_octree(entry.state) && collider == nullptr) fendry3d::panic(NO_VOXEL_COLLIDER);
    });
    for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
        if (entry.block_id == 0 || !dovrak::enters_octree(entry.state)) return;
        const BlockPos pos = position(local);
        if (collider_of(voxels, entry, pos)->boxes.empty()) return;
        octree->insert(wrapping_sub(pos.x, lower.x), wrapping_sub(pos.y, lower.y), wrapping_sub(pos.z, lower.z),
                       static_cast<std::int32_t>(entry.block_id));
    });
}

void ActiveLevelColliderInfo::set_local_bounds(const BlockPos& new_min, const BlockPos& new_max,
                                               const ChartData& chart_sections, const VoxelColliderMap& voxels) {
    if (min.has_value() && max.has_value() && *min == new_min && *max == new_max) return;

    // Built aside and swapped in at the end, so that a failure leaves the record as it was.
    SubLevelOctree tree(octree_depth(new_min, new_max));
    const auto& sections = own_chunks.has_value() ? *own_chunks : chart_sections.chunks;
    const BlockPos first{dovrak::section_coord(new_min.x), dovrak::section_coord(new_min.y),
                         dovrak::section_coord(new_min.z)};
    const BlockPos last{dovrak::section_coord(new_max.x), dovrak::section_coord(new_max.y),
                        dovrak::section_coord(new_max.z)};
    for_each_section(sections, first, last,
                     [&](std::int32_t sx, std::int32_t sy, std::int32_t sz, const ChunkSection& section) {
        for_each_block(section, [&](const BlockPos& local, const BlockEntry& entry) {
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
    const std::int32_t extent =
        std::max({wrapping_sub(max.x, min.x), wrapping_sub(max.y, min.y), wrapping_sub(max.z, min.z)});
    const auto e = static_cast<std::uint32_t>(extent);
    // e + 1 below 2 (as unsigned) is a single block per axis (e = 0) or the wrap of e = −1.
    if (e + 1u < 2u) return 0;
    return static_cast<std::int32_t>(std::bit_width(e));
}

}  // namespace vlx_brandor
