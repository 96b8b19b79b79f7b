#include "brandor/src/boxes.hpp"

#include "brandor/src/collider.hpp"
#include "brandor/src/groups.hpp"
#include "brandor/src/host_ranges.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/panic.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx_brandor {

const brandor::RigidBody* find_body(const CorvelSceneData& side, const brandor::World& simulation, jint id) {
    const auto found = side.body_ids.find(body_key(id));
    if (found == side.body_ids.end()) return nullptr;
    return simulation.bodies.get(found->second);
}

brandor::RigidBody* find_body_mut(const CorvelSceneData& side, brandor::World& simulation, jint id) {
    const auto found = side.body_ids.find(body_key(id));
    if (found == side.body_ids.end()) return nullptr;
    return simulation.bodies.get_mut(found->second);
}

namespace {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

constexpr std::size_t POSE_LENGTH = 7;
constexpr std::size_t VECTOR_LENGTH = 3;
constexpr std::size_t INERTIA_LENGTH = 9;

// Box material: friction coefficient and restitution.
constexpr float BOX_FRICTION = 0.45f;
constexpr float BOX_RESTITUTION = 0.0f;

constexpr const char* NO_RIGID_BODY_FOR_ID = "No rigid body for id";
constexpr const char* NO_LEVEL_RECORD_FOR_ID = "No level record for id";
constexpr const char* MASS_TOO_SMALL = "mass is too small to simulate";
constexpr const char* INERTIA_TOO_SMALL = "inertia is too small to simulate";
constexpr const char* POSE_NOT_FINITE = "pose would make the body's state non-finite";
constexpr const char* VELOCITY_NOT_FINITE = "velocity would not be finite";
constexpr const char* ID_OF_A_LEVEL = "id names a sub-level or kinematic contraption";

// A host vector narrowed to f32; fails with `message` unless every component stays finite.
Vec3 host_vector(double x, double y, double z, std::string_view message) {
    const Vec3 v{to_f32(x), to_f32(y), to_f32(z)};
    if (!v.is_finite()) fendry3d::panic(message);
    return v;
}

// A host mass in kg narrowed to f32: finite and not negative.
float host_mass(double mass) {
    const float m = to_f32(mass);
    // Checked on the host's value too: a tiny negative mass narrows to -0.
    if (!std::isfinite(m) || mass < 0.0) fendry3d::panic("mass must be finite and not negative");
    return host_ranges::narrowed(mass, host_ranges::MASS);
}

bool is_finite(const fendry3d::SymMat3& m) {
    return std::isfinite(m.m11) && std::isfinite(m.m12) && std::isfinite(m.m13) && std::isfinite(m.m22) &&
           std::isfinite(m.m23) && std::isfinite(m.m33);
}

// Whether mass properties can be simulated: a mass or moment too small for single precision has
// an infinite inverse.
bool is_finite(const fendry3d::MassProperties& properties) {
    return properties.principal_frame.is_finite() && properties.local_center.is_finite() &&
           std::isfinite(properties.inverse_mass) && properties.inverse_principal_inertia.is_finite();
}

// Whether every quantity of `body` that a step reads is finite. Finite host numbers can still
// overflow on the way (an impulse over a tiny mass, a long lever, a rotation far from unit length),
// and a body with an infinity turns NaN at the next step, together with every body it touches.
bool has_finite_state(const brandor::RigidBody& body) {
    return body.position.is_finite() && body.next_position.is_finite() && body.linear_velocity.is_finite() &&
           body.angular_velocity.is_finite() && body.world_center_of_mass.is_finite() &&
           body.effective_inverse_mass.is_finite() && is_finite(body.world_inverse_inertia) &&
           is_finite(body.local_mass);
}

// The seven pose doubles of a body: translation, then rotation x, y, z, w.
std::array<double, POSE_LENGTH> pose_values(const Pose& pose) {
    return {to_f64(pose.translation.x), to_f64(pose.translation.y), to_f64(pose.translation.z),
            to_f64(pose.rotation.x),    to_f64(pose.rotation.y),    to_f64(pose.rotation.z),
            to_f64(pose.rotation.w)};
}

std::array<double, VECTOR_LENGTH> vector_values(const Vec3& v) { return {to_f64(v.x), to_f64(v.y), to_f64(v.z)}; }

// Adds the world-frame impulse `impulse` (N·s) to a dynamic body's linear velocity.
void apply_linear_impulse(brandor::RigidBody& body, const Vec3& impulse, bool wake) {
    if (impulse == Vec3::zeros() || !body.is_dynamic()) return;
    body.linear_velocity += impulse.component_mul(body.effective_inverse_mass);
    if (wake) body.activation_wake();
}

// Adds the world-frame angular impulse `impulse` (N·m·s) to a dynamic body's angular velocity.
void apply_angular_impulse(brandor::RigidBody& body, const Vec3& impulse, bool wake) {
    if (impulse == Vec3::zeros() || !body.is_dynamic()) return;
    body.angular_velocity += body.world_inverse_inertia * impulse;
    if (wake) body.activation_wake();
}

void create_box(JNIEnv* env, jlong handle, jint id, jdoubleArray pose_array, jdouble hx, jdouble hy, jdouble hz,
                jdouble mass) {
    std::array<double, POSE_LENGTH> values{};
    read_doubles(env, pose_array, values, "pose");
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Pose pose = host_pose(values[0], values[1], values[2], values[3], values[4], values[5], values[6]);
    const Vec3 half_extents{to_f32(hx), to_f32(hy), to_f32(hz)};
    // A degenerate box has no volume to spread its mass over, and no sensible contacts.
    if (!half_extents.is_finite() || !(half_extents.min_component() > 0.0f)) {
        fendry3d::panic("half extents must be finite and greater than zero");
    }
    host_ranges::narrowed(hx, hy, hz, host_ranges::HALF_EXTENT);
    const float box_mass = host_mass(mass);
    const std::uint32_t chart_bit = groups::chart_bit(scene->chart_id);

    brandor::RigidBodyBuilder body_builder = brandor::RigidBodyBuilder::dynamic();
    body_builder.translation(pose.translation);
    body_builder.may_sleep = true;
    body_builder.sweep_enabled = true;
    body_builder.gravity_scale = 1.0f;
    body_builder.linear_damping = 0.0f;
    body_builder.angular_damping = 0.0f;
    brandor::RigidBody body = body_builder.build();
    if (!(pose.rotation == Quat::identity())) {
        body.position.rotation = pose.rotation;
        body.next_position.rotation = pose.rotation;
        body.changes.insert(brandor::RigidBodyChanges::POSITION);
        body.update_world_mass_properties();
    }

    brandor::ColliderBuilder collider_builder = brandor::ColliderBuilder::cuboid(half_extents.x, half_extents.y,
                                                                                 half_extents.z);
    collider_builder.mass(box_mass);
    collider_builder.friction = BOX_FRICTION;
    collider_builder.restitution = BOX_RESTITUTION;
    collider_builder.collision_groups = brandor::CollisionGroups(chart_bit, chart_bit * groups::ROPE_BIT_SPREAD);
    brandor::Collider collider = collider_builder.build();
    if (!is_finite(collider.mass_properties())) fendry3d::panic(MASS_TOO_SMALL);
    {
        // Attaching to copies gives the body's mass properties at its rotation before anything is
        // inserted.
        brandor::RigidBody trial_body = body;
        brandor::Collider trial_collider = collider;
        brandor::attach_collider_to_body(trial_body, brandor::ColliderHandle::invalid(), trial_collider);
        if (!has_finite_state(trial_body)) fendry3d::panic(POSE_NOT_FINITE);
    }

    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    // A sub-level or contraption keeps its level record under its id: a box may not take it over.
    if (side.level_records.contains(body_key(id))) fendry3d::panic(ID_OF_A_LEVEL);
    // The box an id named before goes, with its colliders and joints: no call could reach it again.
    if (const auto old = side.body_ids.find(body_key(id)); old != side.body_ids.end()) {
        simulation.remove_body(old->second);
    }
    std::vector<brandor::Collider> colliders;
    colliders.push_back(std::move(collider));
    const brandor::RigidBodyHandle body_handle = simulation.insert_body(std::move(body), std::move(colliders));
    side.body_ids.insert_or_assign(body_key(id), body_handle);
}

void remove_box(jlong handle, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const auto found = side.body_ids.find(body_key(id));
    if (found == side.body_ids.end()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    const brandor::RigidBodyHandle body = found->second;
    // A handle whose body is already gone removes nothing; the id is forgotten all the same.
    simulation.remove_body(body);
    side.body_ids.erase(found);
}

// Reads one value of the body of `id` under the reading holds; nothing when the id is unknown.
// The host array is written after the holds are released.
template <class Read>
auto read_body(const PhysicsScene& scene, jint id, Read&& read) -> std::optional<decltype(read(
                                                                      std::declval<const brandor::RigidBody&>()))> {
    const WorldRead hold(scene);
    const CorvelSceneData& side = hold.side();
    const brandor::World& simulation = hold.simulation();
    const brandor::RigidBody* body = find_body(side, simulation, id);
    if (body == nullptr) return std::nullopt;
    return read(*body);
}

void get_pose(JNIEnv* env, jlong handle, jint id, jdoubleArray out) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const auto values = read_body(*scene, id, [](const brandor::RigidBody& body) { return pose_values(body.position); });
    if (values.has_value()) write_doubles(env, out, *values, "pose");
}

void get_linear_velocity(JNIEnv* env, jlong handle, jint id, jdoubleArray out) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const auto values =
        read_body(*scene, id, [](const brandor::RigidBody& body) { return vector_values(body.linear_velocity); });
    if (values.has_value()) write_doubles(env, out, *values, "linear velocity");
}

void get_angular_velocity(JNIEnv* env, jlong handle, jint id, jdoubleArray out) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const auto values =
        read_body(*scene, id, [](const brandor::RigidBody& body) { return vector_values(body.angular_velocity); });
    if (values.has_value()) write_doubles(env, out, *values, "angular velocity");
}

// Runs `change` on the body of `id` under the changing holds (side state for reading, simulation
// world for writing); nothing when the id is unknown.
template <class Change>
void change_body(const PhysicsScene& scene, jint id, Change&& change) {
    const SideReadSimulationWrite hold(scene);
    const CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    brandor::RigidBody* body = find_body_mut(side, simulation, id);
    if (body != nullptr) change(*body);
}

// Fails with `refusal` when `change`, tried on a copy of `body`, would make a finite body
// non-finite, and with the velocity's range when it would push a velocity out of it. A body the
// step has already left non-finite is not held against the call.
template <class Change>
void check_change_stays_finite(const brandor::RigidBody& body, Change& change, std::string_view refusal) {
    if (!has_finite_state(body)) return;
    brandor::RigidBody trial = body;
    change(trial);
    if (!has_finite_state(trial)) fendry3d::panic(refusal);
    host_ranges::check_change(body.linear_velocity, trial.linear_velocity, host_ranges::LINEAR_VELOCITY);
    host_ranges::check_change(body.angular_velocity, trial.angular_velocity, host_ranges::ANGULAR_VELOCITY);
}

// As `change_body`, but a change that would make the body non-finite fails with `refusal` and
// leaves the body as it was (not even queued as changed).
template <class Change>
void change_body_checked(const PhysicsScene& scene, jint id, std::string_view refusal, Change&& change) {
    const SideReadSimulationWrite hold(scene);
    const CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const brandor::RigidBody* body = find_body(side, simulation, id);
    if (body == nullptr) return;
    check_change_stays_finite(*body, change, refusal);
    change(*find_body_mut(side, simulation, id));
}

void apply_force(jlong handle, jint id, jboolean wake_flag, jdouble px, jdouble py, jdouble pz, jdouble fx,
                 jdouble fy, jdouble fz) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Vec3 point = host_vector(px, py, pz, "point must be finite");
    host_ranges::narrowed(px, py, pz, host_ranges::POINT);
    const Vec3 force = host_vector(fx, fy, fz, "force must be finite");
    const bool wake = to_bool(wake_flag);
    change_body_checked(*scene, id, VELOCITY_NOT_FINITE, [&](brandor::RigidBody& body) {
        if (!wake && body.is_sleeping()) return;
        const Quat& rotation = body.position.rotation;
        const Vec3 world_force = rotation.rotate(force);
        // The lever arm runs from the body's origin, not from its centre of mass.
        const Vec3 lever = rotation.rotate(point);
        apply_linear_impulse(body, world_force, wake);
        apply_angular_impulse(body, lever.cross(world_force), wake);
    });
}

void apply_force_and_torque(jlong handle, jint id, jboolean wake_flag, jdouble fx, jdouble fy, jdouble fz,
                            jdouble tx, jdouble ty, jdouble tz) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Vec3 force = host_vector(fx, fy, fz, "force must be finite");
    const Vec3 torque = host_vector(tx, ty, tz, "torque must be finite");
    const bool wake = to_bool(wake_flag);
    change_body_checked(*scene, id, VELOCITY_NOT_FINITE, [&](brandor::RigidBody& body) {
        if (!wake && body.is_sleeping()) return;
        const Quat& rotation = body.position.rotation;
        apply_linear_impulse(body, rotation.rotate(force), wake);
        apply_angular_impulse(body, rotation.rotate(torque), wake);
    });
}

void add_linear_angular_velocities(jlong handle, jint id, jboolean wake_flag, jdouble lx, jdouble ly, jdouble lz,
                                   jdouble ax, jdouble ay, jdouble az) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Vec3 linear = host_vector(lx, ly, lz, "linear velocity must be finite");
    const Vec3 angular = host_vector(ax, ay, az, "angular velocity must be finite");
    const bool wake = to_bool(wake_flag);

    const SideReadSimulationWrite hold(*scene);
    const CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const auto found = side.body_ids.find(body_key(id));
    if (found == side.body_ids.end()) fendry3d::panic(NO_RIGID_BODY_FOR_ID);
    // Unlike the other changes, a mapped handle whose body is gone is a failure here.
    const brandor::RigidBody& current = simulation.bodies.index(found->second);
    const auto add = [&](brandor::RigidBody& body) {
        if (!wake && body.is_sleeping()) return;
        const bool takes_velocity =
            body.is_dynamic() || body.body_type == brandor::RigidBodyType::KinematicVelocityBased;
        const Vec3 new_linear = body.linear_velocity + linear;
        if (!(new_linear == body.linear_velocity) && takes_velocity) {
            body.linear_velocity = new_linear;
            if (wake) body.activation_wake();
        }
        const Vec3 new_angular = body.angular_velocity + angular;
        if (!(new_angular == body.angular_velocity) && takes_velocity) {
            body.angular_velocity = new_angular;
            if (wake) body.activation_wake();
        }
    };
    check_change_stays_finite(current, add, VELOCITY_NOT_FINITE);
    add(simulation.bodies.index_mut(found->second));
}

void teleport_object(jlong handle, jint id, jdouble x, jdouble y, jdouble z, jdouble qx, jdouble qy, jdouble qz,
                     jdouble qw) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const Pose pose = host_pose(x, y, z, qx, qy, qz, qw);
    change_body_checked(*scene, id, POSE_NOT_FINITE, [&](brandor::RigidBody& body) { body.set_position(pose, true); });
}

void wake_up_object(jlong handle, jint id) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    change_body(*scene, id, [](brandor::RigidBody& body) { body.activation_wake(); });
}

// Only sub-levels and kinematic contraptions have a level record; the body is neither moved nor
// given another mass.
void set_center_of_mass(jlong handle, jint id, jdouble x, jdouble y, jdouble z) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    host_vector(x, y, z, "center of mass must be finite");
    for (const double c : {x, y, z}) host_ranges::kept(c, host_ranges::CENTER_OF_MASS);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    ActiveLevelColliderInfo* record = find_level_record(side, body_key(id));
    if (record == nullptr) fendry3d::panic(NO_LEVEL_RECORD_FOR_ID);
    // Kept in double precision: it is a point of the block space, which the host counts in doubles.
    set_level_origin(simulation, *record, {x, y, z});
}

void set_mass_properties(JNIEnv* env, jlong handle, jint id, jdoubleArray center_array, jdoubleArray inertia_array,
                         jdouble mass) {
    // The centre of mass is read, as the host passes it, but the mass is taken about the origin.
    std::array<double, VECTOR_LENGTH> center{};
    read_doubles(env, center_array, center, "center of mass");
    std::array<double, INERTIA_LENGTH> inertia_values{};
    read_doubles(env, inertia_array, inertia_values, "inertia");
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);

    const float body_mass = host_mass(mass);
    std::array<Vec3, 3> columns;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        columns[c] = host_vector(inertia_values[3 * c], inertia_values[3 * c + 1], inertia_values[3 * c + 2],
                                 "inertia must be finite");
        host_ranges::narrowed(inertia_values[3 * c], inertia_values[3 * c + 1], inertia_values[3 * c + 2],
                              host_ranges::INERTIA);
    }
    const fendry3d::MassProperties properties = fendry3d::MassProperties::with_inertia_matrix(
        Vec3::zeros(), body_mass, fendry3d::Mat3(columns[0], columns[1], columns[2]));
    // A body without mass of its own takes these as its whole mass properties.
    if (!std::isfinite(properties.inverse_mass)) fendry3d::panic(MASS_TOO_SMALL);
    if (!is_finite(properties)) fendry3d::panic(INERTIA_TOO_SMALL);
    const brandor::ExtraMass extra = brandor::ExtraMass::mass_properties(properties);

    change_body(*scene, id, [&](brandor::RigidBody& body) { body.do_set_additional_mass_properties(extra, true); });
}

}  // namespace

}  // namespace vlx_brandor

extern "C" {

using vlx_brandor::run_export;

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_createBox(JNIEnv* env, jclass, jlong scene, jint id,
                                                                 jdoubleArray pose, jdouble half_extent_x,
                                                                 jdouble half_extent_y, jdouble half_extent_z,
                                                                 jdouble mass) {
    run_export(env, [&] {
        vlx_brandor::create_box(env, scene, id, pose, half_extent_x, half_extent_y, half_extent_z, mass);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeBox(JNIEnv* env, jclass, jlong scene, jint id) {
    run_export(env, [&] { vlx_brandor::remove_box(scene, id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getPose(JNIEnv* env, jclass, jlong scene, jint id,
                                                               jdoubleArray out) {
    run_export(env, [&] { vlx_brandor::get_pose(env, scene, id, out); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getLinearVelocity(JNIEnv* env, jclass, jlong scene, jint id,
                                                                         jdoubleArray out) {
    run_export(env, [&] { vlx_brandor::get_linear_velocity(env, scene, id, out); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getAngularVelocity(JNIEnv* env, jclass, jlong scene, jint id,
                                                                          jdoubleArray out) {
    run_export(env, [&] { vlx_brandor::get_angular_velocity(env, scene, id, out); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_applyForce(JNIEnv* env, jclass, jlong scene, jint id,
                                                                  jboolean wake, jdouble point_x, jdouble point_y,
                                                                  jdouble point_z, jdouble force_x, jdouble force_y,
                                                                  jdouble force_z) {
    run_export(env, [&] {
        vlx_brandor::apply_force(scene, id, wake, point_x, point_y, point_z, force_x, force_y, force_z);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_applyForceAndTorque(JNIEnv* env, jclass, jlong scene, jint id,
                                                                           jboolean wake, jdouble force_x,
                                                                           jdouble force_y, jdouble force_z,
                                                                           jdouble torque_x, jdouble torque_y,
                                                                           jdouble torque_z) {
    run_export(env, [&] {
        vlx_brandor::apply_force_and_torque(scene, id, wake, force_x, force_y, force_z, torque_x, torque_y,
                                            torque_z);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(
    JNIEnv* env, jclass, jlong scene, jint id, jboolean wake, jdouble linear_x, jdouble linear_y, jdouble linear_z,
    jdouble angular_x, jdouble angular_y, jdouble angular_z) {
    run_export(env, [&] {
        vlx_brandor::add_linear_angular_velocities(scene, id, wake, linear_x, linear_y, linear_z, angular_x,
                                                   angular_y, angular_z);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_teleportObject(JNIEnv* env, jclass, jlong scene, jint id,
                                                                      jdouble x, jdouble y, jdouble z, jdouble qx,
                                                                      jdouble qy, jdouble qz, jdouble qw) {
    run_export(env, [&] { vlx_brandor::teleport_object(scene, id, x, y, z, qx, qy, qz, qw); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_wakeUpObject(JNIEnv* env, jclass, jlong scene, jint id) {
    run_export(env, [&] { vlx_brandor::wake_up_object(scene, id); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setCenterOfMass(JNIEnv* env, jclass, jlong scene, jint id,
                                                                       jdouble x, jdouble y, jdouble z) {
    run_export(env, [&] { vlx_brandor::set_center_of_mass(scene, id, x, y, z); });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setMassProperties(JNIEnv* env, jclass, jlong scene, jint id,
                                                                         jdoubleArray center_of_mass,
                                                                         jdoubleArray inertia, jdouble mass) {
    run_export(env, [&] { vlx_brandor::set_mass_properties(env, scene, id, center_of_mass, inertia, mass); });
}

}  // extern "C"
