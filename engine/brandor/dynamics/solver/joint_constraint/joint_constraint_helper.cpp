#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_helper.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Quat;
using fendry3d::Vec3;

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// Impulse bounds and target of a limit row on a measured value `x` with bounds [lo, hi]: a side of
// the limit that is reached (or passed) may push without bound, the other side not at all, so a value
// strictly inside the limits gives bounds [0, 0] and the row applies nothing. The bounds are true
// infinities, which no lock row has, so limit rows never project other rows.
void apply_limit_rule(JointConstraint<float>& c, float x, float lo, float hi, float erp_inv_dt) {
    c.impulse_bounds = {x <= lo ? -INF : 0.0f, hi <= x ? INF : 0.0f};
    c.rhs = erp_inv_dt * (std::max(x - hi, 0.0f) - std::max(lo - x, 0.0f));
}

// The target velocity of a linear motor at position `x`, lowered or raised so that one substep of
// `inv_dt` (1/s) cannot carry the axis past `limit`.
float clamp_motor_velocity(float x, const JointAxisLimit& limit, float target_vel, float inv_dt) {
    const float v_min = (limit.min - x) * inv_dt;
    if (target_vel < v_min) return v_min;
    return std::min((limit.max - x) * inv_dt, target_vel);
}

// The parts every motor row shares: bounds ± max_force · dt, the motor's softness, the kind and the
// axis. Returns the motor's erp_inv_dt (1/s).
float apply_motor(JointConstraint<float>& c, float dt, int axis, const JointAxisMotor& motor) {
    const MotorCoefficients coefficients = combine_coefficients(motor.model, dt, motor.stiffness, motor.damping);
    c.kind = JointRowKind::Motor;
    c.axis = static_cast<uint64_t>(axis);
    c.impulse_bounds = {-(motor.max_force * dt), motor.max_force * dt};
    c.cfm = coefficients.cfm;
    c.cfm_scale = coefficients.cfm_scale;
    return coefficients.erp_inv_dt;
}

// erp_inv_dt · error, or 0 when the motor has no stiffness, whatever the error (an infinite error
// must not turn into NaN).
float position_term(float erp_inv_dt, float error) { return erp_inv_dt == 0.0f ? 0.0f : erp_inv_dt * error; }

// The lowest axis of a non-empty mask.
int lowest_axis(JointAxesMask mask) { return std::countr_zero(static_cast<unsigned>(mask.bits)); }

LaneVec3<float> divided(const LaneVec3<float>& v, float d) { return {v.x / d, v.y / d, v.z / d}; }

}  // namespace

template <class R>
LaneVec3<R> JointConstraintHelper<R>::coupled_offset(JointAxesMask coupled) const
    requires std::same_as<R, float>
{
    LaneVec3<float> offset = LaneVec3<float>::zeros();
    for (int k = 0; k < 3; ++k) {
        if (coupled.contains(static_cast<JointAxis>(k))) offset += basis[k] * lin_err.dot(basis[k]);
    }
    return offset;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::motor_angular(const JointRowContext<R>& ctx, float dt, int axis,
                                                           const JointAxisMotor& motor) const
    requires std::same_as<R, float>
{
    // The motor turns about frame 1's own axis, not about the lock rows' angular directions.
    const LaneVec3<float>& a = basis[axis - 3];
    JointConstraint<float> c = row(ctx, LaneVec3<float>::zeros(), a, a);
    const float erp_inv_dt = apply_motor(c, dt, axis, motor);

    const float s = std::clamp(lane_component(ang_err, axis - 3), -1.0f, 1.0f);
    const float angle = 2.0f * std::asin(s) - motor.target_pos;
    // The same error one turn the other way; the nearer one wins, and at exactly half a turn the
    // wrapped one, since the comparison is strict.
    const float wrapped = angle - (std::signbit(angle) ? -1.0f : 1.0f) * JOINT_TWO_PI;
    const float error = std::fabs(angle) < std::fabs(wrapped) ? angle : wrapped;
    c.rhs = position_term(erp_inv_dt, error) - motor.target_vel;
    c.rhs_wo_bias = c.rhs;
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::motor_linear(const JointRowContext<R>& ctx, float dt, float inv_dt,
                                                          int axis, const JointAxisMotor& motor,
                                                          const JointAxisLimit* limit) const
    requires std::same_as<R, float>
{
    const LaneVec3<float>& n = basis[axis];
    JointConstraint<float> c = row(ctx, n, lever1.cross(n), lever2.cross(n));
    const float erp_inv_dt = apply_motor(c, dt, axis, motor);

    const float x = lin_err.dot(n);
    const float v = limit != nullptr ? clamp_motor_velocity(x, *limit, motor.target_vel, inv_dt) : motor.target_vel;
    c.rhs = position_term(erp_inv_dt, x - motor.target_pos) - v;
    c.rhs_wo_bias = c.rhs;
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::motor_linear_coupled(const JointRowContext<R>& ctx, float dt,
                                                                  float inv_dt, int axis, JointAxesMask coupled,
                                                                  const JointAxisMotor& motor,
                                                                  const JointAxisLimit* limit) const
    requires std::same_as<R, float>
{
    const LaneVec3<float> offset = coupled_offset(coupled);
    const float d = offset.norm();
    const LaneVec3<float> u = d < fendry3d::TINY_DENOMINATOR ? LaneVec3<float>::zeros() : divided(offset, d);
    JointConstraint<float> c = row(ctx, u, lever1.cross(u), lever2.cross(u));
    const float erp_inv_dt = apply_motor(c, dt, axis, motor);

    const float v = limit != nullptr ? clamp_motor_velocity(d, *limit, motor.target_vel, inv_dt) : motor.target_vel;
    c.rhs = position_term(erp_inv_dt, d - motor.target_pos) - v;
    c.rhs_wo_bias = c.rhs;
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::limit_angular(const JointRowContext<R>& ctx, int axis,
                                                           const JointAxisLimit& limit,
                                                           const JointSoftnessCoefficients<R>& softness) const
    requires std::same_as<R, float>
{
    const LaneVec3<float>& a = ang_basis[axis - 3];
    JointConstraint<float> c = row(ctx, LaneVec3<float>::zeros(), a, a);
    c.kind = JointRowKind::Limit;
    c.axis = static_cast<uint64_t>(axis);
    c.cfm_scale = softness.cfm_scale;
    // The error is sin(θ/2) times the axis, so the limits are compared as sines of half-angles.
    // The sine only grows with the angle on [−π, π]; beyond that a wider limit would become a
    // narrower one (or one the joint already breaks), so the limits are clamped to it first.
    const float lo = std::sin(std::clamp(limit.min, -fendry3d::PI, fendry3d::PI) / 2.0f);
    const float hi = std::sin(std::clamp(limit.max, -fendry3d::PI, fendry3d::PI) / 2.0f);
    apply_limit_rule(c, lane_component(ang_err, axis - 3), lo, hi, softness.erp_inv_dt);
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::limit_linear(const JointRowContext<R>& ctx, int axis,
                                                          const JointAxisLimit& limit,
                                                          const JointSoftnessCoefficients<R>& softness) const
    requires std::same_as<R, float>
{
    const LaneVec3<float>& n = basis[axis];
    JointConstraint<float> c = row(ctx, n, lever1.cross(n), lever2.cross(n));
    c.kind = JointRowKind::Limit;
    c.axis = static_cast<uint64_t>(axis);
    c.cfm_scale = softness.cfm_scale;
    apply_limit_rule(c, lin_err.dot(n), limit.min, limit.max, softness.erp_inv_dt);
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::limit_angular_coupled(const JointRowContext<R>& ctx, int axis,
                                                                   JointAxesMask coupled, const Quat& rotation2,
                                                                   const JointAxisLimit& limit,
                                                                   const JointSoftnessCoefficients<R>& softness) const
    requires std::same_as<R, float>
{
    const JointAxesMask coupled_ang = coupled & JointAxesMask::ANG_AXES;
    const int count = std::popcount(static_cast<unsigned>(coupled_ang.bits));
    if (count != 2) {
        fendry3d::panic("assertion `left == right` failed\n  left: " + std::to_string(count) + "\n right: 2");
    }
    // The free angular axis: the angle is the one between the two frames' copies of it.
    const int free = lowest_axis(~coupled_ang & JointAxesMask::ANG_AXES) - 3;
    const LaneVec3<float> axis1 = basis[free];
    const LaneVec3<float> axis2 = joint_constraint_detail::rotation_columns(LaneQuat<float>::splat(rotation2))[free];
    const Vec3 from{axis1.x, axis1.y, axis1.z};
    const Quat q = Quat::rotation_between(from, {axis2.x, axis2.y, axis2.z});

    const float m = q.imag().norm();
    float angle = 0.0f;
    Vec3 u;
    bool has_axis = false;
    if (m >= 1.0e-8f) {
        angle = 2.0f * std::atan2(m, q.w);
        // NaN counts as non-zero here.
        if (angle != 0.0f) {
            u = q.imag() / m;
            has_axis = true;
        }
    }
    if (!has_axis) {
        // No rotation to take an axis from: any axis orthogonal to the free axis serves.
        angle = 0.0f;
        u = from.any_orthonormal();
    }
    const LaneVec3<float> a = joint_constraint_detail::lane_vec(u);
    JointConstraint<float> c = row(ctx, LaneVec3<float>::zeros(), a, a);
    c.kind = JointRowKind::Limit;
    c.axis = static_cast<uint64_t>(axis);
    c.cfm_scale = softness.cfm_scale;
    apply_limit_rule(c, angle, limit.min, limit.max, softness.erp_inv_dt);
    if (std::isnan(c.rhs)) c.rhs = 0.0f;
    return c;
}

template <class R>
JointConstraint<R> JointConstraintHelper<R>::limit_linear_coupled(const JointRowContext<R>& ctx, float inv_dt,
                                                                  int axis, JointAxesMask coupled,
                                                                  const JointAxisLimit& limit,
                                                                  const JointSoftnessCoefficients<R>& softness) const
    requires std::same_as<R, float>
{
    const LaneVec3<float> offset = coupled_offset(coupled);
    const float d = offset.norm();
    const LaneVec3<float> u = d >= fendry3d::TINY_DENOMINATOR || std::isnan(d) ? divided(offset, d) : LaneVec3<float>::zeros();
    JointConstraint<float> c = row(ctx, u, lever1.cross(u), lever2.cross(u));
    c.kind = JointRowKind::Limit;
    c.axis = static_cast<uint64_t>(axis);
    c.cfm_scale = softness.cfm_scale;
    // Only the maximum counts: the row pulls, never pushes. Below the maximum it lets the distance
    // grow by the remaining slack within the substep; beyond it, it pulls the excess out.
    c.impulse_bounds = {0.0f, INF};
    c.rhs_wo_bias = inv_dt * std::min(d - limit.max, 0.0f);
    c.rhs = softness.erp_inv_dt * std::max(d - limit.max, 0.0f) + c.rhs_wo_bias;
    return c;
}

template struct JointConstraintHelper<float>;

// ---- Row generation: each joint's rows, rebuilt by the helper at every solver substep.

namespace {

using joint_constraint_detail::check_index;

bool has_axis(JointAxesMask mask, int axis) { return mask.contains(static_cast<JointAxis>(axis)); }

// Appends rows to a row range handed to an update, refusing to write past its end.
template <class R>
class RowWriter {
public:
    explicit RowWriter(std::span<JointConstraint<R>> out) : out_(out) {}
    void push(const JointConstraint<R>& row) { next() = row; }
    // The next row, for the caller to write over whole.
    JointConstraint<R>& next() {
        check_index(len_, out_.size());
        return out_[len_++];
    }
    std::size_t len() const { return len_; }
    // The rows written since position `from`.
    std::span<JointConstraint<R>> since(std::size_t from) const { return out_.subspan(from, len_ - from); }

private:
    std::span<JointConstraint<R>> out_;
    std::size_t len_ = 0;
};

}  // namespace

template <class R>
std::size_t JointConstraint<R>::update(const SubstepParameters& params, uint64_t joint_index,
                                       const JointSolverBody<float>& body1, const JointSolverBody<float>& body2,
                                       const JointFrame<float>& frame1, const JointFrame<float>& frame2,
                                       const GenericJoint& joint, std::span<JointConstraint> out)
    requires std::same_as<R, float>
{
    using Helper = JointConstraintHelper<float>;
    const float dt = params.dt;
    const float inv_dt = params.inv_dt;
    const auto softness = JointSoftnessCoefficients<float>::from(joint.softness.natural_frequency,
                                                                 joint.softness.damping_ratio, dt);
    const JointAxesMask locked = joint.locked_axes;
    const Helper helper(frame1, frame2, body1.world_com, body2.world_com, locked);
    // Limits and motors on locked axes have nothing left to do.
    const JointAxesMask limit = joint.limit_axes & ~locked;
    const JointAxesMask motor = joint.motor_axes & ~locked;
    const JointAxesMask coupled = joint.coupled_axes;
    const JointAxesMask coupled_lin = coupled & JointAxesMask::LIN_AXES;
    const JointAxesMask coupled_ang = coupled & JointAxesMask::ANG_AXES;
    const JointRowContext<float> ctx{joint_index, body1, body2};
    const auto limit_of = [&](int axis) { return has_axis(limit, axis) ? &joint.limits[axis] : nullptr; };

    RowWriter<float> rows(out);

    // Motors first, finalised on their own so that the lock rows never project them away.
    for (int i = 3; i < 6; ++i) {
        if (has_axis(motor, i) && !has_axis(coupled, i)) rows.push(helper.motor_angular(ctx, dt, i, joint.motors[i]));
    }
    for (int i = 0; i < 3; ++i) {
        if (has_axis(motor, i) && !has_axis(coupled, i)) {
            rows.push(helper.motor_linear(ctx, dt, inv_dt, i, joint.motors[i], limit_of(i)));
        }
    }
    if (motor.intersects(coupled_lin)) {
        const int r = lowest_axis(coupled_lin);
        rows.push(helper.motor_linear_coupled(ctx, dt, inv_dt, r, coupled, joint.motors[r], limit_of(r)));
    }
    Helper::finalize_constraints(rows.since(0));

    // Then locks and limits.
    const std::size_t second_batch = rows.len();
    for (int i = 3; i < 6; ++i) {
        if (has_axis(locked, i)) helper.lock_angular(rows.next(), ctx, i - 3, softness);
    }
    for (int i = 0; i < 3; ++i) {
        if (has_axis(locked, i)) helper.lock_linear(rows.next(), ctx, i, softness);
    }
    for (int i = 3; i < 6; ++i) {
        if (has_axis(limit, i) && !has_axis(coupled, i)) {
            rows.push(helper.limit_angular(ctx, i, joint.limits[i], softness));
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (has_axis(limit, i) && !has_axis(coupled, i)) {
            rows.push(helper.limit_linear(ctx, i, joint.limits[i], softness));
        }
    }
    if (!coupled_ang.is_empty()) {
        const int g = lowest_axis(coupled_ang);
        if (has_axis(limit, g)) {
            rows.push(helper.limit_angular_coupled(ctx, g, coupled, frame2.rotation.lane(0), joint.limits[g],
                                                   softness));
        }
    }
    if (!coupled_lin.is_empty()) {
        const int r = lowest_axis(coupled_lin);
        if (has_axis(limit, r)) {
            rows.push(helper.limit_linear_coupled(ctx, inv_dt, r, coupled, joint.limits[r], softness));
        }
    }
    Helper::finalize_constraints(rows.since(second_batch));
    return rows.len();
}

template <class R>
std::size_t JointConstraint<R>::update(const SubstepParameters& params, const JointIndex& joint_indices,
                                       const JointSolverBody<SimdReal>& body1, const JointSolverBody<SimdReal>& body2,
                                       const JointFrame<SimdReal>& frame1, const JointFrame<SimdReal>& frame2,
                                       JointAxesMask locked, SimdReal natural_frequency, SimdReal damping_ratio,
                                       std::span<JointConstraint> out, bool one_lane_order)
    requires std::same_as<R, SimdReal>
{
    return write_lock_rows(params.dt, joint_indices, body1, body2, frame1, frame2, locked, natural_frequency,
                           damping_ratio, out, one_lane_order);
}

// The updates of each form, one by one: an instantiation of the whole class would, on some
// compilers, also instantiate the members whose constraints the form does not meet.
template std::size_t JointConstraint<float>::update(const SubstepParameters&, uint64_t, const JointSolverBody<float>&,
                                                    const JointSolverBody<float>&, const JointFrame<float>&,
                                                    const JointFrame<float>&, const GenericJoint&,
                                                    std::span<JointConstraint<float>>);
template std::size_t JointConstraint<SimdReal>::update(const SubstepParameters&, const JointIndex&,
                                                       const JointSolverBody<SimdReal>&,
                                                       const JointSolverBody<SimdReal>&, const JointFrame<SimdReal>&,
                                                       const JointFrame<SimdReal>&, JointAxesMask, SimdReal, SimdReal,
                                                       std::span<JointConstraint<SimdReal>>, bool);

}  // namespace brandor
