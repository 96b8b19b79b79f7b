/*
 * Moves a rigid body through time and keeps its derived mass data and change flags in step with
 * its state. Forces first give a new velocity, and that velocity then moves the pose about the
 * centre of mass; the substep prediction and the broad-phase prediction share these two steps.
 * World mass values are derived from the local mass, the pose, the body type and the locked axes,
 * so they go stale when one of these changes and must be refreshed before forces are integrated.
 * The setters record what they changed as flags for the pipeline and wake the body where that
 * applies.
 */
#include "engine/brandor/dynamics/rigid_body.hpp"

#include <algorithm>
#include <cmath>

namespace brandor {

using fendry3d::MassProperties;
using fendry3d::Mat3;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

namespace {

// Exact equality of two mass records, field by field.
bool same_mass_properties(const MassProperties& a, const MassProperties& b) {
    return a.principal_frame == b.principal_frame && a.local_center == b.local_center &&
           a.inverse_mass == b.inverse_mass && a.inverse_principal_inertia == b.inverse_principal_inertia;
}

}  // namespace

bool ExtraMass::is_zero() const {
    if (const float* m = std::get_if<float>(&value)) return *m == 0.0f;
    return std::get<MassProperties>(value).is_zero();
}

bool ExtraMass::operator==(const ExtraMass& other) const {
    // A bare mass of 0 and the zero record are unequal here, although `is_zero` holds for both.
    if (value.index() != other.value.index()) return false;
    if (const float* m = std::get_if<float>(&value)) return *m == std::get<float>(other.value);
    return same_mass_properties(std::get<MassProperties>(value), std::get<MassProperties>(other.value));
}

Pose RigidBodyVelocity::integrate(float dt, const Pose& pose, const Vec3& local_com) const {
    const Vec3 com = pose.transform_point(local_com);
    const Quat turn = Quat::from_scaled_axis(angular_velocity * dt);
    // Turn about the centre of mass, then move the centre: the body origin swings around the centre.
    Pose result;
    // The turn is in world axes, so it multiplies from the left. Normalizing stops rounding errors
    // from building up over many steps.
    result.rotation = (turn * pose.rotation).normalize();
    // With no linear velocity, an origin at (0,0,0), a centre at (1,0,0) and a quarter turn about
    // Z, the offset (-1,0,0) becomes (0,-1,0) and the origin lands at (1,-1,0).
    result.translation = com + linear_velocity * dt + turn.rotate(pose.translation - com);
    return result;
}

RigidBodyVelocity RigidBodyForces::integrate(float dt, const RigidBodyVelocity& velocity,
                                             const RigidBodyMassProps& mass) const {
    RigidBodyVelocity result;
    // A locked axis has inverse mass 0, so force along it leaves that velocity component as it
    // was.
    result.linear_velocity = velocity.linear_velocity + force.component_mul(mass.effective_inverse_mass) * dt;
    result.angular_velocity = velocity.angular_velocity + (mass.world_inverse_inertia * torque) * dt;
    return result;
}

void RigidBodyMassProps::update_world_mass_properties(RigidBodyType body_type, const Pose& pose) {
    // Done before the early return, because `velocity_at_point` needs the centre for every body
    // type.
    world_center_of_mass = local_mass.world_com(pose);
    if (body_type != RigidBodyType::Dynamic) {
        // Only dynamic bodies respond to forces and impulses.
        effective_inverse_mass = Vec3::zeros();
        world_inverse_inertia = SymMat3::zeros();
        return;
    }
    world_inverse_inertia = local_mass.world_inv_inertia(pose.rotation);
    effective_inverse_mass = Vec3::repeat(local_mass.inverse_mass);

    if (locked_axes.contains(LockedAxes::TRANSLATION_LOCKED_X)) effective_inverse_mass.x = 0.0f;
    if (locked_axes.contains(LockedAxes::TRANSLATION_LOCKED_Y)) effective_inverse_mass.y = 0.0f;
    if (locked_axes.contains(LockedAxes::TRANSLATION_LOCKED_Z)) effective_inverse_mass.z = 0.0f;

    SymMat3& m = world_inverse_inertia;
    // The matrix is symmetric and stores each off-diagonal term once, so three zeros clear both
    // row and column: torque about X turns nothing, and torque about Y or Z adds no spin about X.
    if (locked_axes.contains(LockedAxes::ROTATION_LOCKED_X)) m.m11 = m.m12 = m.m13 = 0.0f;
    if (locked_axes.contains(LockedAxes::ROTATION_LOCKED_Y)) m.m12 = m.m22 = m.m23 = 0.0f;
    if (locked_axes.contains(LockedAxes::ROTATION_LOCKED_Z)) m.m13 = m.m23 = m.m33 = 0.0f;
}

std::pair<Vec3, Vec3> RigidBodyPosition::pose_errors(const Vec3& local_com) const {
    const Vec3 linear = next_position.transform_point(local_com) - position.transform_point(local_com);

    const Quat q = next_position.rotation * position.rotation.inverse();
    const Vec3 v = q.imag();
    const float n = v.norm();
    Vec3 angular = Vec3::zeros();
    // The imaginary part has length sin(angle/2), so atan2 yields the half angle. A quarter turn
    // about Z has n = w = 0.7071: 2 · 0.7854 / 0.7071 = 2.221, times 0.7071 gives 1.571 rad. Tiny
    // rotations count as zero to avoid dividing by n near 0.
    if (!(n < 1.0e-8f)) angular = v * (2.0f * std::atan2(n, q.w) / n);
    return {linear, angular};
}

Pose RigidBodyPosition::integrate_forces_and_velocities(float dt, const RigidBodyForces& forces,
                                                        const RigidBodyVelocity& velocity,
                                                        const RigidBodyMassProps& mass) const {
    return forces.integrate(dt, velocity, mass).integrate(dt, position, mass.local_mass.local_center);
}

void RigidBody::set_position(const Pose& pose, bool wake_up) {
    if (position == pose && next_position == pose) return;
    changes.insert(RigidBodyChanges::POSITION);
    position = pose;
    next_position = pose;
    // Must follow the write to `position`, from which the world values are computed.
    update_world_mass_properties();
    if (wake_up && !is_fixed()) activation_wake();
}

void RigidBody::set_next_kinematic_position(const Pose& pose) {
    if (!is_kinematic()) return;
    // Stored even when it equals `position`, so a target set earlier is replaced without a wake.
    next_position = pose;
    if (!(position == pose)) activation_wake();
}

void RigidBody::do_set_additional_mass_properties(const ExtraMass& properties, bool wake_up) {
    if (extra_mass && *extra_mass == properties) return;
    extra_mass = properties;
    changes.insert(RigidBodyChanges::LOCAL_MASS_PROPERTIES);
    if (wake_up && !is_fixed()) activation_wake();
}

void RigidBody::remove_collider_internal(ColliderHandle handle) {
    const auto it = std::find(colliders.begin(), colliders.end(), handle);
    if (it == colliders.end()) return;
    changes.insert(RigidBodyChanges::COLLIDERS);
    // Swap-remove: the last attached collider takes the freed place.
    *it = colliders.back();
    colliders.pop_back();
}

Vec3 RigidBody::angvel_with_gyroscopic_forces(float dt) const {
    // Work in the principal-axes frame, where the inertia is diagonal.
    const Quat frame = position.rotation * local_mass.principal_frame;
    const Vec3 w = frame.inverse_rotate(angular_velocity);
    const Vec3 inertia = local_mass.principal_inertia();
    const Vec3 momentum = inertia.component_mul(w);
    Vec3 next = momentum - w.cross(momentum) * dt;
    const float next_sq = next.norm_squared();
    // The subtracted term is perpendicular to the momentum and cannot shorten it, so a zero here
    // means there was no momentum to rescale. Otherwise a momentum of 3 with a term of 4 grows to
    // 5 and is scaled back by 3/5.
    if (next_sq == 0.0f) return angular_velocity;
    // The explicit step lengthens the momentum; the torque-free motion keeps its length.
    next = next * (momentum.norm() / std::sqrt(next_sq));
    return frame.rotate(local_mass.inverse_principal_inertia.component_mul(next));
}

Pose RigidBody::predict_position_using_velocity_and_forces_with_max_dist(float dt, float max_dist) const {
    const RigidBodyVelocity velocity = RigidBodyForces::integrate(dt, *this, *this);
    const float speed = velocity.linear_velocity.norm();
    const float max_speed = std::fabs(dt) <= fendry3d::TINY_DENOMINATOR ? 0.0f : max_dist / dt;
    const float ratio = speed <= fendry3d::TINY_DENOMINATOR ? 0.0f : max_speed / speed;
    // With dt = 0.1, speed 20 and max_dist 0.5, max_speed is 5, the ratio 0.25 and s 0.025, so the
    // centre travels 0.5. The rotation is shortened by the same factor.
    const float s = dt * std::min(1.0f, ratio);
    return velocity.integrate(s, position, local_mass.local_center);
}

Mat3 RotationOps::diff_conj1_2(const Quat& q1, const Quat& q2) {
    const Vec3 a = q1.imag();
    const Vec3 b = q2.imag();
    const float s = q1.w;
    const float t = q2.w;
    const Mat3 ca = Mat3::cross_matrix(a);
    const Mat3 cb = Mat3::cross_matrix(b);
    // Maps the angular velocity of q2 relative to q1 to the rate of change of the imaginary part
    // of conj(q1) · q2. Two identity rotations leave only s · t · I, so the result is half the
    // identity.
    const Mat3 sum = Mat3::outer(a, b) + Mat3::identity() * (s * t) - (ca * t + cb * s) + ca * cb;
    return sum * 0.5f;
}

}  // namespace brandor
