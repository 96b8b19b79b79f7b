/*
 * Evaluates a constant-velocity motion directly from its start pose, so no error builds up from
 * step to step.
 */
#include "fendry3d/query/nonlinear_rigid_motion.hpp"

namespace fendry3d {

Pose NonlinearRigidMotion::position_at_time(float t) const {
    const Vec3 center = start.transform_point(local_center);
    // The identity exactly when the rotation vector is zero.
    const Quat rot = Quat::from_scaled_axis(angular_velocity * t);
    // The offset from the centre to the frame's origin turns with rot, while the centre itself
    // only translates.
    return {rot * start.rotation, center + linear_velocity * t + rot.rotate(start.translation - center)};
}

void NonlinearRigidMotion::freeze(float t) {
    // This must come first, since it reads the velocities cleared below.
    start = position_at_time(t);
    linear_velocity = Vec3::zeros();
    angular_velocity = Vec3::zeros();
}

NonlinearRigidMotion NonlinearRigidMotion::prepend(const Pose& pose) const {
    const Pose new_start = start * pose;
    const Vec3 world_center = start.transform_point(local_center);
    return {new_start, new_start.inverse_transform_point(world_center), linear_velocity, angular_velocity};
}

}  // namespace fendry3d
