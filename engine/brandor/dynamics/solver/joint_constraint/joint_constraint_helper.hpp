#pragma once

// The world-space quantities of a joint at one substep (axes, errors, lever arms) and the row
// builders that turn them into constraint rows, for one lane or four.

#include <array>
#include <concepts>
#include <cstddef>
#include <span>

#include "engine/brandor/dynamics/joint/generic_joint.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"
#include "engine/brandor/dynamics/solver/simd.hpp"

namespace brandor {

// 2π as the nearest f32, the value joint softness and angle wrapping are defined with.
inline constexpr float JOINT_TWO_PI = 6.2831855f;

// How stiffly lock and limit rows pull a position error out at substep time h.
template <class R>
struct JointSoftnessCoefficients {
    // Fraction of the error removed per second, 1/s.
    R erp_inv_dt{};
    // Softness per unit of the row's effective inverse mass.
    R cfm_scale{};

    // From the natural frequency (Hz) and damping ratio over a substep of `dt` seconds. When
    // dt · erp_inv_dt is 0 the softness is 0 (a rigid row).
    static JointSoftnessCoefficients from(R natural_frequency, R damping_ratio, float dt) {
        const R omega = R(JOINT_TWO_PI) * natural_frequency;
        const R zeta = damping_ratio;
        JointSoftnessCoefficients out;
        out.erp_inv_dt = omega / (R(2.0f) * zeta + R(dt) * omega);
        const R erp = R(dt) * out.erp_inv_dt;
        // NaN counts as non-zero, as `!=` says.
        const auto soft = erp != R(0.0f);
        const R k = R(1.0f) / erp - R(1.0f);
        const R scale = k * k / ((k + R(1.0f)) * R(4.0f) * zeta * zeta);
        out.cfm_scale = select(soft, scale, R(0.0f));
        return out;
    }
};

// What every row of one joint (or of four joints, one a lane) shares.
template <class R>
struct JointRowContext {
    typename JointLaneIndex<R>::Joint joint_index{};
    const JointSolverBody<R>& body1;
    const JointSolverBody<R>& body2;
};

// The component `i` (0, 1 or 2) of a lane vector.
template <class R>
inline R lane_component(const LaneVec3<R>& v, int i) {
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

// The joint's world-space quantities at one substep, from its two world frames F1 = (q1, t1) and
// F2 = (q2, t2) and its locked-axes mask.
template <class R>
struct JointConstraintHelper {
    // Columns of R(q1): the joint's X, Y and Z axes as carried by body 1.
    std::array<LaneVec3<R>, 3> basis;
    // Angular directions of the lock rows of ANG_X, ANG_Y and ANG_Z: the rate of change of the
    // angular error under a relative angular velocity.
    std::array<LaneVec3<R>, 3> ang_basis;
    // t2 − t1, metres.
    LaneVec3<R> lin_err;
    // Vector part of the relative rotation conj(q1) ⊗ q2, taken on the shorter way round: sin(θ/2)
    // times the rotation axis in frame 1.
    LaneVec3<R> ang_err;
    // Lever arms of the anchors from the bodies' centres of mass, metres. Body 2's anchor is t2;
    // body 1's is t2 moved back along the locked linear axes only, so that free axes get no lever.
    LaneVec3<R> lever1;
    LaneVec3<R> lever2;

    JointConstraintHelper(const JointFrame<R>& frame1, const JointFrame<R>& frame2, const LaneVec3<R>& com1,
                          const LaneVec3<R>& com2, JointAxesMask locked);

    // A row along linear direction `n` with angular directions `a1`, `a2`, everything else zero.
    static JointConstraint<R> row(const JointRowContext<R>& ctx, const LaneVec3<R>& n, const LaneVec3<R>& a1,
                                  const LaneVec3<R>& a2) {
        JointConstraint<R> c;
        write_row(c, ctx, n, a1, a2);
        return c;
    }
    // The same, written over every field of `c` in place.
    static void write_row(JointConstraint<R>& c, const JointRowContext<R>& ctx, const LaneVec3<R>& n,
                          const LaneVec3<R>& a1, const LaneVec3<R>& a2);

    // The lock row of linear axis `i` (0 to 2), written over `c`.
    void lock_linear(JointConstraint<R>& c, const JointRowContext<R>& ctx, int i,
                     const JointSoftnessCoefficients<R>& softness) const;
    // The lock row of angular axis 3 + `i` (`i` 0 to 2), written over `c`.
    void lock_angular(JointConstraint<R>& c, const JointRowContext<R>& ctx, int i,
                      const JointSoftnessCoefficients<R>& softness) const;

    // Completes a batch of rows in order: effective mass, softness and 1 / (v + cfm), and every row
    // after a lock row made orthogonal to it in the inverse-mass metric, so the rigid part of a
    // joint converges in a few Gauss-Seidel sweeps.
    static void finalize_constraints(std::span<JointConstraint<R>> rows);

    // ---- One-lane rows: motors, limits and coupled axes ----------------------------------------

    // The motor row of angular axis `axis` (3 to 5), about frame 1's axis, with the angle error
    // wrapped to the nearer turn.
    JointConstraint<R> motor_angular(const JointRowContext<R>& ctx, float dt, int axis, const JointAxisMotor& motor) const
        requires std::same_as<R, float>;
    // The motor row of linear axis `axis` (0 to 2); with `limit` its target velocity is clamped so
    // that the substep does not carry the axis past the limit.
    JointConstraint<R> motor_linear(const JointRowContext<R>& ctx, float dt, float inv_dt, int axis,
                                    const JointAxisMotor& motor, const JointAxisLimit* limit) const
        requires std::same_as<R, float>;
    // The motor row of the distance along the coupled linear axes `coupled`; `axis` names the motor.
    JointConstraint<R> motor_linear_coupled(const JointRowContext<R>& ctx, float dt, float inv_dt, int axis,
                                            JointAxesMask coupled, const JointAxisMotor& motor,
                                            const JointAxisLimit* limit) const
        requires std::same_as<R, float>;
    // The limit row of angular axis `axis` (3 to 5): the angular error compared with the sines of
    // the half limit angles.
    JointConstraint<R> limit_angular(const JointRowContext<R>& ctx, int axis, const JointAxisLimit& limit,
                                     const JointSoftnessCoefficients<R>& softness) const
        requires std::same_as<R, float>;
    // The limit row of linear axis `axis` (0 to 2).
    JointConstraint<R> limit_linear(const JointRowContext<R>& ctx, int axis, const JointAxisLimit& limit,
                                    const JointSoftnessCoefficients<R>& softness) const
        requires std::same_as<R, float>;
    // The limit row of the angle between the free axes of the two frames, when two angular axes
    // are coupled; `axis` names the limit, `rotation2` is q2.
    JointConstraint<R> limit_angular_coupled(const JointRowContext<R>& ctx, int axis, JointAxesMask coupled,
                                             const fendry3d::Quat& rotation2, const JointAxisLimit& limit,
                                             const JointSoftnessCoefficients<R>& softness) const
        requires std::same_as<R, float>;
    // The limit row of the distance along the coupled linear axes (a rope): only the maximum counts.
    JointConstraint<R> limit_linear_coupled(const JointRowContext<R>& ctx, float inv_dt, int axis,
                                            JointAxesMask coupled, const JointAxisLimit& limit,
                                            const JointSoftnessCoefficients<R>& softness) const
        requires std::same_as<R, float>;

private:
    // The offset t2 − t1 projected onto the coupled linear axes.
    LaneVec3<R> coupled_offset(JointAxesMask coupled) const
        requires std::same_as<R, float>;
};

// ---- Inline definitions ----------------------------------------------------------------------------

namespace joint_constraint_detail {

// The columns of the rotation matrix of the unit quaternion `q`.
template <class R>
inline std::array<LaneVec3<R>, 3> rotation_columns(const LaneQuat<R>& q) {
    const R two(2.0f), one(1.0f);
    const R xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z, xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const R wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    return {LaneVec3<R>(one - two * (yy + zz), two * (xy + wz), two * (xz - wy)),
            LaneVec3<R>(two * (xy - wz), one - two * (xx + zz), two * (yz + wx)),
            LaneVec3<R>(two * (xz + wy), two * (yz - wx), one - two * (xx + yy))};
}

// The rows of ½ (a bᵀ + s t I − (t [a]× + s [b]×) + [a]× [b]×) for q1 = (a, s) and q2 = (b, t):
// how the vector part of conj(q1) ⊗ q2 changes with a relative angular velocity. It is written out
// with [a]× [b]× = b aᵀ − (a · b) I.
template <class R>
inline std::array<LaneVec3<R>, 3> diff_conj1_2_rows(const LaneQuat<R>& q1, const LaneQuat<R>& q2) {
    const R half(0.5f);
    const LaneVec3<R> a = q1.imag(), b = q2.imag();
    const R s = q1.w, t = q2.w;
    const R diag = s * t - a.dot(b);
    return {LaneVec3<R>(half * (a.x * b.x + b.x * a.x + diag), half * (a.x * b.y + b.x * a.y + t * a.z + s * b.z),
                        half * (a.x * b.z + b.x * a.z - t * a.y - s * b.y)),
            LaneVec3<R>(half * (a.y * b.x + b.y * a.x - t * a.z - s * b.z), half * (a.y * b.y + b.y * a.y + diag),
                        half * (a.y * b.z + b.y * a.z + t * a.x + s * b.x)),
            LaneVec3<R>(half * (a.z * b.x + b.z * a.x + t * a.y + s * b.y),
                        half * (a.z * b.y + b.z * a.y - t * a.x - s * b.x), half * (a.z * b.z + b.z * a.z + diag))};
}

// Both masks, lane by lane.
inline bool mask_and(bool a, bool b) { return a && b; }
inline SimdBool mask_and(SimdBool a, SimdBool b) { return a & b; }
#if BRANDOR_SIMD_WIDE
inline SimdBool8 mask_and(SimdBool8 a, SimdBool8 b) { return a & b; }
#endif

// The largest finite f32: the impulse bound of lock rows, which marks them as bilateral.
inline constexpr float LOCK_BOUND = fendry3d::F32_MAX;

}  // namespace joint_constraint_detail

template <class R>
BRANDOR_ALWAYS_INLINE JointConstraintHelper<R>::JointConstraintHelper(const JointFrame<R>& frame1,
                                                                      const JointFrame<R>& frame2,
                                                                      const LaneVec3<R>& com1, const LaneVec3<R>& com2,
                                                                      JointAxesMask locked) {
    using namespace joint_constraint_detail;
    const LaneQuat<R>& q1 = frame1.rotation;
    const LaneQuat<R>& q2 = frame2.rotation;
    basis = rotation_columns(q1);
    lin_err = frame2.translation - frame1.translation;

    LaneVec3<R> anchor1 = frame2.translation;
    for (int i = 0; i < 3; ++i) {
        if (locked.contains(static_cast<JointAxis>(i))) anchor1 -= basis[i] * lin_err.dot(basis[i]);
    }
    lever1 = anchor1 - com1;
    lever2 = frame2.translation - com2;

    // q and −q are one rotation: take the error the shorter way round. The sign bit decides, so −0
    // counts as negative.
    const R sign = simd_copysign(R(1.0f), q1.x * q2.x + q1.y * q2.y + q1.z * q2.z + q1.w * q2.w);
    const LaneQuat<R> rel = q1.conjugate() * q2;
    ang_err = LaneVec3<R>(rel.x, rel.y, rel.z) * sign;
    const std::array<LaneVec3<R>, 3> rows = diff_conj1_2_rows(q1, q2);
    for (int i = 0; i < 3; ++i) ang_basis[i] = rows[i] * sign;
}

template <class R>
BRANDOR_ALWAYS_INLINE void JointConstraintHelper<R>::write_row(JointConstraint<R>& c, const JointRowContext<R>& ctx,
                                                               const LaneVec3<R>& n, const LaneVec3<R>& a1,
                                                               const LaneVec3<R>& a2) {
    const R zero(0.0f);
    c.kind = JointRowKind::Axis;
    c.axis = 0;
    c.joint_index = ctx.joint_index;
    c.impulse_bounds = {zero, zero};
    c.vel_index1 = ctx.body1.solver_vel;
    c.vel_index2 = ctx.body2.solver_vel;
    c.impulse = zero;
    c.lin_dir = n;
    c.ang_dir1 = a1;
    c.ang_dir2 = a2;
    c.ii_ang_dir1 = ctx.body1.ii * a1;
    c.ii_ang_dir2 = ctx.body2.ii * a2;
    c.inverse_lhs = zero;
    c.rhs = zero;
    c.rhs_wo_bias = zero;
    c.cfm = zero;
    c.cfm_scale = zero;
    c.inv_mass1 = ctx.body1.im;
    c.inv_mass2 = ctx.body2.im;
}

template <class R>
BRANDOR_ALWAYS_INLINE void JointConstraintHelper<R>::lock_linear(JointConstraint<R>& c, const JointRowContext<R>& ctx,
                                                                 int i,
                                                                 const JointSoftnessCoefficients<R>& softness) const {
    using namespace joint_constraint_detail;
    const LaneVec3<R>& n = basis[i];
    write_row(c, ctx, n, lever1.cross(n), lever2.cross(n));
    c.axis = static_cast<uint64_t>(i);
    c.impulse_bounds = {R(-LOCK_BOUND), R(LOCK_BOUND)};
    c.rhs = softness.erp_inv_dt * lin_err.dot(n);
    c.cfm_scale = softness.cfm_scale;
}

template <class R>
BRANDOR_ALWAYS_INLINE void JointConstraintHelper<R>::lock_angular(JointConstraint<R>& c, const JointRowContext<R>& ctx,
                                                                  int i,
                                                                  const JointSoftnessCoefficients<R>& softness) const {
    using namespace joint_constraint_detail;
    const LaneVec3<R>& a = ang_basis[i];
    write_row(c, ctx, LaneVec3<R>::zeros(), a, a);
    c.axis = static_cast<uint64_t>(3 + i);
    c.impulse_bounds = {R(-LOCK_BOUND), R(LOCK_BOUND)};
    c.rhs = softness.erp_inv_dt * lane_component(ang_err, i);
    c.cfm_scale = softness.cfm_scale;
}

template <class R>
BRANDOR_ALWAYS_INLINE void JointConstraintHelper<R>::finalize_constraints(std::span<JointConstraint<R>> rows) {
    using namespace joint_constraint_detail;
    const R tiny(fendry3d::TINY_DENOMINATOR), zero(0.0f), one(1.0f);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        JointConstraint<R>& ci = rows[i];
        const LaneVec3<R> im = ci.inv_mass1 + ci.inv_mass2;
        const R v = ci.lin_dir.component_mul(ci.lin_dir).dot(im) + ci.ang_dir1.dot(ci.ii_ang_dir1) +
                    ci.ang_dir2.dot(ci.ii_ang_dir2);
        ci.cfm = ci.cfm_scale * v + ci.cfm;
        const R lhs = v + ci.cfm;
        ci.inverse_lhs = select(simd_abs(lhs) < tiny, zero, one / lhs);

        // Only lock rows (bounds exactly ±LOCK_BOUND) project the rows after them. In the four-lane
        // form every row is a lock row in every lane.
        const auto bilateral =
            mask_and(ci.impulse_bounds[0] == R(-LOCK_BOUND), ci.impulse_bounds[1] == R(LOCK_BOUND));
        if (!any(bilateral)) continue;
        const R inv_v = select(simd_abs(v) < tiny, zero, one / v);
        // Row i in locals: the stores into the later rows then need not reload it.
        const LaneVec3<R> lin = ci.lin_dir, ang1 = ci.ang_dir1, ang2 = ci.ang_dir2;
        const LaneVec3<R> ii_ang1 = ci.ii_ang_dir1, ii_ang2 = ci.ii_ang_dir2;
        const R rhs = ci.rhs, rhs_wo_bias = ci.rhs_wo_bias;
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            JointConstraint<R>& cj = rows[j];
            const R coupling =
                cj.lin_dir.component_mul(im).dot(lin) + cj.ang_dir1.dot(ii_ang1) + cj.ang_dir2.dot(ii_ang2);
            const R p = select(bilateral, coupling * inv_v, zero);
            cj.lin_dir -= lin * p;
            cj.ang_dir1 -= ang1 * p;
            cj.ang_dir2 -= ang2 * p;
            cj.ii_ang_dir1 -= ii_ang1 * p;
            cj.ii_ang_dir2 -= ii_ang2 * p;
            cj.rhs -= rhs * p;
            cj.rhs_wo_bias -= rhs_wo_bias * p;
        }
    }
}

// The rows at substep time `dt` of joints (in lanes) that share the locked-axes mask `locked` and
// have neither limits nor motors, written into `out` from its start: one row per locked axis,
// linear locks first (with `one_lane_order`, angular locks first), then finalised. Returns the number of rows written; stops
// with an index-out-of-range message when `out` is too short. The four-lane update, and the same
// over eight lanes for two groups side by side.
template <class R>
BRANDOR_ALWAYS_INLINE std::size_t write_lock_rows(float dt,
                                                  const typename JointLaneIndex<R>::Joint& joint_indices,
                                                  const JointSolverBody<R>& body1, const JointSolverBody<R>& body2,
                                                  const JointFrame<R>& frame1, const JointFrame<R>& frame2,
                                                  JointAxesMask locked, R natural_frequency, R damping_ratio,
                                                  std::span<JointConstraint<R>> out, bool one_lane_order) {
    using Helper = JointConstraintHelper<R>;
    const auto softness = JointSoftnessCoefficients<R>::from(natural_frequency, damping_ratio, dt);
    const Helper helper(frame1, frame2, body1.world_com, body2.world_com, locked);
    const JointRowContext<R> ctx{joint_indices, body1, body2};

    std::size_t len = 0;
    // Axes 0 to 5, or in the one-lane order 3, 4, 5, 0, 1, 2.
    for (int k = 0; k < 6; ++k) {
        const int i = one_lane_order ? (k + 3) % 6 : k;
        if (!locked.contains(static_cast<JointAxis>(i))) continue;
        joint_constraint_detail::check_index(len, out.size());
        if (i < 3) {
            helper.lock_linear(out[len++], ctx, i, softness);
        } else {
            helper.lock_angular(out[len++], ctx, i - 3, softness);
        }
    }
    Helper::finalize_constraints(out.first(len));
    return len;
}

}  // namespace brandor
