#include "brandor/src/joints.hpp"

#include "brandor/src/host_ranges.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "fendry3d/panic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace vlx_brandor {
namespace {

using fendry3d::Quat;
using fendry3d::Vec3;

constexpr const char* NO_GROUND_BODY = "scene has no ground body";
constexpr const char* NO_CONSTRAINT = "no constraint for id";
constexpr const char* NO_JOINT = "constraint has no joint";
constexpr const char* INVALID_MASK = "Invalid mask!";
constexpr const char* AXIS_NOT_USABLE = "rotary axis must be finite and not zero";
constexpr const char* LIMIT_NOT_A_NUMBER = "joint limits must not be NaN";
constexpr const char* LOWER_LIMIT_TOO_HIGH = "lower joint limit must be at most 33554432";
constexpr const char* UPPER_LIMIT_TOO_LOW = "upper joint limit must be at least -33554432";
constexpr const char* MAX_FORCE_NOT_USABLE = "motor max force must not be NaN or negative";
constexpr std::size_t IMPULSE_COUNT = 6;

// The kinds of host constraint.
enum class Kind { Fixed, Free, Rotary, Generic };

// A host rotation narrowed to f32: finite and of a length single precision can normalise.
Quat host_rotation(double qx, double qy, double qz, double qw) {
    // Goes through host_pose with a zero translation, so rotations for joints pass the same checks
    // as those of full poses.
    return host_pose(0.0, 0.0, 0.0, qx, qy, qz, qw).rotation;
}

// A host anchor, kept in double precision: every component finite and within the reach of
// positions.
std::array<double, 3> host_anchor(double x, double y, double z) {
    const Vec3 narrowed{to_f32(x), to_f32(y), to_f32(z)};
    if (!narrowed.is_finite()) fendry3d::panic("pose must be finite");
    return {host_ranges::kept(x, host_ranges::ANCHOR), host_ranges::kept(y, host_ranges::ANCHOR),
            host_ranges::kept(z, host_ranges::ANCHOR)};
}

// A host rotary axis narrowed to f32: finite and long enough to normalise, since a zero axis would
// put NaN into the joint's frames and from there into every body of its island.
Vec3 host_axis(double x, double y, double z) {
    const Vec3 axis{to_f32(x), to_f32(y), to_f32(z)};
    if (!axis.is_finite()) fendry3d::panic(AXIS_NOT_USABLE);
    const float length_squared = axis.norm_squared();
    // Finite components are not enough, since the squares can leave the float range. An axis of
    // (1e-20, 0, 0) squares to about 1e-40, below the smallest normal float, and (1e20, 0, 0)
    // overflows to infinity; both are refused.
    if (!(length_squared >= std::numeric_limits<float>::min()) || !std::isfinite(length_squared)) {
        fendry3d::panic(AXIS_NOT_USABLE);
    }
    return axis;
}

// A host joint limit narrowed to f32. ±infinity is how a host says "no limit": a lower limit below
// the reach of positions, or an upper one above it, becomes the joint's own "no limit", the largest
// float, with which the limit rows stay finite. A limit that would hold the axis beyond the reach
// from the other side, and NaN, are refused: the row's error would overflow.
float host_limit(double value, bool lower) {
    if (std::isnan(value)) fendry3d::panic(LIMIT_NOT_A_NUMBER);
    const double reach = host_ranges::REACH;
    if (lower ? value < -reach : value > reach) return lower ? -std::numeric_limits<float>::max()
                                                             : std::numeric_limits<float>::max();
    if (lower ? value > reach : value < -reach) fendry3d::panic(lower ? LOWER_LIMIT_TOO_HIGH : UPPER_LIMIT_TOO_LOW);
    return to_f32(value);
}

// A host motor's maximum force narrowed to f32: +infinity, or a value beyond single precision, is
// no bound, the joint's own largest float; NaN and negative forces are refused, since the solver
// clamps the motor's impulse between −max and +max.
float host_max_force(double value) {
    if (!(value >= 0.0)) fendry3d::panic(MAX_FORCE_NOT_USABLE);
    return std::min(to_f32(value), std::numeric_limits<float>::max());
}

// A stored vector narrowed to f32 as it stands.
Vec3 narrow(const std::array<double, 3>& v) { return {to_f32(v[0]), to_f32(v[1]), to_f32(v[2])}; }

// A stored rotary axis narrowed to f32 and brought to unit length: a joint frame is completed from a
// unit axis, and from any other the frame's rotation is NaN. The host's axes may have any length.
Vec3 unit(const std::array<double, 3>& axis) { return narrow(axis).normalize(); }

// The body of host id `id`: −1 is the ground body.
brandor::RigidBodyHandle resolve_body(const PhysicsScene& scene, const CorvelSceneData& side, jint id) {
    // The ground body is kept in the scene and has no entry in body_ids, so its id must be caught
    // before the lookup.
    if (id == -1) {
        if (!scene.ground_body.has_value()) fendry3d::panic(NO_GROUND_BODY);
        return *scene.ground_body;
    }
    const auto found = side.body_ids.find(body_key(id));
    if (found == side.body_ids.end()) fendry3d::panic(NO_ENTRY_FOR_KEY);
    return found->second;
}

// The origin of host body `body` in block coordinates: zero without a body, without a level record
// or before the level record has an origin (a sub-level before its first centre of mass).
std::array<double, 3> origin_of(const CorvelSceneData& side, const std::optional<std::int64_t>& body) {
    if (!body.has_value()) return {0.0, 0.0, 0.0};
    const auto found = side.level_records.find(*body);
    if (found == side.level_records.end() || !found->second.origin.has_value()) return {0.0, 0.0, 0.0};
    return *found->second.origin;
}

// anchor − origin, narrowed to f32.
Vec3 local_anchor(const std::array<double, 3>& anchor, const std::array<double, 3>& origin) {
    // The subtraction has to happen in double precision. For an anchor of 20000000.25 and an
    // origin of 20000000 it gives 0.25, whereas narrowing first would round both to the same float
    // and give 0.
    return {to_f32(anchor[0] - origin[0]), to_f32(anchor[1] - origin[1]), to_f32(anchor[2] - origin[2])};
}

// What an add operation builds, checked before any lock is taken.
struct NewConstraint {
    // Decides which fields below matter: rotation_a for all kinds but Rotary, rotation_b and
    // locked for Generic alone, and the axes for Rotary alone.
    Kind kind = Kind::Fixed;
    jint id_a = 0;
    jint id_b = 0;
    brandor::JointAxesMask locked{};
    std::array<double, 3> anchor_a{};
    std::array<double, 3> anchor_b{};
    Quat rotation_a;
    Quat rotation_b;
    std::array<double, 3> axis_a{};
    std::array<double, 3> axis_b{};
    // The normalised axis serves only to build the revolute joint; axis_a keeps the host's own
    // values for the record.
    Vec3 unit_axis_a;
};

// The engine joint of a new constraint, both frame translations zero.
brandor::GenericJoint build_joint(const NewConstraint& c) {
    brandor::GenericJoint joint;
    switch (c.kind) {
        case Kind::Fixed:
            joint = brandor::FixedJoint().build();
            // Only the first frame is turned, so the given rotation acts as the offset between the
            // two bodies.
            joint.local_frame1.rotation = c.rotation_a;
            break;
        case Kind::Free:
            // An empty mask locks no axis, so this joint holds nothing until axes are locked,
            // limited or driven by a motor.
            joint = brandor::GenericJointBuilder(brandor::JointAxesMask::empty()).build();
            joint.local_frame1.rotation = c.rotation_a;
            break;
        case Kind::Rotary:
            // The builder is given the first axis alone. The second one takes effect when the tick
            // applies the record's axis_b.
            joint = brandor::RevoluteJointBuilder(c.unit_axis_a).build();
            break;
        case Kind::Generic:
            joint = brandor::GenericJointBuilder(c.locked).build();
            joint.local_frame1.rotation = c.rotation_a;
            joint.local_frame2.rotation = c.rotation_b;
            break;
    }
    // The anchors are not used here, because turning them into frame translations needs the
    // bodies' origins. The tick does that from the record.
    joint.local_frame1.translation = Vec3::zeros();
    joint.local_frame2.translation = Vec3::zeros();
    joint.softness = brandor::JointSoftness{joints::JOINT_NATURAL_FREQUENCY, joints::JOINT_DAMPING_RATIO};
    // The contacts flag stays the builder's until the first upkeep copies the record's.
    return joint;
}

// Adds the joint and its record under the side state's and the world's write holds; the new id.
jlong add_constraint(jlong handle, const NewConstraint& c) {
    const std::shared_ptr<PhysicsScene> scene = scene_from_handle(handle);
    const WorldWrite hold(*scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    const brandor::RigidBodyHandle body_a = resolve_body(*scene, side, c.id_a);
    const brandor::RigidBodyHandle body_b = resolve_body(*scene, side, c.id_b);
    const brandor::GenericJoint joint = build_joint(c);

    SubLevelJoint record;
    if (c.kind == Kind::Generic) {
        record.rotation_a = c.rotation_a;
        record.rotation_b = c.rotation_b;
    }
    if (c.id_a != -1) record.body_a = body_key(c.id_a);
    if (c.id_b != -1) record.body_b = body_key(c.id_b);
    record.anchor_a = c.anchor_a;
    record.anchor_b = c.anchor_b;
    record.axis_a = c.axis_a;
    record.axis_b = c.axis_b;
    record.ignore_axes = c.kind != Kind::Rotary;
    // A fixed pair never touches; the other kinds leave contacts on.
    record.contacts_enabled = c.kind != Kind::Fixed;

    // The record's map node is made before the joint goes in, so running out of memory leaves no
    // joint without its record.
    CorvelJointSet::node_type node;
    {
        CorvelJointSet scratch;
        scratch.emplace(0, record);
        node = scratch.extract(scratch.begin());
    }
    record.handle = simulation.insert_joint(body_a, body_b, joint);
    const std::int64_t id = constraint_id(record.handle);
    node.key() = id;
    node.mapped().handle = record.handle;
    side.constraints.insert(std::move(node));
    return static_cast<jlong>(id);
}

// A new constraint of `kind` with its body ids and checked anchors.
NewConstraint two_anchors(Kind kind, jint id_a, jint id_b, double ax, double ay, double az, double bx, double by,
                          double bz) {
    NewConstraint c;
    c.kind = kind;
    c.id_a = id_a;
    c.id_b = id_b;
    // Anchors are checked while the description is built, before add_constraint takes its locks,
    // so a bad number fails with nothing changed.
    c.anchor_a = host_anchor(ax, ay, az);
    c.anchor_b = host_anchor(bx, by, bz);
    return c;
}

// The engine joint of a known record for change without waking its bodies; null for an unknown id,
// and a record whose joint is gone fails.
brandor::ImpulseJoint* known_joint(const CorvelSceneData& side, brandor::World& simulation, jlong constraint) {
    const auto found = side.constraints.find(static_cast<std::int64_t>(constraint));
    if (found == side.constraints.end()) return nullptr;
    brandor::ImpulseJoint* joint = simulation.impulse_joints.get_mut(found->second.handle, false);
    if (joint == nullptr) fendry3d::panic(NO_JOINT);
    return joint;
}

// Axis 0 to 5; any other fails with the index-out-of-bounds failure.
brandor::JointAxis checked_axis(jint axis) {
    if (axis < 0 || axis >= static_cast<jint>(brandor::JOINT_AXIS_COUNT)) {
        fendry3d::panic_index_out_of_bounds(brandor::JOINT_AXIS_COUNT, axis);
    }
    return static_cast<brandor::JointAxis>(axis);
}

}  // namespace

namespace joints {

void tick(const PhysicsScene& scene) {
    const WorldWrite hold(scene);
    CorvelSceneData& side = hold.side();
    brandor::World& simulation = hold.simulation();
    // Every chart prunes the records whose joint went with one of its bodies: the charts of a world
    // come and go in any order, and a record outliving its joint would stay valid for ever.
    std::erase_if(side.constraints,
                  [&](const auto& entry) { return !simulation.impulse_joints.contains(entry.second.handle); });
    for (const auto& [id, record] : side.constraints) {
        const std::optional<std::int64_t>& owner = record.body_a.has_value() ? record.body_a : record.body_b;
        if (owner.has_value()) {
            const auto level = side.level_records.find(*owner);
            if (level != side.level_records.end() && level->second.chart != scene.chart_id) continue;
        }
        brandor::ImpulseJoint* joint = simulation.impulse_joints.get_mut(record.handle, false);
        if (joint == nullptr) continue;
        const Vec3 translation1 = local_anchor(record.anchor_a, origin_of(side, record.body_a));
        const Vec3 translation2 = local_anchor(record.anchor_b, origin_of(side, record.body_b));
        brandor::GenericJoint& data = joint->data;
        data.contacts_enabled = record.contacts_enabled;
        if (!record.ignore_axes && !record.rotation_a.has_value()) data.set_local_axis1(unit(record.axis_a));
        data.local_frame1.translation = translation1;
        if (!record.ignore_axes && !record.rotation_b.has_value()) data.set_local_axis2(unit(record.axis_b));
        data.local_frame2.translation = translation2;
        if (record.rotation_a.has_value()) data.local_frame1.rotation = *record.rotation_a;
        if (record.rotation_b.has_value()) data.local_frame2.rotation = *record.rotation_b;
    }
}

}  // namespace joints
}  // namespace vlx_brandor

using namespace vlx_brandor;

extern "C" {

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addFixedConstraint(
    JNIEnv* env, jclass, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay, jdouble anchor_az,
    jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble qx, jdouble qy, jdouble qz, jdouble qw) {
    return run_export(env, [&] {
        NewConstraint c =
            two_anchors(Kind::Fixed, id_a, id_b, anchor_ax, anchor_ay, anchor_az, anchor_bx, anchor_by, anchor_bz);
        // The rotation is checked before add_constraint takes its locks, so a refused quaternion
        // creates nothing.
        c.rotation_a = host_rotation(qx, qy, qz, qw);
        return add_constraint(scene, c);
    });
}

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addFreeConstraint(
    JNIEnv* env, jclass, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay, jdouble anchor_az,
    jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble qx, jdouble qy, jdouble qz, jdouble qw) {
    // Takes the same steps as the fixed constraint, but no axis starts out locked and contacts
    // between the two bodies stay on. Axes can be locked afterwards through lockConstraintAxes.
    return run_export(env, [&] {
        NewConstraint c =
            two_anchors(Kind::Free, id_a, id_b, anchor_ax, anchor_ay, anchor_az, anchor_bx, anchor_by, anchor_bz);
        c.rotation_a = host_rotation(qx, qy, qz, qw);
        return add_constraint(scene, c);
    });
}

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addRotaryConstraint(
    JNIEnv* env, jclass, jlong scene, jint id_a, jint id_b, jdouble anchor_ax, jdouble anchor_ay, jdouble anchor_az,
    jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble axis_ax, jdouble axis_ay, jdouble axis_az,
    jdouble axis_bx, jdouble axis_by, jdouble axis_bz) {
    return run_export(env, [&] {
        NewConstraint c =
            two_anchors(Kind::Rotary, id_a, id_b, anchor_ax, anchor_ay, anchor_az, anchor_bx, anchor_by, anchor_bz);
        const Vec3 axis_a = host_axis(axis_ax, axis_ay, axis_az);
        // Called only for its checks. The second axis is not needed to build the joint, but the
        // tick applies it later, when a bad value would already be in the record.
        host_axis(axis_bx, axis_by, axis_bz);
        // The length is taken in single precision, as the builder's frames are.
        c.unit_axis_a = axis_a / axis_a.norm();
        c.axis_a = {axis_ax, axis_ay, axis_az};
        c.axis_b = {axis_bx, axis_by, axis_bz};
        return add_constraint(scene, c);
    });
}

JNIEXPORT jlong JNICALL Java_velatrix_brandor_Brandor3D_addGenericConstraint(
    JNIEnv* env, jclass, jlong scene, jint id_a, jint id_b, jint locked_axes, jdouble anchor_ax, jdouble anchor_ay,
    jdouble anchor_az, jdouble rotation_ax, jdouble rotation_ay, jdouble rotation_az, jdouble rotation_aw,
    jdouble anchor_bx, jdouble anchor_by, jdouble anchor_bz, jdouble rotation_bx, jdouble rotation_by,
    jdouble rotation_bz, jdouble rotation_bw) {
    return run_export(env, [&] {
        NewConstraint c =
            two_anchors(Kind::Generic, id_a, id_b, anchor_ax, anchor_ay, anchor_az, anchor_bx, anchor_by, anchor_bz);
        // Only the six axes are read: bits 6 and up are ignored.
        c.locked = brandor::JointAxesMask{static_cast<std::uint8_t>(static_cast<std::uint32_t>(locked_axes) & 0x3F)};
        // Both rotations go to the joint and to the record, so the tick writes the same values
        // again instead of falling back on axes.
        c.rotation_a = host_rotation(rotation_ax, rotation_ay, rotation_az, rotation_aw);
        c.rotation_b = host_rotation(rotation_bx, rotation_by, rotation_bz, rotation_bw);
        return add_constraint(scene, c);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_removeConstraint(JNIEnv* env, jclass, jlong scene,
                                                                        jlong constraint) {
    run_export(env, [&] {
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const WorldWrite hold(*s);
        CorvelSceneData& side = hold.side();
        brandor::World& simulation = hold.simulation();
        const auto found = side.constraints.find(static_cast<std::int64_t>(constraint));
        if (found == side.constraints.end()) return;
        const brandor::ImpulseJointHandle joint = found->second.handle;
        side.constraints.erase(found);
        simulation.remove_joint(joint, true);
    });
}

JNIEXPORT jboolean JNICALL Java_velatrix_brandor_Brandor3D_isConstraintValid(JNIEnv* env, jclass, jlong scene,
                                                                             jlong constraint) {
    return run_export(env, [&]() -> jboolean {
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideRead side_hold(*s);
        const CorvelSceneData& side = side_hold.side();
        return side.constraints.contains(static_cast<std::int64_t>(constraint)) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_lockConstraintAxes(JNIEnv* env, jclass, jlong scene,
                                                                          jlong constraint, jint mask) {
    run_export(env, [&] {
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideReadSimulationWrite hold(*s);
        const CorvelSceneData& side = hold.side();
        brandor::World& simulation = hold.simulation();
        brandor::ImpulseJoint* joint = known_joint(side, simulation, constraint);
        if (joint == nullptr) return;
        const auto bits = static_cast<std::uint8_t>(static_cast<std::uint32_t>(mask) & 0xFF);
        if (bits >= 64) fendry3d::panic(INVALID_MASK);
        joint->data.locked_axes |= brandor::JointAxesMask{bits};
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintLimit(JNIEnv* env, jclass, jlong scene,
                                                                          jlong constraint, jint axis, jdouble min,
                                                                          jdouble max) {
    run_export(env, [&] {
        const float low = host_limit(min, true);
        const float high = host_limit(max, false);
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideReadSimulationWrite hold(*s);
        const CorvelSceneData& side = hold.side();
        brandor::World& simulation = hold.simulation();
        brandor::ImpulseJoint* joint = known_joint(side, simulation, constraint);
        if (joint == nullptr) return;
        joint->data.set_limits(checked_axis(axis), low, high);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintMotor(JNIEnv* env, jclass, jlong scene,
                                                                          jlong constraint, jint axis,
                                                                          jdouble target_position, jdouble stiffness,
                                                                          jdouble damping, jboolean has_max_force,
                                                                          jdouble max_force) {
    run_export(env, [&] {
        const float target = host_ranges::narrowed(target_position, host_ranges::MOTOR_TARGET);
        const float k = host_ranges::narrowed(stiffness, host_ranges::MOTOR_GAIN);
        const float c = host_ranges::narrowed(damping, host_ranges::MOTOR_GAIN);
        const bool bounded = to_bool(has_max_force);
        const float limit = bounded ? host_max_force(max_force) : 0.0f;
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideReadSimulationWrite hold(*s);
        const CorvelSceneData& side = hold.side();
        brandor::World& simulation = hold.simulation();
        brandor::ImpulseJoint* joint = known_joint(side, simulation, constraint);
        if (joint == nullptr) return;
        const brandor::JointAxis joint_axis = checked_axis(axis);
        joint->data.set_motor_position(joint_axis, target, k, c);
        if (bounded) joint->data.motors[static_cast<std::size_t>(joint_axis)].max_force = limit;
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintFrame(JNIEnv* env, jclass, jlong scene,
                                                                          jlong constraint, jint side_number,
                                                                          jdouble anchor_x, jdouble anchor_y,
                                                                          jdouble anchor_z, jdouble qx, jdouble qy,
                                                                          jdouble qz, jdouble qw) {
    run_export(env, [&] {
        const std::array<double, 3> anchor = host_anchor(anchor_x, anchor_y, anchor_z);
        const Quat rotation = host_rotation(qx, qy, qz, qw);
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideWrite side_hold(*s);
        CorvelSceneData& side = side_hold.side();
        const auto found = side.constraints.find(static_cast<std::int64_t>(constraint));
        if (found == side.constraints.end()) return;
        if (side_number != 0 && side_number != 1) {
            fendry3d::panic("Invalid constraint frame side: " + std::to_string(side_number));
        }
        SubLevelJoint& record = found->second;
        const bool first = side_number == 0;
        const std::array<double, 3> origin = origin_of(side, first ? record.body_a : record.body_b);
        (first ? record.anchor_a : record.anchor_b) = anchor;
        (first ? record.rotation_a : record.rotation_b) = rotation;
        const SimulationWrite simulation_hold(*s);
        brandor::World& simulation = simulation_hold.simulation();
        brandor::ImpulseJoint* joint = simulation.impulse_joints.get_mut(record.handle, false);
        if (joint == nullptr) return;
        fendry3d::Pose& frame = first ? joint->data.local_frame1 : joint->data.local_frame2;
        frame.translation = local_anchor(anchor, origin);
        frame.rotation = rotation;
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_setConstraintContactsEnabled(JNIEnv* env, jclass, jlong scene,
                                                                                    jlong constraint,
                                                                                    jboolean enabled) {
    run_export(env, [&] {
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        const SideWrite side_hold(*s);
        CorvelSceneData& side = side_hold.side();
        const auto found = side.constraints.find(static_cast<std::int64_t>(constraint));
        if (found != side.constraints.end()) found->second.contacts_enabled = to_bool(enabled);
    });
}

JNIEXPORT void JNICALL Java_velatrix_brandor_Brandor3D_getConstraintImpulses(JNIEnv* env, jclass, jlong scene,
                                                                             jlong constraint, jdoubleArray out) {
    run_export(env, [&] {
        const std::shared_ptr<PhysicsScene> s = scene_from_handle(scene);
        std::array<double, IMPULSE_COUNT> values{};
        {
            const WorldRead hold(*s);
            const CorvelSceneData& side = hold.side();
            const brandor::World& simulation = hold.simulation();
            const auto found = side.constraints.find(static_cast<std::int64_t>(constraint));
            if (found == side.constraints.end()) fendry3d::panic(NO_CONSTRAINT);
            const brandor::ImpulseJoint* joint = simulation.impulse_joints.get(found->second.handle);
            if (joint == nullptr) fendry3d::panic(NO_JOINT);
            for (std::size_t i = 0; i < IMPULSE_COUNT; ++i) values[i] = to_f64(joint->impulses[i]);
        }
        // The host array is written after the holds are released.
        write_doubles(env, out, values, "impulses");
    });
}

}  // extern "C"
