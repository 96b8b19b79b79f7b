#include "brandor/src/contraptions.hpp"

#include "brandor/src/chunks.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/host_ranges.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace vlx_brandor {

namespace {

constexpr std::size_t ORIGIN_LENGTH = 3;
constexpr std::size_t POSE_LENGTH = 7;
constexpr std::size_t VELOCITY_LENGTH = 6;
// The host's id for "no parent".
constexpr jint NO_PARENT = -1;


// Contraption material: friction coefficient and restitution.
constexpr float CONTRAPTION_FRICTION = 0.45f;
constexpr float CONTRAPTION_RESTITUTION = 0.0f;

// The body of a contraption without a parent: kinematic, at the identity, never moved.
brandor::RigidBody own_body() {
    // A kinematic body is not driven by gravity or contact forces, so the structure moves only
    // when its collider's pose relative to this body is rewritten.
    brandor::RigidBodyBuilder builder = brandor::RigidBodyBuilder::kinematic_position_based();
    builder.gravity_scale = 1.0f;
    builder.linear_damping = 0.0f;
    builder.angular_damping = 0.0f;
    builder.may_sleep = true;
    builder.enabled = true;
    builder.sweep_enabled = false;
    return builder.build();
}


void create_contraption(jlong handle, jint parent, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const std::int64_t key = body_key(id);
    const std::uint16_t chart_id = scene->chart_id;
    brandor::Collider collider = level_record_collider(key, chart_id, CONTRAPTION_FRICTION, CONTRAPTION_RESTITUTION);

    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    std::optional<brandor::RigidBodyHandle> made;
    brandor::RigidBodyHandle body_handle;
    if (parent != NO_PARENT) {
        const auto found = side.body_ids.find(body_key(parent));
        if (found == side.body_ids.end()) fendry3d::panic(NO_ENTRY_FOR_KEY);
        body_handle = found->second;
    }
    // A contraption already under the id goes first, with its collider and own body. So does a
    // sub-level under the id, with its collider, images and body (with that body's joints), and it
    // leaves its chart's sub-levels, whose buoyancy tick would otherwise take the contraption's record
    // for its own. Its body stays only when it is the parent that is to carry the contraption.
    if (const auto old = side.level_records.find(key); old != side.level_records.end()) {
        if (old->second.own_chunks.has_value()) {
            remove_level_parts(side, simulation, key, old->second);
        } else {
            remove_level_colliders(side, simulation, old->second);
            leave_sub_levels(side, old->second.chart, key);
            const auto body = side.body_ids.find(key);
            if (body != side.body_ids.end() && (parent == NO_PARENT || body->second != body_handle)) {
                simulation.remove_body(body->second);
                side.body_ids.erase(body);
            }
        }
    }
    if (parent == NO_PARENT) {
        body_handle = simulation.insert_body(own_body());
        made = body_handle;
    }
    const brandor::ColliderHandle collider_handle = simulation.attach_collider(std::move(collider), body_handle);

    ActiveLevelColliderInfo record(collider_handle, chart_id);
    record.own_chunks.emplace();
    record.own_body = made;
    side.level_records.insert_or_assign(key, std::move(record));
}

void add_contraption_section(JNIEnv* env, jlong handle, jint id, jint sx, jint sy, jint sz, jintArray blocks) {
    ChunkSection section = read_host_section(env, blocks);
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const SideWrite side_hold(*scene);
    CorvelSceneData& side = side_hold.side();
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    if (record == nullptr) fendry3d::panic(NO_CONTRAPTION);
    // A sub-level keeps its blocks in the chart: the section is dropped.
    if (!record->own_chunks.has_value()) return;
    record->own_chunks->insert_or_assign(dovrak::section_key(sx, sy, sz), std::move(section));
}

void set_contraption_transform(JNIEnv* env, jlong handle, jint id, jdoubleArray origin_array, jdoubleArray pose_array,
                               jdoubleArray velocity_array) {
    std::array<double, ORIGIN_LENGTH> origin{};
    std::array<double, POSE_LENGTH> values{};
    std::array<double, VELOCITY_LENGTH> velocity{};
    read_doubles(env, origin_array, origin, "origin");
    read_doubles(env, pose_array, values, "pose");
    read_doubles(env, velocity_array, velocity, "velocity");
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const fendry3d::Pose pose = host_pose(values[0], values[1], values[2], values[3], values[4], values[5], values[6]);
    for (const double c : origin) host_ranges::kept(c, host_ranges::ORIGIN);
    // The solver-contact hook turns the velocity into a moving surface: it must be in range after
    // narrowing, like every body's.
    std::array<float, VELOCITY_LENGTH> narrowed{};
    for (std::size_t i = 0; i < VELOCITY_LENGTH; ++i) {
        narrowed[i] = host_ranges::narrowed(velocity[i], i < 3 ? host_ranges::LINEAR_VELOCITY
                                                               : host_ranges::ANGULAR_VELOCITY);
    }

    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    if (record == nullptr) fendry3d::panic(NO_CONTRAPTION);
    brandor::Collider* collider = simulation.colliders.get_mut(record->collider);
    if (collider == nullptr) return;
    if (collider->parent.has_value()) {
        collider->parent->pos_wrt_parent = pose;
        collider->changes.insert(brandor::ColliderChanges::PARENT);
    }
    record->origin = origin;
    record->velocity = narrowed;
}

void remove_contraption(jlong handle, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    auto node = side.level_records.extract(body_key(id));
    if (node.empty()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    const ActiveLevelColliderInfo& record = node.mapped();
    remove_level_colliders(side, simulation, record);
    if (record.own_body.has_value()) {
        const brandor::RigidBodyHandle body = *record.own_body;
        simulation.remove_body(body);
    }
}

}  // namespace

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createKinematicContraption(JNIEnv* env, jclass, jlong scene,
                                                                                  jint parent, jint id) {
    run_export(env, [&] { vlx_brandor::create_contraption(scene, parent, id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addKinematicContraptionChunkSection(
    JNIEnv* env, jclass, jlong scene, jint id, jint sx, jint sy, jint sz, jintArray blocks) {
    run_export(env, [&] { vlx_brandor::add_contraption_section(env, scene, id, sx, sy, sz, blocks); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setKinematicContraptionTransform(
    JNIEnv* env, jclass, jlong scene, jint id, jdoubleArray origin, jdoubleArray pose, jdoubleArray velocity) {
    run_export(env, [&] { vlx_brandor::set_contraption_transform(env, scene, id, origin, pose, velocity); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeKinematicContraption(JNIEnv* env, jclass, jlong scene,
                                                                                  jint id) {
    run_export(env, [&] { vlx_brandor::remove_contraption(scene, id); });
}

}  // extern "C"
