#pragma once

// The description of every joint: two body-local frames and, for each of the six relative degrees of
// freedom between them, whether it is locked, limited, motorised or coupled with its siblings.

#include <array>
#include <cstdint>

#include "fendry3d/math.hpp"

namespace brandor {

// One relative degree of freedom between the two joint frames, expressed in frame 1; axis n is bit n of a
// JointAxesMask.
enum class JointAxis : std::uint8_t {
    LinX = 0,
    LinY = 1,
    LinZ = 2,
    AngX = 3,
    AngY = 4,
    AngZ = 5,
};

// Number of relative degrees of freedom of a joint.
inline constexpr std::size_t JOINT_AXIS_COUNT = 6;

// A set of joint axes, one bit per JointAxis.
struct JointAxesMask {
    std::uint8_t bits = 0;

    static const JointAxesMask LIN_X;
    static const JointAxesMask LIN_Y;
    static const JointAxesMask LIN_Z;
    static const JointAxesMask ANG_X;
    static const JointAxesMask ANG_Y;
    static const JointAxesMask ANG_Z;
    static const JointAxesMask LIN_AXES;
    static const JointAxesMask ANG_AXES;
    static const JointAxesMask LOCKED_REVOLUTE_AXES;
    static const JointAxesMask LOCKED_PRISMATIC_AXES;
    static const JointAxesMask LOCKED_FIXED_AXES;
    static const JointAxesMask LOCKED_SPHERICAL_AXES;
    static const JointAxesMask FREE_REVOLUTE_AXES;
    static const JointAxesMask FREE_PRISMATIC_AXES;
    static const JointAxesMask FREE_FIXED_AXES;
    static const JointAxesMask FREE_SPHERICAL_AXES;

    static constexpr JointAxesMask empty() { return {}; }
    // The mask holding only `axis`.
    static constexpr JointAxesMask of(JointAxis axis) {
        return {static_cast<std::uint8_t>(1u << static_cast<unsigned>(axis))};
    }

    constexpr bool is_empty() const { return bits == 0; }
    constexpr bool contains(JointAxis axis) const { return (bits & of(axis).bits) != 0; }
    // True when every axis of `other` is in this mask.
    constexpr bool contains_all(JointAxesMask other) const { return (bits & other.bits) == other.bits; }
    // True when the two masks share an axis.
    constexpr bool intersects(JointAxesMask other) const { return (bits & other.bits) != 0; }

    constexpr JointAxesMask operator|(JointAxesMask o) const { return {static_cast<std::uint8_t>(bits | o.bits)}; }
    constexpr JointAxesMask operator&(JointAxesMask o) const { return {static_cast<std::uint8_t>(bits & o.bits)}; }
    constexpr JointAxesMask operator~() const { return {static_cast<std::uint8_t>(~bits)}; }
    constexpr JointAxesMask& operator|=(JointAxesMask o) { bits = static_cast<std::uint8_t>(bits | o.bits); return *this; }
    constexpr JointAxesMask& operator&=(JointAxesMask o) { bits = static_cast<std::uint8_t>(bits & o.bits); return *this; }
    constexpr bool operator==(const JointAxesMask&) const = default;
};

inline constexpr JointAxesMask JointAxesMask::LIN_X{1};
inline constexpr JointAxesMask JointAxesMask::LIN_Y{2};
inline constexpr JointAxesMask JointAxesMask::LIN_Z{4};
inline constexpr JointAxesMask JointAxesMask::ANG_X{8};
inline constexpr JointAxesMask JointAxesMask::ANG_Y{16};
inline constexpr JointAxesMask JointAxesMask::ANG_Z{32};
inline constexpr JointAxesMask JointAxesMask::LIN_AXES{7};
inline constexpr JointAxesMask JointAxesMask::ANG_AXES{56};
inline constexpr JointAxesMask JointAxesMask::LOCKED_REVOLUTE_AXES{55};
inline constexpr JointAxesMask JointAxesMask::LOCKED_PRISMATIC_AXES{62};
inline constexpr JointAxesMask JointAxesMask::LOCKED_FIXED_AXES{63};
inline constexpr JointAxesMask JointAxesMask::LOCKED_SPHERICAL_AXES{7};
inline constexpr JointAxesMask JointAxesMask::FREE_REVOLUTE_AXES{8};
inline constexpr JointAxesMask JointAxesMask::FREE_PRISMATIC_AXES{1};
inline constexpr JointAxesMask JointAxesMask::FREE_FIXED_AXES{0};
inline constexpr JointAxesMask JointAxesMask::FREE_SPHERICAL_AXES{56};

// Bounds of one axis's relative position (metres for linear axes, radians for angular ones), with the
// impulse of its limit row in the last step (N·s, or N·m·s for angular axes), written by the solver.
struct JointAxisLimit {
    float min = -fendry3d::F32_MAX;
    float max = fendry3d::F32_MAX;
    float impulse = 0.0f;

    constexpr bool operator==(const JointAxisLimit&) const = default;
};

// How a motor's stiffness and damping are read by the solver.
enum class MotorModel : std::uint8_t {
    // Per unit of effective mass: the solver scales the softness by the row's effective inverse mass,
    // so a motor behaves alike on light and heavy bodies. Every motor this library builds uses it.
    AccelerationBased = 0,
    // Directly, as a spring constant and damping coefficient. Any value other than 0 means this.
    ForceBased = 1,
};

// What one motor row takes from its motor: how fast it pulls a position error out (1/s) and its
// softness, either per unit of the row's effective inverse mass (`cfm_scale`) or absolute (`cfm`).
struct MotorCoefficients {
    float erp_inv_dt = 0.0f;
    float cfm_scale = 0.0f;
    float cfm = 0.0f;
};

// The coefficients of a motor row of `model` with the given stiffness and damping over a substep of
// `dt` seconds. A denominator that is all but zero gives 0 instead of its inverse, so a motor with
// neither stiffness nor damping is rigid in velocity and pulls no position error.
inline MotorCoefficients combine_coefficients(MotorModel model, float dt, float stiffness, float damping) {
    const float inv_den0 = fendry3d::inv_unless_tiny(damping + dt * stiffness);
    const float inv_den1 = fendry3d::inv_unless_tiny(dt * damping + dt * dt * stiffness);
    MotorCoefficients out;
    out.erp_inv_dt = stiffness * inv_den0;
    if (model == MotorModel::AccelerationBased) {
        out.cfm_scale = inv_den1;
    } else {
        out.cfm = inv_den1;
    }
    return out;
}

// A motor on one axis: drives the axis towards a target position (stiffness) and a target velocity
// (damping), with an impulse bounded by `max_force` times the substep time.
struct JointAxisMotor {
    float target_vel = 0.0f;  // metres or radians per second
    float target_pos = 0.0f;  // metres or radians
    float stiffness = 0.0f;
    float damping = 0.0f;
    float max_force = fendry3d::F32_MAX;  // N, or N·m for angular axes
    float impulse = 0.0f;                 // accumulated impulse of the motor row in the last step
    MotorModel model = MotorModel::AccelerationBased;

    constexpr bool operator==(const JointAxisMotor&) const = default;
};

// How stiffly lock and limit rows pull a violated joint back.
struct JointSoftness {
    float natural_frequency = 1.0e6f;  // Hz
    float damping_ratio = 1.0f;

    constexpr bool operator==(const JointSoftness&) const = default;
};

// Whether a joint takes part in the simulation.
enum class JointEnabled : std::uint8_t {
    Enabled = 0,
    // Switched off because one of its bodies is switched off; switched on again with the body.
    DisabledByAttachedBody = 1,
};

// A joint's description: frames, axis masks, limits, motors and softness. Setters only ever add axes
// to the masks; `locked_axes` is given whole at construction.
struct GenericJoint {
    // Joint frame in the first body's local space; its axes are the joint's axes.
    fendry3d::Pose local_frame1 = fendry3d::Pose::identity();
    // Joint frame in the second body's local space.
    fendry3d::Pose local_frame2 = fendry3d::Pose::identity();
    std::array<JointAxisLimit, JOINT_AXIS_COUNT> limits{};
    JointSoftness softness{};
    std::array<JointAxisMotor, JOINT_AXIS_COUNT> motors{};
    // Axes held at zero relative motion and zero relative offset.
    JointAxesMask locked_axes{};
    // Axes whose relative position stays within their limits.
    JointAxesMask limit_axes{};
    // Axes driven by their motor.
    JointAxesMask motor_axes{};
    // Linear axes treated as one radial distance, or angular axes treated as one angle.
    JointAxesMask coupled_axes{};
    JointEnabled enabled_state = JointEnabled::Enabled;
    // When false, the bodies joined by this joint do not collide with each other.
    bool contacts_enabled = true;

    constexpr bool operator==(const GenericJoint&) const = default;

    bool is_enabled() const { return enabled_state == JointEnabled::Enabled; }

    // Keeps the axis's relative position within [min, max] (its accumulated impulse is kept).
    void set_limits(JointAxis axis, float min, float max);
    // Turns frame 1 so that its X axis is `axis` (a unit vector in body 1's space); translation kept.
    void set_local_axis1(const fendry3d::Vec3& axis);
    // Turns frame 2 so that its X axis is `axis` (a unit vector in body 2's space); translation kept.
    void set_local_axis2(const fendry3d::Vec3& axis);
    // Drives the axis towards `target_pos` with zero target velocity; `max_force`, `impulse` and
    // `model` of the motor are kept.
    void set_motor_position(JointAxis axis, float target_pos, float stiffness, float damping);
    // Drives the axis's relative velocity towards `target_vel` with the given damping factor and no
    // stiffness; the target position is kept.
    void set_motor_velocity(JointAxis axis, float target_vel, float factor);

    // A rotation carrying the X axis onto `axis`, from the orthonormal completion of Duff et al.
    // (2017). It is not normalised again: an axis that is not of unit length gives a quaternion that is
    // not of unit length.
    static fendry3d::Quat complete_ang_frame(const fendry3d::Vec3& axis);
};

// Index of `axis` into a joint's per-axis arrays; stops the operation for a value outside 0 to 5 (an
// enum can be forced to hold one) instead of writing past the arrays.
std::size_t joint_axis_index(JointAxis axis);

}  // namespace brandor
