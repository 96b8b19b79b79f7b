#pragma once

// The accepted range of every host number, and the checks the exports share. Within these ranges a
// step stays finite: positions stay where section keys tell block coordinates apart and where
// single precision still resolves a block, and speeds, masses, inertias, forces and time steps stay
// small enough that no product the solver forms overflows single precision. A value outside its
// range is refused with a message that names the range; every check is made on the value the
// engine will use, that is after narrowing to single precision where it is narrowed.

#include "fendry3d/math.hpp"

#include <cstdint>
#include <string_view>

namespace vlx_brandor::host_ranges {

// A closed range of accepted values and the refusal that names it.
struct Range {
    double lo;
    double hi;
    std::string_view refusal;

    // Whether `value` lies in the range; NaN never does.
    bool contains(double value) const { return value >= lo && value <= hi; }
};

// Positions, anchors, lever points and origins, metres (block coordinates): section keys keep 22
// bits of a section's x and z, so block coordinates are told apart within ±2^25.
inline constexpr double REACH = 33554432.0;
inline constexpr Range POSITION{-REACH, REACH, "position must be within -33554432 and 33554432 m"};
inline constexpr Range POINT{-REACH, REACH, "point must be within -33554432 and 33554432 m"};
inline constexpr Range ANCHOR{-REACH, REACH, "anchor must be within -33554432 and 33554432 m"};
inline constexpr Range CENTER_OF_MASS{-REACH, REACH, "center of mass must be within -33554432 and 33554432 m"};
inline constexpr Range ORIGIN{-REACH, REACH, "origin must be within -33554432 and 33554432 m"};
// A box's half extents, metres; the lower end (greater than 0) is checked where the box is built.
inline constexpr Range HALF_EXTENT{0.0, REACH, "half extents must be at most 33554432 m"};
// Masses, kg; the lower end (not negative, and large enough to invert) is checked where the mass
// is used.
inline constexpr Range MASS{0.0, 1e12, "mass must be at most 1e12 kg"};
// Elements of a host inertia matrix, kg·m².
inline constexpr Range INERTIA{-1e18, 1e18, "inertia must be within -1e18 and 1e18 kg m2"};
// Each component of a linear (m/s) and angular (rad/s) velocity the host gives or causes.
inline constexpr Range LINEAR_VELOCITY{-1e4, 1e4, "linear velocity must stay within -10000 and 10000 m/s"};
inline constexpr Range ANGULAR_VELOCITY{-1e4, 1e4, "angular velocity must stay within -10000 and 10000 rad/s"};
// Each component of the surface velocity a host callback answers for a block, m/s.
inline constexpr Range SURFACE_VELOCITY{-1e4, 1e4,
                                        "onCollision surface velocity must be within -10000 and 10000 m/s"};
// The time step of `step`, seconds; the lower end (finite, not negative) is checked with it.
inline constexpr Range TIME_STEP{0.0, 10.0, "time step must be at most 10 s"};
// Each component of a chart's gravity, m/s².
inline constexpr Range GRAVITY{-1e4, 1e4, "gravity must be within -10000 and 10000 m/s2"};
// The damping of the bodies a chart makes, 1/s.
inline constexpr Range BODY_DAMPING{0.0, 1e6, "body damping must be at most 1e6"};
// The contact softness: natural frequency (Hz) and damping ratio.
inline constexpr Range CONTACT_FREQUENCY{0.0, 1e6, "contact frequency must be at most 1e6 Hz"};
inline constexpr Range CONTACT_DAMPING_RATIO{1e-3, 1e6, "contact damping ratio must be within 0.001 and 1e6"};
// A voxel collider: friction factor, buoyancy factor, restitution, and the coordinates of its
// boxes in the block's own frame (the block spans 0 to 1).
inline constexpr Range FRICTION{0.0, 1e3, "friction must be within 0 and 1000"};
inline constexpr Range BUOYANCY{-1e3, 1e3, "buoyancy must be within -1000 and 1000"};
inline constexpr Range RESTITUTION{0.0, 1.0, "restitution must be within 0 and 1"};
inline constexpr Range BLOCK_BOX{-16.0, 16.0, "box must lie within -16 and 16 of its block"};
// Joint motors: target position (metres or radians), stiffness and damping.
inline constexpr Range MOTOR_TARGET{-REACH, REACH, "motor target must be within -33554432 and 33554432"};
inline constexpr Range MOTOR_GAIN{0.0, 1e12, "motor stiffness and damping must be within 0 and 1e12"};
// The largest length of a host rotation quaternion: a rotation by q scales lengths by |q|².
inline constexpr double QUATERNION_LENGTH_LIMIT = 1e3;

// Iteration counts: a step costs about solver × (PGS + stabilization) sweeps over every contact.
inline constexpr std::uint64_t SOLVER_ITERATION_LIMIT = 128;
inline constexpr std::uint64_t INTERNAL_ITERATION_LIMIT = 32;

// A host double narrowed to f32, rounding to nearest; beyond the f32 range it becomes ±infinity
// (or ±3.4028235e38 when it rounds down to it), as the rounding rule gives.
float to_f32(double value);

// A host int that counts something, as an unsigned 64-bit count; a negative value fails with
// `message`.
std::uint64_t non_negative_count(std::int32_t value, std::string_view message);

// `value` narrowed to f32, which must lie in `range`.
float narrowed(double value, const Range& range);

// (x, y, z) narrowed to f32; each component must lie in `range`.
fendry3d::Vec3 narrowed(double x, double y, double z, const Range& range);

// Fails with `range.refusal` unless `value`, and the f32 it narrows to, lie in `range`. For values
// the library keeps in double precision.
double kept(double value, const Range& range);

// Fails with `range.refusal` when a component of `next` lies outside `range` and further out than
// the same component of `previous`: a change may not push a velocity out of its range, but a body
// the simulation has carried beyond it may still be slowed.
void check_change(const fendry3d::Vec3& previous, const fendry3d::Vec3& next, const Range& range);

// An iteration count of at most `limit`; a negative count fails with `negative`, a larger one with
// "{what} must be at most {limit}".
std::uint64_t iteration_count(std::int32_t value, std::uint64_t limit, std::string_view what);

}  // namespace vlx_brandor::host_ranges
