#include "engine/brandor/dynamics/joint/generic_joint.hpp"

#include <cmath>

#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Quat;
using fendry3d::Vec3;

std::size_t joint_axis_index(JointAxis axis) {
    const auto index = static_cast<std::size_t>(axis);
    if (index >= JOINT_AXIS_COUNT) fendry3d::panic_index_out_of_bounds(JOINT_AXIS_COUNT, index);
    return index;
}

void GenericJoint::set_limits(JointAxis axis, float min, float max) {
    JointAxisLimit& limit = limits[joint_axis_index(axis)];
    limit.min = min;
    limit.max = max;
    limit_axes |= JointAxesMask::of(axis);
}

void GenericJoint::set_local_axis1(const Vec3& axis) { local_frame1.rotation = complete_ang_frame(axis); }

void GenericJoint::set_local_axis2(const Vec3& axis) { local_frame2.rotation = complete_ang_frame(axis); }

void GenericJoint::set_motor_position(JointAxis axis, float target_pos, float stiffness, float damping) {
    JointAxisMotor& motor = motors[joint_axis_index(axis)];
    motor.target_vel = 0.0f;
    motor.target_pos = target_pos;
    motor.stiffness = stiffness;
    motor.damping = damping;
    motor_axes |= JointAxesMask::of(axis);
}

void GenericJoint::set_motor_velocity(JointAxis axis, float target_vel, float factor) {
    JointAxisMotor& motor = motors[joint_axis_index(axis)];
    motor.target_vel = target_vel;
    motor.stiffness = 0.0f;
    motor.damping = factor;
    motor_axes |= JointAxesMask::of(axis);
}

Quat GenericJoint::complete_ang_frame(const Vec3& n) {
    // Complete n to the basis (n, u, w) (Duff et al. 2017). The sign is taken from z's sign bit, so
    // -0.0 counts as negative and s + z never vanishes for a unit vector.
    const float s = std::signbit(n.z) ? -1.0f : 1.0f;
    const float a = -1.0f / (s + n.z);
    const float b = n.x * n.y * a;
    const Vec3 u{1.0f + s * n.x * n.x * a, s * b, -s * n.x};
    const Vec3 w{b, s + n.y * n.y * a, -n.y};

    // Quaternion of the matrix with columns (n, u, w): pick the largest of |x|, |y|, |z|, |w| by the
    // usual branch on the diagonal, so the square root is taken of the largest argument. m_ij is
    // row i, column j.
    const float m00 = n.x, m10 = n.y, m20 = n.z;
    const float m01 = u.x, m11 = u.y, m21 = u.z;
    const float m02 = w.x, m12 = w.y, m22 = w.z;
    Quat q;
    if (m22 <= 0.0f) {
        if (m11 - m00 <= 0.0f) {
            const float c = std::sqrt(1.0f + m00 - m11 - m22) * 0.5f;
            const float f = 0.25f / c;
            q = {c, (m01 + m10) * f, (m02 + m20) * f, (m21 - m12) * f};
        } else {
            const float c = std::sqrt(1.0f - m00 + m11 - m22) * 0.5f;
            const float f = 0.25f / c;
            q = {(m01 + m10) * f, c, (m12 + m21) * f, (m02 - m20) * f};
        }
    } else {
        if (m11 + m00 <= 0.0f) {
            const float c = std::sqrt(1.0f - m00 - m11 + m22) * 0.5f;
            const float f = 0.25f / c;
            q = {(m02 + m20) * f, (m12 + m21) * f, c, (m10 - m01) * f};
        } else {
            const float c = std::sqrt(1.0f + m00 + m11 + m22) * 0.5f;
            const float f = 0.25f / c;
            q = {(m21 - m12) * f, (m02 - m20) * f, (m10 - m01) * f, c};
        }
    }
    return q;
}

}  // namespace brandor
