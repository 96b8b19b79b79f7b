#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"

#include <bit>

#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_helper.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

namespace joint_constraint_detail {

void check_index(std::size_t index, std::size_t len) {
    if (index >= len) fendry3d::panic_index_out_of_bounds(len, index);
}

void store_impulse(JointStorage& joints, uint64_t joint_index, JointRowKind kind, uint64_t axis, float impulse) {
    check_index(joint_index, joints.size());
    check_index(axis, JOINT_AXIS_COUNT);
    ImpulseJoint& joint = joints[joint_index].weight;
    switch (kind) {
        case JointRowKind::Axis:
            joint.impulses[axis] = impulse;
            break;
        case JointRowKind::Limit:
            joint.data.limits[axis].impulse = impulse;
            break;
        case JointRowKind::Motor:
            joint.data.motors[axis].impulse = impulse;
            break;
    }
}

}  // namespace joint_constraint_detail

namespace {

using joint_constraint_detail::check_index;

bool has_axis(JointAxesMask mask, int axis) { return mask.contains(static_cast<JointAxis>(axis)); }

// The lowest axis of a non-empty mask.
int lowest_axis(JointAxesMask mask) { return std::countr_zero(static_cast<unsigned>(mask.bits)); }

// Appends rows to a row range handed to an update, refusing to write past its end.
template <class R>
class RowWriter {
public:
    explicit RowWriter(std::span<JointConstraint<R>> out) : out_(out) {}
    void push(const JointConstraint<R>& row) {
        check_index(len_, out_.size());
        out_[len_++] = row;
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
        if (has_axis(locked, i)) rows.push(helper.lock_angular(ctx, i - 3, softness));
    }
    for (int i = 0; i < 3; ++i) {
        if (has_axis(locked, i)) rows.push(helper.lock_linear(ctx, i, softness));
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
                                       std::span<JointConstraint> out)
    requires std::same_as<R, SimdReal>
{
    using Helper = JointConstraintHelper<SimdReal>;
    const auto softness = JointSoftnessCoefficients<SimdReal>::from(natural_frequency, damping_ratio, params.dt);
    const Helper helper(frame1, frame2, body1.world_com, body2.world_com, locked);
    const JointRowContext<SimdReal> ctx{joint_indices, body1, body2};

    RowWriter<SimdReal> rows(out);
    for (int i = 0; i < 3; ++i) {
        if (has_axis(locked, i)) rows.push(helper.lock_linear(ctx, i, softness));
    }
    for (int i = 3; i < 6; ++i) {
        if (has_axis(locked, i)) rows.push(helper.lock_angular(ctx, i - 3, softness));
    }
    Helper::finalize_constraints(rows.since(0));
    return rows.len();
}

template struct JointConstraint<float>;
template struct JointConstraint<SimdReal>;

}  // namespace brandor
