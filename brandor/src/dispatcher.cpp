#include "brandor/src/dispatcher.hpp"

#include "brandor/src/algo.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/logging.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/with_handle.hpp"
#include "fendry3d/panic.hpp"
#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"
#include "fendry3d/shape/cuboid.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace vlx_brandor {

using brandor::ContactManifold;
using brandor::TrackedContact;
using dovrak::BlockEntry;
using dovrak::ChunkAccess;
using dovrak::ChunkSection;
using fendry3d::Aabb;
using fendry3d::Pose;
using fendry3d::Shape;
using fendry3d::Vec3;

namespace {

constexpr std::string_view DISPATCHER_TARGET = "vlx_brandor::dispatcher";

// Interior-contact tests: how far a contact point is pulled towards its cuboid's centre and pushed
// out along the normal before asking whether a neighbour of the same level covers it, for the level
// that plays world, for the other level, and for the blocks a box, rope segment or rim bar touches.
constexpr double WORLD_POINT_PULL = 0.997;
constexpr double WORLD_NORMAL_PUSH = 0.01;
constexpr double OTHER_POINT_PULL = 0.99;
constexpr double OTHER_NORMAL_PUSH = 0.015;

const brandor::DefaultQueryDispatcher DEFAULT_DISPATCHER;

// The largest half extent (metres) of a box whose contacts on a covered block face are known to be
// dropped before they are clipped.
constexpr float NEAR_BLOCK_HALF_EXTENT = 16.0f;

// The blocks inside the world collider's box.
constexpr auto WORLD_BLOCK_EXTENT = static_cast<std::int32_t>(WORLD_EXTENT);
constexpr BlockRange WORLD_BLOCKS{{-WORLD_BLOCK_EXTENT, -WORLD_BLOCK_EXTENT, -WORLD_BLOCK_EXTENT},
                                  {WORLD_BLOCK_EXTENT, WORLD_BLOCK_EXTENT, WORLD_BLOCK_EXTENT}};

// The failure of a block manifold the default dispatcher has no routine for.
[[noreturn]] void manifold_failed() {
    fendry3d::panic(std::string(MANIFOLD_FAILED) + ": " + std::string(fendry3d::to_string(fendry3d::Unsupported{})));
}

// Writes "<what> <kind 1> <-> <kind 2>" at level Info.
void log_query(std::string_view what, const Shape& shape1, const Shape& shape2) {
    log_lazy(Level::Info, DISPATCHER_TARGET, [&] {
        std::string line(what);
        line += ' ';
        line += fendry3d::to_string(shape1.shape_type());
        line += " <-> ";
        line += fendry3d::to_string(shape2.shape_type());
        return line;
    });
}

// The level collider behind a shape of the level kind; null for any other kind. A shape of the
// level kind that is no level collider fails.
const LevelCollider* level_of(const Shape& shape) {
    if (shape.shape_type() != fendry3d::ShapeType::Custom) return nullptr;
    const LevelCollider* level = as_level_collider(shape);
    if (level == nullptr) fendry3d::panic(NOT_A_LEVEL_SHAPE);
    return level;
}

// The host id of a sub-level or contraption collider as a key of the level records.
std::int64_t level_key(const LevelCollider& level) { return static_cast<std::int64_t>(*level.sub_level_id); }

// The level record of a sub-level or contraption collider; "no entry found for key" when it has
// none (or is the world, which has no id).
const ActiveLevelColliderInfo& record_of(const CorvelSceneData& side, const LevelCollider& level) {
    if (!level.sub_level_id.has_value()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    const auto found = side.level_records.find(level_key(level));
    if (found == side.level_records.end()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    return found->second;
}

// The origin of a record, which the dispatcher needs.
const std::array<double, 3>& origin_of(const ActiveLevelColliderInfo& record) {
    if (!record.origin.has_value()) fendry3d::panic(LEVEL_RECORD_INCOMPLETE);
    return *record.origin;
}

// Where a level's blocks are read: a contraption's own sections, else the sections of its chart
// (`chart`, the record's or, for the world, the collider's).
struct BlockSource {
    const ChunkAccess* access = nullptr;
    const std::unordered_map<std::uint64_t, ChunkSection>* sections = nullptr;
};

// The blocks of a level; nothing when the chart it reads has no data.
std::optional<BlockSource> block_source(const CorvelSceneData& side, const ActiveLevelColliderInfo* record,
                                        std::uint16_t chart) {
    if (record != nullptr && record->own_chunks.has_value()) return BlockSource{record, &*record->own_chunks};
    const auto found = side.chart_data.find(chart);
    if (found == side.chart_data.end()) return std::nullopt;
    return BlockSource{&found->second, &found->second.chunks};
}

// Reads the blocks of one level, remembering the section it looked up last: the blocks one pair
// of levels reads, and the neighbours its contacts are tested against, cluster in a few sections.
// Sections do not change during a step, so a remembered look-up (loaded or not) stays right.
class SectionReader {
public:
    explicit SectionReader(const ChunkAccess& blocks) : blocks_(&blocks) {}

    // The entry of block `pos`, or null when its section is not loaded.
    const BlockEntry* block_at(const BlockPos& pos) {
        const BlockPos at{dovrak::section_coord(pos.x), dovrak::section_coord(pos.y), dovrak::section_coord(pos.z)};
        if (!known_ || !(at == last_)) {
            section_ = blocks_->get_chunk(at.x, at.y, at.z);
            last_ = at;
            known_ = true;
        }
        return section_ == nullptr ? nullptr : &section_->get(pos.x, pos.y, pos.z);
    }

private:
    const ChunkAccess* blocks_;
    const ChunkSection* section_ = nullptr;
    BlockPos last_;
    bool known_ = false;
};

// Calls `visit(pos, entry)` for every block of `range` whose section is loaded and whose id is not
// 0, x outermost, then y, then z. A range with more sections than are loaded (a vast shape) is
// served from the loaded sections, sorted into the same order, instead of cell by cell.
template <class Visit>
void for_each_range_block(const BlockSource& source, const BlockRange& range, Visit&& visit) {
    const BlockPos first{dovrak::section_coord(range.lo.x), dovrak::section_coord(range.lo.y),
                         dovrak::section_coord(range.lo.z)};
    const BlockPos last{dovrak::section_coord(range.hi.x), dovrak::section_coord(range.hi.y),
                        dovrak::section_coord(range.hi.z)};
    const double section_count = (static_cast<double>(last.x) - first.x + 1) *
                                 (static_cast<double>(last.y) - first.y + 1) *
                                 (static_cast<double>(last.z) - first.z + 1);
    if (section_count <= static_cast<double>(source.sections->size())) {
        // A small range (a box's, of a few blocks) looks each of its sections up once.
        constexpr double FEW_SECTIONS = 8;
        std::array<const ChunkSection*, 8> few{};
        const bool remembered = section_count <= FEW_SECTIONS;
        const std::int64_t span_y = std::int64_t{last.y} - first.y + 1;
        const std::int64_t span_z = std::int64_t{last.z} - first.z + 1;
        if (remembered) {
            std::size_t i = 0;
            for (std::int64_t sx = first.x; sx <= last.x; ++sx) {
                for (std::int64_t sy = first.y; sy <= last.y; ++sy) {
                    for (std::int64_t sz = first.z; sz <= last.z; ++sz) {
                        few[i++] = source.access->get_chunk(static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy),
                                                            static_cast<std::int32_t>(sz));
                    }
                }
            }
        }
        for (std::int64_t x = range.lo.x; x <= range.hi.x; ++x) {
            for (std::int64_t y = range.lo.y; y <= range.hi.y; ++y) {
                const auto bx = static_cast<std::int32_t>(x);
                const auto by = static_cast<std::int32_t>(y);
                for (std::int64_t sz = first.z; sz <= last.z; ++sz) {
                    const ChunkSection* section =
                        remembered
                            ? few[static_cast<std::size_t>(((dovrak::section_coord(bx) - first.x) * span_y +
                                                            (dovrak::section_coord(by) - first.y)) * span_z +
                                                           (sz - first.z))]
                            : source.access->get_chunk(dovrak::section_coord(bx), dovrak::section_coord(by),
                                                       static_cast<std::int32_t>(sz));
                    if (section == nullptr) continue;
                    const std::int64_t to = std::min<std::int64_t>(range.hi.z, sz * 16 + 15);
                    for (std::int64_t z = std::max<std::int64_t>(range.lo.z, sz * 16); z <= to; ++z) {
                        const BlockPos pos{bx, by, static_cast<std::int32_t>(z)};
                        const BlockEntry& entry = section->get(pos.x, pos.y, pos.z);
                        if (entry.block_id != 0) visit(pos, entry);
                    }
                }
            }
        }
        return;
    }
    struct Hit {
        std::array<std::int32_t, 3> pos;
        const BlockEntry* entry;
    };
    std::vector<Hit> hits;
    for_each_section(*source.sections, first, last,
                     [&](std::int32_t sx, std::int32_t sy, std::int32_t sz, const ChunkSection& section) {
        const std::array<std::int64_t, 3> corner{std::int64_t{sx} * 16, std::int64_t{sy} * 16, std::int64_t{sz} * 16};
        const std::array<std::int64_t, 3> lo{range.lo.x, range.lo.y, range.lo.z};
        const std::array<std::int64_t, 3> hi{range.hi.x, range.hi.y, range.hi.z};
        std::array<std::int64_t, 3> from{};
        std::array<std::int64_t, 3> to{};
        for (std::size_t a = 0; a < 3; ++a) {
            from[a] = std::max(lo[a], corner[a]);
            to[a] = std::min(hi[a], corner[a] + 15);
        }
        for (std::int64_t x = from[0]; x <= to[0]; ++x) {
            for (std::int64_t y = from[1]; y <= to[1]; ++y) {
                for (std::int64_t z = from[2]; z <= to[2]; ++z) {
                    const BlockEntry& entry = section.get(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                                          static_cast<std::int32_t>(z));
                    if (entry.block_id == 0) continue;
                    hits.push_back({{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                     static_cast<std::int32_t>(z)},
                                    &entry});
                }
            }
        }
    });
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
    for (const Hit& hit : hits) visit(BlockPos{hit.pos[0], hit.pos[1], hit.pos[2]}, *hit.entry);
}

// The voxel collider of a block entry: null for block id 0, for an id that names no entry of the
// table (yet), and for an empty entry. The table only grows, so an id past its end is a block kind
// the host has not defined: it collides with nothing rather than stopping the step.
const dovrak::VoxelColliderData* voxel_of(const VoxelColliderMap& voxels, const BlockEntry& entry,
                                          const BlockPos& pos) {
    if (entry.block_id == 0 || entry.block_id > voxels.colliders.size()) return nullptr;
    return voxels.get(static_cast<std::size_t>(entry.block_id) - 1, pos);
}

bool is_single_block(const ActiveLevelColliderInfo& record) { return *record.min == *record.max; }

// Adds `offset` to the cuboid-side points of a manifold (the first points, or the second when the
// level is the pair's second shape).
void shift_points(ContactManifold& manifold, bool second, const Vec3& offset) {
    for (TrackedContact& contact : manifold.points) {
        (second ? contact.point2 : contact.point1) += offset;
    }
}

// `point` (a cuboid's frame) pulled by `pull`, moved to block coordinates by the cuboid's centre and
// the level's origin, then pushed by `push` along `normal`.
std::array<double, 3> probe_point(const Vec3& point, const Vec3& normal, const Vec3& centre,
                                  const std::array<double, 3>& origin, double pull, double push) {
    std::array<double, 3> q{};
    for (int axis = 0; axis < 3; ++axis) {
        const auto a = static_cast<std::size_t>(axis);
        q[a] = origin[a] + static_cast<double>(centre[axis]) + pull * static_cast<double>(point[axis]) +
               push * static_cast<double>(normal[axis]);
    }
    return q;
}

// Whether the box `bounds` lies farther than `prediction` from the cuboid along one of the cuboid's
// axes: the cuboid manifold would then find no contact, so it need not be computed.
bool apart(const Aabb& bounds, const BlockCuboid& cuboid, float prediction) {
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = cuboid.centre[axis] - cuboid.half_extents[axis];
        const float hi = cuboid.centre[axis] + cuboid.half_extents[axis];
        if (bounds.mins[axis] - hi > prediction || lo - bounds.maxs[axis] > prediction) return true;
    }
    return false;
}

// floor(v) as a signed 32-bit int, saturated (NaN gives 0): `saturate_to_i32(std::floor(v))`, with
// the values of the 32-bit range worked inline.
inline std::int32_t floor_to_i32(double v) {
    if (v >= -2147483648.0 && v < 2147483647.0) {
        const auto t = static_cast<std::int64_t>(v);
        return static_cast<std::int32_t>(static_cast<double>(t) > v ? t - 1 : t);
    }
    return saturate_to_i32(std::floor(v));
}

// The block that holds a point of block coordinates: floor per axis, clamped to 32 bits.
BlockPos block_holding(const std::array<double, 3>& q) {
    return {floor_to_i32(q[0]), floor_to_i32(q[1]), floor_to_i32(q[2])};
}

// The block volume of a record's bounds, exact: each extent takes up to 33 bits, so two of them
// already overflow 64 bits, and three fit in 128.
__int128 block_volume(const ActiveLevelColliderInfo& record) {
    const auto extent = [](std::int32_t lo, std::int32_t hi) { return __int128{hi} - lo + 1; };
    return extent(record.min->x, record.max->x) * extent(record.min->y, record.max->y) *
           extent(record.min->z, record.max->z);
}

// The voxel collider of the solid block `b` read through `blocks`, or null for air, fluid blocks and
// blocks of sections that are not loaded.
const dovrak::VoxelColliderData* solid_collider_at(SectionReader& blocks, const VoxelColliderMap& voxels,
                                                   const BlockPos& b) {
    const BlockEntry* entry = blocks.block_at(b);
    if (entry == nullptr || entry->block_id == 0) return nullptr;
    const dovrak::VoxelColliderData* collider = voxel_of(voxels, *entry, b);
    return collider == nullptr || collider->is_fluid ? nullptr : collider;
}

// Whether one box of `collider`, the collider of block `b`, holds every point from `low` to `high`
// (a level's block coordinates), bounds included.
bool a_box_holds(const dovrak::VoxelColliderData& collider, const BlockPos& b, const std::array<double, 3>& low,
                 const std::array<double, 3>& high) {
    const std::array<double, 3> base{static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.z)};
    for (const Aabb& box : collider.boxes) {
        bool inside = true;
        for (std::size_t a = 0; a < 3; ++a) {
            const auto lo = static_cast<double>(box.mins[static_cast<int>(a)]);
            const auto hi = static_cast<double>(box.maxs[static_cast<int>(a)]);
            inside = inside && low[a] - base[a] >= lo && high[a] - base[a] <= hi;
        }
        if (inside) return true;
    }
    return false;
}

// Whether `point` (a level's block coordinates) lies inside a box of a solid block read through
// `blocks`, other than block `skip`; bounds count as inside, fluid blocks do not.
bool inside_voxel_collider(SectionReader& blocks, const VoxelColliderMap& voxels, const BlockPos& skip,
                           const std::array<double, 3>& point) {
    const BlockPos b = block_holding(point);
    if (b == skip) return false;
    const dovrak::VoxelColliderData* collider = solid_collider_at(blocks, voxels, b);
    return collider != nullptr && a_box_holds(*collider, b, point, point);
}

// One side of a level-versus-level pair.
struct LevelSide {
    const ActiveLevelColliderInfo* record = nullptr;  // null for a chart's world
    std::array<double, 3> origin{};
    std::optional<SectionReader> blocks;
    // The interior test of this side is skipped: a sub-level or contraption of one block.
    bool single_block = false;
};

// Whether the contact face at `point` (the side's cuboid frame) is covered by a solid neighbour of
// that side's level other than its block `block`.
bool covered_by_neighbour(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                          const BlockCuboid& cuboid, const Vec3& point, const Vec3& normal, double pull, double push) {
    return inside_voxel_collider(*level.blocks, voxels, block,
                                 probe_point(point, normal, cuboid.centre, level.origin, pull, push));
}

// What the test above answers for every point whose probe lies between `low` and `high` (a level's
// block coordinates, per axis): no such probe is covered, every one is, or it depends on the point.
enum class Cover { None, All, Some };

// Floor and the comparisons are monotone, so when both corners of the probes' box fall in one
// block, every probe does: the block is then looked up once for all of them.
Cover cover_between(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                    const std::array<double, 3>& low, const std::array<double, 3>& high) {
    const BlockPos b = block_holding(low);
    if (!(block_holding(high) == b)) return Cover::Some;
    if (b == block) return Cover::None;
    const dovrak::VoxelColliderData* collider = solid_collider_at(*level.blocks, voxels, b);
    if (collider == nullptr) return Cover::None;
    return a_box_holds(*collider, b, low, high) ? Cover::All : Cover::Some;
}

// The answer of the covered-face test for the cuboid-side points of a manifold's contacts (the
// first points, or the second with `second`), found from the box around their probes.
Cover contacts_cover(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                     const BlockCuboid& cuboid, const ContactManifold& manifold, bool second, const Vec3& normal,
                     double pull, double push) {
    if (manifold.points.empty()) return Cover::None;
    std::array<double, 3> low{};
    std::array<double, 3> high{};
    bool first = true;
    for (const TrackedContact& contact : manifold.points) {
        const std::array<double, 3> q =
            probe_point(second ? contact.point2 : contact.point1, normal, cuboid.centre, level.origin, pull, push);
        for (std::size_t a = 0; a < 3; ++a) {
            // A NaN probe is left to the test point by point.
            if (std::isnan(q[a])) return Cover::Some;
            low[a] = first ? q[a] : std::min(low[a], q[a]);
            high[a] = first ? q[a] : std::max(high[a], q[a]);
        }
        first = false;
    }
    return cover_between(level, voxels, block, low, high);
}

// Whether every contact the cuboid manifold can put on the block cuboid `shape` (centred as
// `cuboid`) along the contact normal `n` (the cuboid's side of the manifold, its frame) would be
// found covered by a neighbour with the factors `pull` and `push`, so that none would remain. The
// clipping puts the cuboid's points on its support face along `n`; each coordinate of a tested
// point grows with the same coordinate of the contact point, so the points tested for the whole
// face, widened by the clipping's rounding, lie between those of its lowest and highest corner:
// when both fall in one box of one solid neighbour, so do all of them. The rounding stays within
// the slack while the other cuboid is not much larger than a block.
bool face_covered_by_neighbour(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                               const BlockCuboid& cuboid, const fendry3d::Cuboid& shape, const Vec3& n, double pull,
                               double push) {
    // Room for the rounding of clipped points, metres.
    constexpr float SLACK = 1.0e-4f;
    const fendry3d::PolygonalFeature face = shape.support_face(n);
    Vec3 lowest = face.vertices[0];
    Vec3 highest = face.vertices[0];
    for (const Vec3& corner : face.vertices) {
        lowest = lowest.inf(corner);
        highest = highest.sup(corner);
    }
    const std::array<double, 3> low =
        probe_point(lowest - Vec3::repeat(SLACK), n, cuboid.centre, level.origin, pull, push);
    const std::array<double, 3> high =
        probe_point(highest + Vec3::repeat(SLACK), n, cuboid.centre, level.origin, pull, push);
    return cover_between(level, voxels, block, low, high) == Cover::All;
}

// Drops the contacts of a block cuboid's manifold (its side: the first points, or the second with
// `second`) whose face a solid neighbour of the level covers.
void drop_covered_contacts(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                           const BlockCuboid& cuboid, bool second, ContactManifold& manifold) {
    const Vec3& normal = second ? manifold.local_normal2 : manifold.local_normal1;
    const Cover cover =
        contacts_cover(level, voxels, block, cuboid, manifold, second, normal, OTHER_POINT_PULL, OTHER_NORMAL_PUSH);
    if (cover == Cover::All) {
        manifold.points.clear();
    } else if (cover == Cover::Some) {
        std::erase_if(manifold.points, [&](const TrackedContact& contact) {
            return covered_by_neighbour(level, voxels, block, cuboid, second ? contact.point2 : contact.point1,
                                        normal, OTHER_POINT_PULL, OTHER_NORMAL_PUSH);
        });
    }
}

// Refreshes the manifold of the block cuboid `shape` (centred as `cuboid`) and the box `box`, `pos12`
// being the pose of the pair's second shape in its first's (the box first with `second`), as the
// default dispatcher does. When every contact would lie on a block face that a neighbour covers (and
// be dropped by the test above), the clipping is skipped and the manifold left as it would be then:
// no points and the new normals. `near_block_size` says the box is small enough for that test.
void box_block_manifold(LevelSide& level, const VoxelColliderMap& voxels, const BlockPos& block,
                        const BlockCuboid& cuboid, const fendry3d::Cuboid& shape, const fendry3d::Cuboid& box,
                        const Pose& pos12, bool second, bool near_block_size, float prediction,
                        ContactManifold& manifold) {
    if (!manifold.points.empty() && fendry3d::cuboid_cuboid_fast_path(pos12, manifold)) return;
    const fendry3d::Cuboid& cube1 = second ? box : shape;
    const fendry3d::Cuboid& cube2 = second ? shape : box;
    const std::optional<Vec3> n = fendry3d::cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction);
    if (!n.has_value()) {
        manifold.points.clear();
        return;
    }
    const Vec3 n2 = fendry3d::cuboid_cuboid_normal2(pos12, *n);
    if (near_block_size && face_covered_by_neighbour(level, voxels, block, cuboid, shape, second ? n2 : *n,
                                                     OTHER_POINT_PULL, OTHER_NORMAL_PUSH)) {
        manifold.points.clear();
        manifold.local_normal1 = *n;
        manifold.local_normal2 = n2;
        return;
    }
    fendry3d::install_cuboid_cuboid_contacts(fendry3d::cuboid_cuboid_clip(pos12, cube1, cube2, *n), manifold);
}

// Drops the contacts of a level-versus-level manifold whose face a solid neighbour covers, in the
// world level (`w`, its block `w_pos`) or in the other (`o`). The test runs point by point only
// where the box around the points' probes does not answer for all of them.
void drop_level_contacts(LevelSide& w, LevelSide& o, const VoxelColliderMap& voxels, const BlockPos& w_pos,
                         const BlockCuboid& w_cuboid, const BlockPos& o_pos, const BlockCuboid& o_cuboid,
                         ContactManifold& manifold) {
    const Cover w_cover = w.single_block ? Cover::None
                                         : contacts_cover(w, voxels, w_pos, w_cuboid, manifold, false,
                                                          manifold.local_normal1, WORLD_POINT_PULL, WORLD_NORMAL_PUSH);
    const Cover o_cover = o.single_block || w_cover == Cover::All
                              ? Cover::None
                              : contacts_cover(o, voxels, o_pos, o_cuboid, manifold, true, manifold.local_normal2,
                                               OTHER_POINT_PULL, OTHER_NORMAL_PUSH);
    if (w_cover == Cover::All || o_cover == Cover::All) {
        manifold.points.clear();
    } else if (w_cover == Cover::Some || o_cover == Cover::Some) {
        std::erase_if(manifold.points, [&](const TrackedContact& contact) {
            if (w_cover == Cover::Some && covered_by_neighbour(w, voxels, w_pos, w_cuboid, contact.point1,
                                                               manifold.local_normal1, WORLD_POINT_PULL,
                                                               WORLD_NORMAL_PUSH)) {
                return true;
            }
            return o_cover == Cover::Some && covered_by_neighbour(o, voxels, o_pos, o_cuboid, contact.point2,
                                                                  manifold.local_normal2, OTHER_POINT_PULL,
                                                                  OTHER_NORMAL_PUSH);
        });
    }
}

// One block pair of two levels that meets the block tests, and the first of its manifold slots.
struct LevelBlockPair {
    BlockPos w_pos;
    BlockPos o_pos;
    std::uint64_t w_block_id = 0;
    std::uint64_t o_block_id = 0;
    const dovrak::VoxelColliderData* w_collider = nullptr;
    const dovrak::VoxelColliderData* o_collider = nullptr;
    std::size_t first_slot = 0;
};

// What every block pair of one level-versus-level call shares.
struct LevelPairContext {
    // The other level's pose in the world level's frame. Every block pair shares its rotation: the
    // separating-axis tests take its matrix and edge-pair directions made once.
    Pose pose;
    fendry3d::CuboidPairRotation rotation;
    float prediction = 0.0f;
    const VoxelColliderMap& voxels;
    bool flipped = false;
    // Either level is a moving contraption.
    bool moving = false;
    // The id of slot 0; slot k is filed under the id k later.
    std::uint64_t first_id = 0;
    CorvelManifoldInfoMap& records;
};

// Block pairs handed to one task of the pool when a level pair is shared out.
constexpr std::size_t LEVEL_PAIR_RUN = 32;

// Fills the slots of block pairs `from` … `to` − 1 of `meeting`: for each pair of their boxes a
// fresh cuboid manifold without the contacts on faces that a neighbour of either level covers,
// filed under its slot's id, its points moved into the levels' frames (and swapped when flipped).
void fill_level_pairs(const LevelPairContext& context, LevelSide& w, LevelSide& o,
                      const std::vector<LevelBlockPair>& meeting, std::size_t from, std::size_t to,
                      std::vector<ContactManifold>& manifolds) {
    const Pose& pose = context.pose;
    const fendry3d::CuboidPairRotation& rotation = context.rotation;
    const fendry3d::Mat3& turn = rotation.matrix;
    const float prediction = context.prediction;
    const VoxelColliderMap& voxels = context.voxels;
    // The half extents, in the world level's frame, of the box around a cuboid of the other level.
    const auto o_box_extent = [&](const Vec3& h) {
        return turn.c0.abs() * h.x + turn.c1.abs() * h.y + turn.c2.abs() * h.z;
    };
    // One shape per level serves all its block boxes: making a shape takes a new identity number
    // from a counter that every thread shares.
    fendry3d::Cuboid w_shape(Vec3::zeros());
    fendry3d::Cuboid o_shape(Vec3::zeros());
    // The pair search yields the blocks of the other level one after another, each with the world
    // blocks near it: a one-box block's cuboid and its place in the world level's frame are kept for
    // the pairs that follow.
    struct OtherCuboid {
        BlockPos pos;
        const Aabb* box = nullptr;
        BlockCuboid cuboid;
        Vec3 centre_in_world;
        Aabb bounds;
    };
    OtherCuboid last;
    const auto other_cuboid = [&](const BlockPos& pos, const Aabb& box) -> const OtherCuboid& {
        if (last.box == &box && last.pos == pos) return last;
        last.pos = pos;
        last.box = &box;
        last.cuboid = block_cuboid(box, pos, o.origin);
        last.centre_in_world = pose.transform_point(last.cuboid.centre);
        last.bounds = Aabb::from_half_extents(last.centre_in_world, o_box_extent(last.cuboid.half_extents));
        return last;
    };
    for (std::size_t i = from; i < to; ++i) {
        const LevelBlockPair& pair = meeting[i];
        std::size_t k = pair.first_slot;
        const bool flag = pair.w_collider->has_block_params() || pair.o_collider->has_block_params();
        for (const Aabb& w_box : pair.w_collider->boxes) {
            const BlockCuboid w_cuboid = block_cuboid(w_box, pair.w_pos, w.origin);
            w_shape.half_extents = w_cuboid.half_extents;
            for (const Aabb& o_box : pair.o_collider->boxes) {
                ContactManifold& manifold = manifolds[k];
                // Built afresh every step: no contact carries over from the last one.
                manifold.points.clear();
                const OtherCuboid& placed = other_cuboid(pair.o_pos, o_box);
                const BlockCuboid& o_cuboid = placed.cuboid;
                o_shape.half_extents = o_cuboid.half_extents;
                const Pose relative{pose.rotation, placed.centre_in_world - w_cuboid.centre};
                const Aabb& o_bounds = placed.bounds;
                if (!apart(o_bounds, w_cuboid, prediction)) {
                    const std::optional<Vec3> normal =
                        fendry3d::cuboid_cuboid_contact_normal(rotation, relative, w_shape, o_shape, prediction);
                    if (!normal.has_value()) {
                        // Apart by more than the prediction: no contacts, the normals stay.
                    } else if (!w.single_block && face_covered_by_neighbour(w, voxels, pair.w_pos, w_cuboid, w_shape,
                                                                            *normal, WORLD_POINT_PULL,
                                                                            WORLD_NORMAL_PUSH)) {
                        // Every contact would lie on a face of the world level's block that a
                        // neighbour covers and be dropped below: the clipping is not needed.
                        manifold.local_normal1 = *normal;
                        manifold.local_normal2 = fendry3d::cuboid_cuboid_normal2(relative, *normal);
                    } else {
                        fendry3d::install_cuboid_cuboid_contacts(
                            fendry3d::cuboid_cuboid_clip(relative, w_shape, o_shape, *normal), manifold);
                    }
                }
                drop_level_contacts(w, o, voxels, pair.w_pos, w_cuboid, pair.o_pos, o_cuboid, manifold);

                const std::uint64_t id = (context.first_id + k) & CorvelManifoldInfoMap::ID_MASK;
                CorvelManifoldInfo info{pair.w_block_id, pair.o_block_id, pair.w_pos, pair.o_pos};
                if (context.flipped) info = {pair.o_block_id, pair.w_block_id, pair.o_pos, pair.w_pos};
                context.records.insert(id, info);
                std::uint32_t user = manifold_user_word(id, flag);
                if (context.moving) user |= BLOCK_PARAMS_FLAG;
                manifold.data.user_data = user;
                for (TrackedContact& contact : manifold.points) {
                    contact.point1 += w_cuboid.centre;
                    contact.point2 += o_cuboid.centre;
                    if (context.flipped) std::swap(contact.point1, contact.point2);
                }
                if (context.flipped) std::swap(manifold.local_normal1, manifold.local_normal2);
                ++k;
            }
        }
    }
}

}  // namespace

// ---- Blocks ----

BlockCuboid block_cuboid(const Aabb& box, const BlockPos& block, const std::array<double, 3>& origin) {
    const std::array<std::int32_t, 3> b{block.x, block.y, block.z};
    BlockCuboid cuboid;
    for (int axis = 0; axis < 3; ++axis) {
        const auto a = static_cast<std::size_t>(axis);
        const double mid = (static_cast<double>(box.mins[axis]) + static_cast<double>(box.maxs[axis])) / 2.0;
        cuboid.centre[axis] = to_f32(mid + static_cast<double>(b[a]) - origin[a]);
        cuboid.half_extents[axis] = (box.maxs[axis] - box.mins[axis]) / 2.0f;
    }
    return cuboid;
}

bool states_pair(dovrak::VoxelPhysicsState a, dovrak::VoxelPhysicsState b) {
    const std::uint8_t x = dovrak::code(a);
    const std::uint8_t y = dovrak::code(b);
    if (x == 4 || y == 4) return false;
    if (x == 1 && (y == 1 || y == 2)) return false;
    if (y == 1 && x == 2) return false;
    return true;
}

bool is_inside_voxel_collider(const ChunkAccess& blocks, const VoxelColliderMap& voxels, const BlockPos& skip,
                              const std::array<double, 3>& point) {
    SectionReader reader(blocks);
    return inside_voxel_collider(reader, voxels, skip, point);
}

Aabb adjust_aabb_for_body_blocks(const Aabb& box, const ActiveLevelColliderInfo* record,
                                 const std::array<double, 3>& origin, float margin) {
    if (record == nullptr || !record->min.has_value() || !record->max.has_value()) return box;
    const BlockPos& lo = *record->min;
    const BlockPos& hi = *record->max;
    const Vec3 mins{to_f32(lo.x - origin[0]) - margin, to_f32(lo.y - origin[1]) - margin,
                    to_f32(lo.z - origin[2]) - margin};
    const Vec3 maxs{to_f32(hi.x + 1.0 - origin[0]) + margin, to_f32(hi.y + 1.0 - origin[1]) + margin,
                    to_f32(hi.z + 1.0 - origin[2]) + margin};
    return box.intersection(Aabb(mins, maxs)).value_or(box);
}

BlockRange scan_range(const Aabb& box, const std::array<double, 3>& origin, float prediction,
                      const std::optional<BlockRange>& bounds) {
    const auto p = static_cast<double>(prediction);
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};
    for (int axis = 0; axis < 3; ++axis) {
        const auto a = static_cast<std::size_t>(axis);
        lo[a] = saturate_to_i32(std::floor(static_cast<double>(box.mins[axis]) + origin[a] - p));
        hi[a] = saturate_to_i32(std::floor(static_cast<double>(box.maxs[axis]) + origin[a] + p));
    }
    BlockRange range{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
    if (!bounds.has_value()) return range;
    const BlockRange& b = *bounds;
    const bool meets = range.lo.x <= b.hi.x && range.hi.x >= b.lo.x && range.lo.y <= b.hi.y &&
                       range.hi.y >= b.lo.y && range.lo.z <= b.hi.z && range.hi.z >= b.lo.z;
    // A box beside the bounds keeps its own range.
    if (!meets) return range;
    return {{std::max(range.lo.x, b.lo.x), std::max(range.lo.y, b.lo.y), std::max(range.lo.z, b.lo.z)},
            {std::min(range.hi.x, b.hi.x), std::min(range.hi.y, b.hi.y), std::min(range.hi.z, b.hi.z)}};
}

// ---- The dispatcher ----

CorvelDispatcher::CorvelDispatcher(std::shared_ptr<SideState> side_state,
                                   std::shared_ptr<CorvelManifoldInfoMap> manifold_records,
                                   std::shared_ptr<const StepStates> step_states)
    : side_state_(std::move(side_state)),
      manifold_records_(std::move(manifold_records)),
      step_states_(std::move(step_states)) {
    if (side_state_ == nullptr || manifold_records_ == nullptr || step_states_ == nullptr) {
        fendry3d::panic("a level dispatcher needs a side state, manifold records and step states");
    }
}

fendry3d::QueryResult<bool> CorvelDispatcher::intersection_test(const Pose&, const Shape& shape1,
                                                                const Shape& shape2) const {
    log_query("intersect", shape1, shape2);
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<float> CorvelDispatcher::distance(const Pose&, const Shape& shape1, const Shape& shape2) const {
    log_query("distance", shape1, shape2);
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<std::optional<fendry3d::Contact>> CorvelDispatcher::contact(const Pose&, const Shape& shape1,
                                                                                  const Shape& shape2,
                                                                                  float) const {
    log_query("contact", shape1, shape2);
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<fendry3d::ClosestPoints> CorvelDispatcher::closest_points(const Pose&, const Shape& shape1,
                                                                                const Shape& shape2,
                                                                                float) const {
    log_query("closest points", shape1, shape2);
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> CorvelDispatcher::cast_shapes(
    const Pose&, const Vec3&, const Shape&, const Shape&, const fendry3d::CastOptions&) const {
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<std::optional<fendry3d::ShapeCastHit>> CorvelDispatcher::cast_shapes_nonlinear(
    const fendry3d::NonlinearRigidMotion&, const Shape&, const fendry3d::NonlinearRigidMotion&, const Shape&, float,
    float, bool) const {
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<void> CorvelDispatcher::contact_manifold_convex_convex(
    const Pose&, const Shape& shape1, const Shape& shape2, const fendry3d::NormalConstraints*,
    const fendry3d::NormalConstraints*, float, ContactManifold&) const {
    log_query("manifolds convex convex", shape1, shape2);
    return fendry3d::Unsupported{};
}

fendry3d::QueryResult<void> CorvelDispatcher::contact_manifolds(
    const Pose& pos12, const Shape& shape1, const Shape& shape2, float prediction, Manifolds& manifolds,
    std::unique_ptr<fendry3d::ContactManifoldsWorkspace>& workspace) const {
    const LevelCollider* level1 = level_of(shape1);
    const LevelCollider* level2 = level_of(shape2);
    if (level1 == nullptr && level2 == nullptr) {
        return DEFAULT_DISPATCHER.contact_manifolds(pos12, shape1, shape2, prediction, manifolds, workspace);
    }
    const PhysicsState* state = step_states_->state();
    const CorvelSceneData* side = step_states_->side();
    if (state != nullptr && side != nullptr) {
        route(*state, *side, pos12, level1, level2, shape1, shape2, prediction, manifolds);
        return {};
    }
    // Outside a step: the dispatcher takes the states itself, in the library's lock order.
    const PhysicsStateLock::ReadGuard state_hold = physics_state().read();
    const auto side_hold = side_state_->read();
    route(*state_hold, *side_hold, pos12, level1, level2, shape1, shape2, prediction, manifolds);
    return {};
}

void CorvelDispatcher::route(const PhysicsState& state, const CorvelSceneData& side, const Pose& pos12,
                             const LevelCollider* level1, const LevelCollider* level2, const Shape& shape1,
                             const Shape& shape2, float prediction, Manifolds& manifolds) const {
    if (level2 == nullptr) {
        static_world_vs_collider(state, side, pos12, *level1, shape2, prediction, manifolds, false);
        return;
    }
    if (level1 == nullptr) {
        static_world_vs_collider(state, side, pos12.inverse(), *level2, shape1, prediction, manifolds, true);
        return;
    }
    if (level1->is_world && level2->is_world) return;
    if (level1->is_world) {
        world_vs_world(state, side, pos12, *level1, *level2, prediction, manifolds, false);
        return;
    }
    if (level2->is_world) {
        world_vs_world(state, side, pos12.inverse(), *level2, *level1, prediction, manifolds, true);
        return;
    }

    // Two sub-levels or contraptions.
    if (level1->chart_id != level2->chart_id || !level1->sub_level_id.has_value() ||
        !level2->sub_level_id.has_value()) {
        manifolds.clear();
        return;
    }
    const std::int64_t key1 = level_key(*level1);
    const std::int64_t key2 = level_key(*level2);
    if (side.excluded_pairs.contains({std::min(key1, key2), std::max(key1, key2)})) {
        manifolds.clear();
        return;
    }
    const auto found1 = side.level_records.find(key1);
    const auto found2 = side.level_records.find(key2);
    if (found1 == side.level_records.end() || found2 == side.level_records.end()) {
        manifolds.clear();
        return;
    }
    const ActiveLevelColliderInfo& record1 = found1->second;
    const ActiveLevelColliderInfo& record2 = found2->second;
    // An image collider carries the chart of the portal's other side, so its frame is not compared.
    const bool own_charts = level1->chart_id == record1.chart && level2->chart_id == record2.chart;
    if (own_charts && record1.parent_frame != 0 && record2.parent_frame != 0 &&
        record1.parent_frame != record2.parent_frame) {
        manifolds.clear();
        return;
    }
    if (!record1.min.has_value() || !record1.max.has_value() || !record2.min.has_value() ||
        !record2.max.has_value()) {
        manifolds.clear();
        return;
    }
    // The larger level plays world; on a tie the pair's first collider does.
    if (!first_plays_world(record1, record2)) {
        world_vs_world(state, side, pos12.inverse(), *level2, *level1, prediction, manifolds, true);
    } else {
        world_vs_world(state, side, pos12, *level1, *level2, prediction, manifolds, false);
    }
}

void CorvelDispatcher::static_world_vs_collider(const PhysicsState& state, const CorvelSceneData& side,
                                                const Pose& pose, const LevelCollider& level, const Shape& other,
                                                float prediction, Manifolds& manifolds, bool flipped) const {
    const ActiveLevelColliderInfo* record = level.is_world ? nullptr : &record_of(side, level);
    const std::array<double, 3> origin = record != nullptr ? origin_of(*record) : std::array<double, 3>{};

    const Aabb other_box = other.compute_aabb(pose);
    Aabb query = other_box.loosened(prediction + LEVEL_QUERY_MARGIN);
    const bool rim = nuv_ext::is_portal_rim_shape(other);
    // The world's blocks end where its box does.
    std::optional<BlockRange> bounds;
    if (record == nullptr) bounds = WORLD_BLOCKS;
    if (record != nullptr) {
        if (rim) {
            query = adjust_aabb_for_body_blocks(query, record, origin, prediction);
        } else {
            if (!record->min.has_value() || !record->max.has_value()) fendry3d::panic(LEVEL_RECORD_INCOMPLETE);
            bounds = BlockRange{*record->min, *record->max};
        }
    }
    const BlockRange range = scan_range(query, origin, prediction, bounds);
    if (range.empty()) {
        manifolds.clear();
        return;
    }
    const std::optional<BlockSource> blocks =
        block_source(side, record, record != nullptr ? record->chart : level.chart_id);
    if (!blocks.has_value()) {
        manifolds.clear();
        return;
    }

    const VoxelColliderMap& voxels = state.voxel_colliders;
    const bool moving = record != nullptr && record->velocity.has_value();
    // Contacts are tested against the level's other blocks: a contact on a block face that a solid
    // neighbour covers lies inside the level, not on its surface. Kept, it would catch a box sliding
    // across a block border on the side face of the block ahead, and a rim bar on the faces between
    // the blocks it lies in.
    LevelSide level_side{record, origin, SectionReader(*blocks->access), false};
    // Boxes are built here the way the default dispatcher builds them, so that a block face that a
    // neighbour covers can skip the clipping; another shape goes to the default dispatcher.
    const fendry3d::Cuboid* other_cuboid = other.as_cuboid();
    // The clipping's rounding stays within the covered-face test's slack for shapes up to this size.
    const bool near_block_size = other_cuboid != nullptr && other_cuboid->half_extents.x <= NEAR_BLOCK_HALF_EXTENT &&
                                 other_cuboid->half_extents.y <= NEAR_BLOCK_HALF_EXTENT &&
                                 other_cuboid->half_extents.z <= NEAR_BLOCK_HALF_EXTENT;
    // One shape serves every block box: making a shape takes a new identity number from a counter
    // that every thread shares.
    fendry3d::Cuboid shape(Vec3::zeros());
    std::size_t k = 0;
    for_each_range_block(*blocks, range, [&](const BlockPos& pos, const BlockEntry& entry) {
        const dovrak::VoxelColliderData* collider = voxel_of(voxels, entry, pos);
        if (collider == nullptr || collider->is_fluid) return;
        const bool flag = collider->has_block_params();
        for (const Aabb& box : collider->boxes) {
            if (k == manifolds.size()) manifolds.emplace_back();
            ContactManifold& manifold = manifolds[k];
            const BlockCuboid cuboid = block_cuboid(box, pos, origin);
            shape.half_extents = cuboid.half_extents;
            // The slot's cuboid-side points were left in the level's frame; the manifold update
            // works in the cuboid's frame.
            shift_points(manifold, flipped, -cuboid.centre);
            const Pose relative{pose.rotation, pose.translation - cuboid.centre};
            if (apart(other_box, cuboid, prediction)) {
                manifold.points.clear();
            } else if (other_cuboid != nullptr) {
                box_block_manifold(level_side, voxels, pos, cuboid, shape, *other_cuboid,
                                   flipped ? relative.inverse() : relative, flipped, near_block_size, prediction,
                                   manifold);
            } else {
                const fendry3d::QueryResult<void> done =
                    flipped ? DEFAULT_DISPATCHER.contact_manifold_convex_convex(relative.inverse(), other, shape,
                                                                                nullptr, nullptr, prediction, manifold)
                            : DEFAULT_DISPATCHER.contact_manifold_convex_convex(relative, shape, other, nullptr,
                                                                                nullptr, prediction, manifold);
                if (!done.is_ok()) manifold_failed();
            }
            drop_covered_contacts(level_side, voxels, pos, cuboid, flipped, manifold);
            std::uint32_t user = flag ? BLOCK_PARAMS_FLAG : 0u;
            if (!manifold.points.empty()) {
                const std::uint64_t id = manifold_records_->take_id();
                CorvelManifoldInfo info;
                (flipped ? info.block_id2 : info.block_id1) = entry.block_id;
                (flipped ? info.block_pos2 : info.block_pos1) = pos;
                manifold_records_->insert(id, info);
                user = manifold_user_word(id, flag);
            }
            if (moving) user |= BLOCK_PARAMS_FLAG;
            manifold.data.user_data = user;
            shift_points(manifold, flipped, cuboid.centre);
            ++k;
        }
    });
    manifolds.resize(k);
}

void CorvelDispatcher::world_vs_world(const PhysicsState& state, const CorvelSceneData& side, const Pose& pose,
                                      const LevelCollider& world, const LevelCollider& other, float prediction,
                                      Manifolds& manifolds, bool flipped) const {
    LevelSide w;
    if (!world.is_world) {
        w.record = &record_of(side, world);
        w.origin = origin_of(*w.record);
    }
    if (!other.sub_level_id.has_value()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    LevelSide o;
    o.record = &record_of(side, other);
    o.origin = origin_of(*o.record);

    if (world.chart_id != other.chart_id) {
        manifolds.clear();
        return;
    }
    const std::optional<BlockSource> w_source =
        block_source(side, w.record, w.record != nullptr ? w.record->chart : world.chart_id);
    const std::optional<BlockSource> o_source = block_source(side, o.record, o.record->chart);
    if (!w_source.has_value() || !o_source.has_value()) {
        manifolds.clear();
        return;
    }
    w.blocks.emplace(*w_source->access);
    o.blocks.emplace(*o_source->access);
    const auto has_bounds = [](const ActiveLevelColliderInfo& record) {
        return record.min.has_value() && record.max.has_value();
    };
    if ((w.record != nullptr && !has_bounds(*w.record)) || !has_bounds(*o.record)) {
        fendry3d::panic(LEVEL_RECORD_INCOMPLETE);
    }
    w.single_block = w.record != nullptr && is_single_block(*w.record);
    o.single_block = is_single_block(*o.record);

    const std::vector<BlockPair> pairs = find_collision_pairs(*o.record, w.record, pose, prediction,
                                                              PAIR_SEARCH_PARALLEL_THRESHOLD, false, side,
                                                              world.chart_id);
    const VoxelColliderMap& voxels = state.voxel_colliders;

    // The block pairs that meet the block tests, each with the first of its slots: one slot per
    // pair of their boxes, in the order of the pairs.
    std::vector<LevelBlockPair> meeting;
    std::size_t k = 0;
    for (const auto& [w_pos, o_pos] : pairs) {
        const BlockEntry* w_entry = w.blocks->block_at(w_pos);
        if (w_entry == nullptr || w_entry->block_id == 0) continue;
        const dovrak::VoxelColliderData* w_collider = voxel_of(voxels, *w_entry, w_pos);
        if (w_collider == nullptr || w_collider->boxes.empty()) continue;
        const BlockEntry* o_entry = o.blocks->block_at(o_pos);
        if (o_entry == nullptr || o_entry->block_id == 0) continue;
        if (!states_pair(w_entry->state, o_entry->state)) continue;
        const dovrak::VoxelColliderData* o_collider = voxel_of(voxels, *o_entry, o_pos);
        if (o_collider == nullptr || o_collider->boxes.empty()) continue;
        meeting.push_back({w_pos, o_pos, w_entry->block_id, o_entry->block_id, w_collider, o_collider, k});
        k += w_collider->boxes.size() * o_collider->boxes.size();
    }
    manifolds.resize(k);

    LevelPairContext context{pose, fendry3d::CuboidPairRotation(pose.rotation), prediction, voxels, flipped,
                             (w.record != nullptr && w.record->velocity.has_value()) ||
                                 o.record->velocity.has_value(),
                             // Every slot is filed under an id, taken in one go, in slot order.
                             manifold_records_->take_ids(k), *manifold_records_};
    if (meeting.size() < PAIR_SEARCH_PARALLEL_THRESHOLD) {
        fill_level_pairs(context, w, o, meeting, 0, meeting.size(), manifolds);
        return;
    }
    // Many pairs (a large level resting on another) are shared out over the pool in runs; each slot
    // is computed as on one thread, so the result is the same.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, meeting.size(), LEVEL_PAIR_RUN),
                      [&](const tbb::blocked_range<std::size_t>& run) {
                          LevelSide run_w = w;
                          LevelSide run_o = o;
                          fill_level_pairs(context, run_w, run_o, meeting, run.begin(), run.end(), manifolds);
                      });
}

bool first_plays_world(const ActiveLevelColliderInfo& first, const ActiveLevelColliderInfo& second) {
    return block_volume(first) >= block_volume(second);
}

const CorvelDispatcher* find_level_dispatcher(const brandor::PersistentQueryDispatcher& dispatcher) {
    if (const auto* level = dynamic_cast<const CorvelDispatcher*>(&dispatcher)) return level;
    if (const auto* chain = dynamic_cast<const brandor::QueryDispatcherChain*>(&dispatcher)) {
        return find_level_dispatcher(chain->first());
    }
    return nullptr;
}

void check_level_dispatch_before_step(const brandor::World& simulation, const CorvelSceneData& side) {
    for (const auto& [handle, collider] : simulation.colliders.iter()) {
        // Colliders disabled by their parent body may be enabled again by the step itself.
        if (collider.enabled_state == brandor::ColliderEnabled::Disabled) continue;
        const Shape& shape = *collider.shape;
        const LevelCollider* level = level_of(shape);
        if (level == nullptr) {
            if (shape.as_cuboid() == nullptr) manifold_failed();
            continue;
        }
        if (level->is_world) continue;
        if (!level->local_bounds.has_value()) fendry3d::panic(LEVEL_BOUNDS_NOT_SET);
        const ActiveLevelColliderInfo& record = record_of(side, *level);
        if (!record.origin.has_value() || !record.min.has_value() || !record.max.has_value()) {
            fendry3d::panic(LEVEL_RECORD_INCOMPLETE);
        }
        if (!record.octree.has_value()) fendry3d::panic(NO_OCTREE);
    }
}

}  // namespace vlx_brandor
