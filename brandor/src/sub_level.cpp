#include "brandor/src/sub_level.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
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

// Sleep thresholds of a sub-level's body, m/s and rad/s: lower than a box's, so that a slowly
// drifting structure is not put to sleep mid-motion.
constexpr float SUB_LEVEL_SLEEP_THRESHOLD = 0.15f;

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

    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    // A level already under the id goes first, with its body and collider. It leaves the sub-levels
    // of its own chart, which need not be this one.
    if (const auto old = side.level_records.find(key); old != side.level_records.end()) {
        leave_sub_levels(side, old->second.chart, key);
        remove_level_parts(side, simulation, key, old->second);
    }
    // So does a box under the id, with its colliders and joints: the id names the new body from now
    // on, and no call could reach the box again. (A body already removed above removes nothing.)
    if (const auto box = side.body_ids.find(key); box != side.body_ids.end()) simulation.remove_body(box->second);
    const brandor::RigidBodyHandle body_handle = simulation.insert_body(std::move(body));
    const brandor::ColliderHandle collider_handle = simulation.attach_collider(std::move(collider), body_handle);
    side.level_records.insert_or_assign(key, ActiveLevelColliderInfo(collider_handle, chart_id));
    side.body_ids.insert_or_assign(key, body_handle);
    side.sub_levels[chart_id].insert(key);
}

void remove_sub_level(jlong handle, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::int64_t key = body_key(id);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();

    if (auto record = side.level_records.extract(key)) {
        leave_sub_levels(side, record.mapped().chart, key);
        // A contraption's collider and own body go with its record: left in the world without it,
        // the collider would stop every step of the world.
        if (record.mapped().own_chunks.has_value()) remove_level_parts(side, simulation, key, record.mapped());
    }
    const auto found = side.body_ids.find(key);
    if (found == side.body_ids.end()) return;
    const brandor::RigidBodyHandle body = found->second;
    side.body_ids.erase(found);
    simulation.remove_body(body);
}

void set_local_bounds(jlong handle, jint id, const BlockPos& min, const BlockPos& max) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const StateReadSideWrite hold(*scene);
    const PhysicsState& state = hold.state();
    CorvelSceneData& side = hold.side();
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    if (record == nullptr) fendry3d::panic(NO_LEVEL_RECORD);
    const ChartData& chart = side.chart_data[record->chart];

    const SimulationWrite simulation_hold(*scene);
    brandor::World& simulation = simulation_hold.simulation();
    // With the origin known the collider box follows the new bounds; its colliders are checked
    // first, so that a failure leaves the bounds and the octree as they were.
    if (record->origin.has_value()) check_level_colliders(simulation, *record);
    record->set_local_bounds(min, max, chart, state.voxel_colliders);
    update_collider_aabb(simulation, *record);
}

}  // namespace

brandor::Collider level_record_collider(std::int64_t key, std::uint16_t chart_id, float friction, float restitution) {
    return level_collider(LevelCollider::level(key, chart_id), friction, restitution);
}

brandor::Collider level_collider(const LevelCollider& shape, float friction, float restitution) {
    const std::uint32_t chart_bit = groups::chart_bit(shape.chart_id);
    brandor::ColliderBuilder builder(fendry3d::SharedShape::make(shape));
    builder.density(0.0f);
    builder.friction = friction;
    builder.restitution = restitution;
    builder.active_hooks = brandor::ActiveHooks::MODIFY_SOLVER_CONTACTS;
    builder.active_events = brandor::ActiveEvents::CONTACT_FORCE_EVENTS;
    builder.collision_groups =
        brandor::CollisionGroups(chart_bit, chart_bit * groups::ROPE_BIT_SPREAD, brandor::InteractionTestMode::And);
    // Without its box it takes no part in the broad phase; the first box enables it.
    builder.enabled = false;
    return builder.build();
}

void remove_level_parts(CorvelSceneData& side, brandor::World& simulation, std::int64_t key,
                        const ActiveLevelColliderInfo& record) {
    std::optional<brandor::RigidBodyHandle> body = record.own_body;
    if (!record.own_chunks.has_value()) {
        if (const auto found = side.body_ids.find(key); found != side.body_ids.end()) body = found->second;
    }
    remove_level_colliders(side, simulation, record);
    if (body.has_value()) simulation.remove_body(*body);
}

void remove_level_colliders(CorvelSceneData& side, brandor::World& simulation, const ActiveLevelColliderInfo& record) {
    simulation.remove_collider(record.collider, true);
    // The images are copies of that collider: without the record that lists them no call could
    // reach them again.
    for (const brandor::ColliderHandle image : record.image_colliders) {
        side.image_anchors.erase(image);
        simulation.remove_collider(image, true);
    }
}

void leave_sub_levels(CorvelSceneData& side, std::uint16_t chart, std::int64_t key) {
    if (const auto set = side.sub_levels.find(chart); set != side.sub_levels.end()) set->second.erase(key);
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
