#include "brandor/src/sub_level.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace vlx_brandor {

using dovrak::BlockPos;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

namespace {

constexpr std::size_t POSE_LENGTH = 7;
constexpr std::int32_t SECTION_SIZE = 16;

constexpr const char* NO_OWN_SECTIONS = "Level record keeps no sections of its own";
constexpr const char* NO_LOWER_BOUND = "Level record has no block bounds";
constexpr const char* NO_VOXEL_COLLIDER = "No voxel collider for block id";

// Sub-level material: friction coefficient and restitution.
constexpr float SUB_LEVEL_FRICTION = 0.525f;
constexpr float SUB_LEVEL_RESTITUTION = 0.0f;
// Sleep thresholds of a sub-level's body, m/s and rad/s: lower than a box's, so that a slowly
// drifting structure is not put to sleep mid-motion.
constexpr float SUB_LEVEL_SLEEP_THRESHOLD = 0.15f;

// a − b and a + b in 32-bit two's complement, as the octree reads coordinates: only their low bits
// matter, so a wrap changes nothing it sees.
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The block coordinate of local coordinate `local` (0 .. 15) of section `section`.
std::int32_t block_coord(std::int32_t section, std::int32_t local) {
    return wrapping_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(section) << 4), local);
}

// The voxel collider of a block entry with a non-zero id. An id past the table fails; an unset entry
// gives null.
const VoxelColliderData* collider_of(const VoxelColliderMap& voxels, const BlockEntry& entry, const BlockPos& pos) {
    return voxels.get(static_cast<std::size_t>(entry.block_id) - 1, pos);
}

// Calls `visit(local, entry)` for the blocks of a section, local x outermost, then y, then z.
template <class Visit>
void for_each_block(const ChunkSection& section, Visit&& visit) {
    for (std::int32_t x = 0; x < SECTION_SIZE; ++x) {
        for (std::int32_t y = 0; y < SECTION_SIZE; ++y) {
            for (std::int32_t z = 0; z < SECTION_SIZE; ++z) visit(BlockPos{x, y, z}, section.get(x, y, z));
        }
    }
}

// The coordinates in lo … hi whose low `bits` bits equal `low`, ascending.
std::vector<std::int32_t> coordinates_with_low_bits(std::int64_t lo, std::int64_t hi, std::uint64_t low, int bits) {
    const std::int64_t period = std::int64_t{1} << bits;
    const std::int64_t offset = ((static_cast<std::int64_t>(low) - lo) % period + period) % period;
    std::vector<std::int32_t> out;
    for (std::int64_t v = lo + offset; v <= hi; v += period) out.push_back(static_cast<std::int32_t>(v));
    return out;
}

// Calls `visit(sx, sy, sz, section)` for every section of `sections` whose coordinates lie in
// lo … hi (inclusive, section coordinates), sx outermost, then sy, then sz, each ascending.
//
// A range wider than what is loaded is not walked cell by cell, which could take practically
// forever for bounds far apart: the loaded sections are walked instead and sorted into the same
// order. A section key keeps only the low 22, 20 and 22 bits of x, y and z, so a loaded section
// answers for every coordinate of the range with those low bits, exactly as a look-up by key would.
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
        const std::vector<std::int32_t> xs = coordinates_with_low_bits(lo.x, hi.x, key >> 42 & 0x3FFFFF, 22);
        const std::vector<std::int32_t> ys = coordinates_with_low_bits(lo.y, hi.y, key & 0xFFFFF, 20);
        const std::vector<std::int32_t> zs = coordinates_with_low_bits(lo.z, hi.z, key >> 20 & 0x3FFFFF, 22);
        for (const std::int32_t x : xs) {
            for (const std::int32_t y : ys) {
                for (const std::int32_t z : zs) hits.push_back({{x, y, z}, &section});
            }
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.coords < b.coords; });
    for (const Hit& hit : hits) visit(hit.coords[0], hit.coords[1], hit.coords[2], *hit.section);
}

// The host's seven pose doubles, checked as every export checks a pose.
Pose host_pose(const std::array<double, POSE_LENGTH>& values) {
    return vlx_brandor::host_pose(values[0], values[1], values[2], values[3], values[4], values[5], values[6]);
}

// The dynamic body of a new sub-level at `pose`, damped by the chart's body damping.
brandor::RigidBody sub_level_body(const Pose& pose, float damping) {
    brandor::RigidBodyBuilder builder = brandor::RigidBodyBuilder::dynamic();
    builder.translation(pose.translation);
    builder.may_sleep = true;
    builder.enabled = true;
    builder.sweep_enabled = true;
    builder.gravity_scale = 1.0f;
    brandor::RigidBody body = builder.build();
    if (!(pose.rotation == body.position.rotation)) {
        body.position.rotation = pose.rotation;
        body.next_position.rotation = pose.rotation;
        body.changes.insert(brandor::RigidBodyChanges::POSITION);
        body.update_world_mass_properties();
    }
    body.linear_threshold = SUB_LEVEL_SLEEP_THRESHOLD;
    body.angular_threshold = SUB_LEVEL_SLEEP_THRESHOLD;
    body.changes.insert(brandor::RigidBodyChanges::SLEEP);
    body.linear_damping = damping;
    body.angular_damping = damping;
    body.gyroscopic = true;
    return body;
}


void create_sub_level(JNIEnv* env, jlong handle, jint id, jdoubleArray pose_array) {
    std::array<double, POSE_LENGTH> values{};
    read_doubles(env, pose_array, values, "pose");
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Pose pose = host_pose(values);
    const std::int64_t key = body_key(id);
    const std::uint16_t chart_id = scene->chart_id;
    brandor::RigidBody body = sub_level_body(pose, scene->body_damping);
    brandor::Collider collider = level_record_collider(key, chart_id, SUB_LEVEL_FRICTION, SUB_LEVEL_RESTITUTION);

    const SideState::WriteGuard side = scene->side_state->write();
    const SimulationWorld::WriteGuard simulation = scene->simulation->write();
    const brandor::RigidBodyHandle body_handle = simulation->bodies.insert(std::move(body));
    const brandor::ColliderHandle collider_handle =
        simulation->colliders.insert_with_parent(std::move(collider), body_handle, simulation->bodies);

    // A record already under the id is dropped; its body and collider stay in the world. It leaves
    // the sub-levels of its own chart, which need not be this one.
    if (const auto old = side->level_records.find(key); old != side->level_records.end()) {
        if (const auto set = side->sub_levels.find(old->second.chart); set != side->sub_levels.end()) {
            set->second.erase(key);
        }
    }
    side->level_records.insert_or_assign(key, ActiveLevelColliderInfo(collider_handle, chart_id));
    side->body_ids.insert_or_assign(key, body_handle);
    side->sub_levels[chart_id].insert(key);
}

void remove_sub_level(jlong handle, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::int64_t key = body_key(id);
    const SideState::WriteGuard side = scene->side_state->write();

    if (auto record = side->level_records.extract(key)) {
        if (const auto set = side->sub_levels.find(record.mapped().chart); set != side->sub_levels.end()) {
            set->second.erase(key);
        }
    }
    const auto found = side->body_ids.find(key);
    if (found == side->body_ids.end()) return;
    const brandor::RigidBodyHandle body = found->second;
    side->body_ids.erase(found);

    const SimulationWorld::WriteGuard simulation = scene->simulation->write();
    simulation->bodies.remove(body, simulation->islands, simulation->colliders, simulation->impulse_joints, true);
}

void set_local_bounds(jlong handle, jint id, const BlockPos& min, const BlockPos& max) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const PhysicsStateLock::ReadGuard state = physics_state().read();
    const SideState::WriteGuard side = scene->side_state->write();
    ActiveLevelColliderInfo* record = find_level_record(*side, body_key(id));
    if (record == nullptr) fendry3d::panic(NO_LEVEL_RECORD);
    const ChartData& chart = side->chart_data[record->chart];

    const SimulationWorld::WriteGuard simulation = scene->simulation->write();
    // With the origin known the collider box follows the new bounds; its colliders are checked
    // first, so that a failure leaves the bounds and the octree as they were.
    if (record->origin.has_value()) check_level_colliders(*simulation, *record);
    record->set_local_bounds(min, max, chart, state->voxel_colliders);
    update_collider_aabb(*simulation, *record);
}

}  // namespace

brandor::Collider level_record_collider(std::int64_t key, std::uint16_t chart_id, float friction, float restitution) {
    const std::uint32_t chart_bit = groups::chart_bit(chart_id);
    brandor::ColliderBuilder builder(fendry3d::SharedShape::make(LevelCollider::level(key, chart_id)));
    builder.density(0.0f);
    builder.friction = friction;
    builder.restitution = restitution;
    builder.active_hooks = brandor::ActiveHooks::MODIFY_SOLVER_CONTACTS;
    builder.active_events = brandor::ActiveEvents::CONTACT_FORCE_EVENTS;
    builder.collision_groups =
        brandor::CollisionGroups(chart_bit, chart_bit * groups::ROPE_BIT_SPREAD, brandor::InteractionTestMode::And);
    return builder.build();
}

// ---- Level records ----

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
    const auto position = [&](const BlockPos& local) {
        return BlockPos{block_coord(sx, local.x), block_coord(sy, local.y), block_coord(sz, local.z)};
    };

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
            const BlockPos pos{block_coord(sx, local.x), block_coord(sy, local.y), block_coord(sz, local.z)};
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

ActiveLevelColliderInfo* find_level_record(CorvelSceneData& side, std::int64_t key) {
    const auto found = side.level_records.find(key);
    return found == side.level_records.end() ? nullptr : &found->second;
}

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createSubLevel(JNIEnv* env, jclass, jlong scene, jint id,
                                                                      jdoubleArray pose) {
    run_export(env, [&] { vlx_brandor::create_sub_level(env, scene, id, pose); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeSubLevel(JNIEnv* env, jclass, jlong scene, jint id) {
    run_export(env, [&] { vlx_brandor::remove_sub_level(scene, id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setLocalBounds(JNIEnv* env, jclass, jlong scene, jint id,
                                                                      jint min_x, jint min_y, jint min_z, jint max_x,
                                                                      jint max_y, jint max_z) {
    run_export(env, [&] {
        vlx_brandor::set_local_bounds(scene, id, dovrak::BlockPos{min_x, min_y, min_z},
                                      dovrak::BlockPos{max_x, max_y, max_z});
    });
}

}  // extern "C"
