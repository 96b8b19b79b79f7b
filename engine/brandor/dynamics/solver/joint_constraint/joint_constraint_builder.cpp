#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_builder.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>

#include "engine/brandor/dynamics/solver/interaction_groups.hpp"
#include "engine/brandor/dynamics/solver/substep_parameters.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

namespace {

unsigned count(JointAxesMask mask) { return static_cast<unsigned>(std::popcount(static_cast<unsigned>(mask.bits))); }

// The rows [first, first + len) of an array of `total` rows; stops when they do not fit.
void check_row_range(std::size_t first, std::size_t len, std::size_t total) {
    if (first > total) {
        fendry3d::panic("range start index " + std::to_string(first) + " out of range for slice of length " +
                        std::to_string(total));
    }
    if (len > total - first) {
        fendry3d::panic("range end index " + std::to_string(first + len) + " out of range for slice of length " +
                        std::to_string(total));
    }
}

// Four per-lane values as one lane vector (a transpose from array-of-structures).
LaneVec3<SimdReal> pack(const std::array<Vec3, SIMD_WIDTH>& v) {
    return {SimdReal(v[0].x, v[1].x, v[2].x, v[3].x), SimdReal(v[0].y, v[1].y, v[2].y, v[3].y),
            SimdReal(v[0].z, v[1].z, v[2].z, v[3].z)};
}

LaneQuat<SimdReal> pack(const std::array<Quat, SIMD_WIDTH>& q) {
    return {SimdReal(q[0].x, q[1].x, q[2].x, q[3].x), SimdReal(q[0].y, q[1].y, q[2].y, q[3].y),
            SimdReal(q[0].z, q[1].z, q[2].z, q[3].z), SimdReal(q[0].w, q[1].w, q[2].w, q[3].w)};
}

// Four solver sides (one a lane) with their solver poses.
struct GatheredSides {
    JointSolverBody<SimdReal> body;
    JointFrame<SimdReal> pose;
};

// A pose record is sixteen floats: rotation (4), centre of mass (3), inverse mass (3), inverse
// inertia (6); four of them go into lanes with four transposes.
static_assert(sizeof(SolverPoseRepr) == 16 * sizeof(float) && offsetof(SolverPoseRepr, translation) == 4 * sizeof(float) &&
                  offsetof(SolverPoseRepr, effective_inverse_mass) == 7 * sizeof(float) &&
                  offsetof(SolverPoseRepr, world_inverse_inertia) == 10 * sizeof(float),
              "a solver pose is sixteen packed floats");
constexpr SolverPoseRepr FIXED_POSE = SolverPoseRepr::identity();

GatheredSides gather_lanes(const SolverBodies& bodies, const std::array<uint32_t, SIMD_WIDTH>& indices) {
    const float* records[SIMD_WIDTH];
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        const SolverPoseRepr* pose = indices[lane] < bodies.poses.size() ? &bodies.poses[indices[lane]] : &FIXED_POSE;
        records[lane] = reinterpret_cast<const float*>(pose);
    }
    // The four quarters of the records written out, and the result built whole in place, so that
    // nothing is cleared first only to be overwritten.
    SimdReal c[16];
    const auto quarter = [&](int part) {
        const float* const rows[SIMD_WIDTH] = {records[0] + 4 * part, records[1] + 4 * part, records[2] + 4 * part,
                                               records[3] + 4 * part};
        load_transposed(rows, c + 4 * part);
    };
    quarter(0);
    quarter(1);
    quarter(2);
    quarter(3);
    const LaneVec3<SimdReal> com(c[4], c[5], c[6]);
    return {JointSolverBody<SimdReal>{LaneSymMat3<SimdReal>{c[10], c[11], c[12], c[13], c[14], c[15]},
                                      LaneVec3<SimdReal>(c[7], c[8], c[9]), com, indices},
            JointFrame<SimdReal>{LaneQuat<SimdReal>(c[0], c[1], c[2], c[3]), com}};
}

JointFrame<SimdReal> pack_frames(const std::array<Pose, SIMD_WIDTH>& frames) {
    std::array<Quat, SIMD_WIDTH> rotation;
    std::array<Vec3, SIMD_WIDTH> translation;
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        rotation[lane] = frames[lane].rotation;
        translation[lane] = frames[lane].translation;
    }
    return {pack(rotation), pack(translation)};
}

JointFrame<float> lane_frame(const Pose& pose) {
    return {LaneQuat<float>::splat(pose.rotation), joint_constraint_detail::lane_vec(pose.translation)};
}

}  // namespace

std::size_t joint_constraint_row_count(const GenericJoint& joint) {
    const JointAxesMask locked = joint.locked_axes;
    const JointAxesMask limit = joint.limit_axes & ~locked;
    const JointAxesMask motor = joint.motor_axes & ~locked;
    const JointAxesMask coupled = joint.coupled_axes;
    std::size_t rows = count(locked) + count(limit & ~coupled) + count(motor & ~coupled);
    for (const JointAxesMask kind : {JointAxesMask::LIN_AXES, JointAxesMask::ANG_AXES}) {
        if ((coupled & limit).intersects(kind)) ++rows;
        if ((coupled & motor).intersects(kind)) ++rows;
    }
    return rows;
}

JointSolverBody<float> gather_joint_solver_body(const SolverBodies& bodies, uint32_t index, JointFrame<float>& pose) {
    const SolverPoseRepr solver_pose = bodies.pose_or_fixed(index);
    pose = {LaneQuat<float>::splat(solver_pose.rotation), joint_constraint_detail::lane_vec(solver_pose.translation)};
    JointSolverBody<float> body;
    body.ii = LaneSymMat3<float>::splat(solver_pose.world_inverse_inertia);
    body.im = joint_constraint_detail::lane_vec(solver_pose.effective_inverse_mass);
    body.world_com = pose.translation;
    body.solver_vel = index;
    return body;
}

JointConstraintBuilder JointConstraintBuilder::generate(const ImpulseJoint& joint, uint64_t joint_id,
                                                        const RigidBody& rb1, const RigidBody& rb2,
                                                        uint64_t island_id, std::size_t first_row) {
    JointConstraintBuilder builder;
    builder.joint = joint.data;
    builder.joint_id = joint_id;
    builder.constraint_id = first_row;
    builder.body1 = island_solver_index(rb1, island_id);
    builder.body2 = island_solver_index(rb2, island_id);
    set_solver_local_frame(builder.joint.local_frame1, rb1, builder.body1 != SOLVER_INDEX_FIXED,
                           joint.data.local_frame1);
    set_solver_local_frame(builder.joint.local_frame2, rb2, builder.body2 != SOLVER_INDEX_FIXED,
                           joint.data.local_frame2);
    builder.row_count = joint_constraint_row_count(joint.data);
    return builder;
}

void JointConstraintBuilder::update(const SubstepParameters& params, const SolverBodies& bodies,
                                    std::span<JointConstraint<float>> rows) {
    check_row_range(constraint_id, row_count, rows.size());
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, row_count);

    JointFrame<float> pose1, pose2;
    const JointSolverBody<float> side1 = gather_joint_solver_body(bodies, body1, pose1);
    const JointSolverBody<float> side2 = gather_joint_solver_body(bodies, body2, pose2);
    const JointFrame<float> frame1 = JointFrame<float>::compose(pose1, lane_frame(joint.local_frame1));
    const JointFrame<float> frame2 = JointFrame<float>::compose(pose2, lane_frame(joint.local_frame2));

    rows_written = JointConstraint<float>::update(params, joint_id, side1, side2, frame1, frame2, joint, own);
    // A row reserved for an axis combination that needs none (a motor on coupled angular axes, a
    // limit on a coupled axis that is not the group's lowest) must not act on body 0.
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<float>::inert();
}

std::span<JointConstraint<float>> JointConstraintBuilder::rows_to_write(std::size_t count,
                                                                        std::span<JointConstraint<float>> rows) {
    check_row_range(constraint_id, row_count, rows.size());
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, row_count);
    rows_written = std::min(count, own.size());
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<float>::inert();
    return own.first(rows_written);
}

void JointConstraintBuilder::solve(std::span<JointConstraint<float>> rows, std::span<SolverVelRepr> vels) const {
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, rows_written);
    if (body1 != body2) {
        JointConstraint<float>::solve_disjoint(own, vels);
    } else {
        for (JointConstraint<float>& row : own) row.solve(vels);
    }
}

void JointConstraintBuilder::writeback_impulses(std::span<const JointConstraint<float>> rows,
                                                JointStorage& joints) const {
    check_row_range(constraint_id, rows_written, rows.size());
    for (const JointConstraint<float>& row : rows.subspan(constraint_id, rows_written)) row.writeback_impulses(joints);
}

void JointConstraintBuilderSimd::generate(const std::array<const ImpulseJoint*, SIMD_WIDTH>& joints,
                                          const std::array<uint64_t, SIMD_WIDTH>& joint_ids,
                                          const std::array<const RigidBody*, SIMD_WIDTH>& rb1,
                                          const std::array<const RigidBody*, SIMD_WIDTH>& rb2, uint64_t island_id,
                                          std::size_t first_row) {
    JointConstraintBuilderSimd& builder = *this;
    builder.joint_id = joint_ids;
    std::array<float, SIMD_WIDTH> frequency{}, ratio{};
    std::array<Pose, SIMD_WIDTH> frame1, frame2;
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        const GenericJoint& data = joints[lane]->data;
        frequency[lane] = data.softness.natural_frequency;
        ratio[lane] = data.softness.damping_ratio;
        builder.body1[lane] = island_solver_index(*rb1[lane], island_id);
        builder.body2[lane] = island_solver_index(*rb2[lane], island_id);
        set_solver_local_frame(frame1[lane], *rb1[lane], builder.body1[lane] != SOLVER_INDEX_FIXED, data.local_frame1);
        set_solver_local_frame(frame2[lane], *rb2[lane], builder.body2[lane] != SOLVER_INDEX_FIXED, data.local_frame2);
    }
    builder.local_frame1 = pack_frames(frame1);
    builder.local_frame2 = pack_frames(frame2);
    builder.natural_frequency = SimdReal(frequency[0], frequency[1], frequency[2], frequency[3]);
    builder.damping_ratio = SimdReal(ratio[0], ratio[1], ratio[2], ratio[3]);
    builder.constraint_id = first_row;
    builder.locked_axes = joints[0]->data.locked_axes;
    builder.row_count = joint_constraint_row_count(joints[0]->data);
    builder.rows_written = 0;
    std::array<uint32_t, 2 * SIMD_WIDTH> sides{};
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        sides[2 * lane] = builder.body1[lane];
        sides[2 * lane + 1] = builder.body2[lane];
    }
    builder.disjoint_sides = true;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        for (std::size_t j = i + 1; j < sides.size(); ++j) {
            if (sides[i] == sides[j] && sides[i] != SOLVER_INDEX_FIXED) builder.disjoint_sides = false;
        }
    }
}

JointConstraintBuilderSimd JointConstraintBuilderSimd::from_one_lane(
    const std::array<const JointConstraintBuilder*, SIMD_WIDTH>& lanes) {
    JointConstraintBuilderSimd builder;
    std::array<float, SIMD_WIDTH> frequency{}, ratio{};
    std::array<Pose, SIMD_WIDTH> frame1, frame2;
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        const JointConstraintBuilder& one = *lanes[lane];
        builder.joint_id[lane] = one.joint_id;
        builder.body1[lane] = one.body1;
        builder.body2[lane] = one.body2;
        frequency[lane] = one.joint.softness.natural_frequency;
        ratio[lane] = one.joint.softness.damping_ratio;
        frame1[lane] = one.joint.local_frame1;
        frame2[lane] = one.joint.local_frame2;
    }
    builder.local_frame1 = pack_frames(frame1);
    builder.local_frame2 = pack_frames(frame2);
    builder.natural_frequency = SimdReal(frequency[0], frequency[1], frequency[2], frequency[3]);
    builder.damping_ratio = SimdReal(ratio[0], ratio[1], ratio[2], ratio[3]);
    builder.locked_axes = lanes[0]->joint.locked_axes;
    builder.row_count = lanes[0]->row_count;
    return builder;
}

void JointConstraintBuilderSimd::update(const SubstepParameters& params, const SolverBodies& bodies,
                                        std::span<JointConstraint<SimdReal>> rows, bool one_lane_order) {
    check_row_range(constraint_id, row_count, rows.size());
    const std::span<JointConstraint<SimdReal>> own = rows.subspan(constraint_id, row_count);

    const GatheredSides side1 = gather_lanes(bodies, body1);
    const GatheredSides side2 = gather_lanes(bodies, body2);
    const JointFrame<SimdReal> frame1 = JointFrame<SimdReal>::compose(side1.pose, local_frame1);
    const JointFrame<SimdReal> frame2 = JointFrame<SimdReal>::compose(side2.pose, local_frame2);

    rows_written = JointConstraint<SimdReal>::update(params, joint_id, side1.body, side2.body, frame1, frame2,
                                                     locked_axes, natural_frequency, damping_ratio, own,
                                                     one_lane_order);
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<SimdReal>::inert();
}

void JointConstraintBuilderSimd::solve(std::span<JointConstraint<SimdReal>> rows,
                                       std::span<SolverVelRepr> vels) const {
    const std::span<JointConstraint<SimdReal>> own = rows.subspan(constraint_id, rows_written);
    if (disjoint_sides) {
        JointConstraint<SimdReal>::solve_disjoint(own, vels);
    } else {
        for (JointConstraint<SimdReal>& row : own) row.solve(vels);
    }
}

void JointConstraintBuilderSimd::writeback_impulses(std::span<const JointConstraint<SimdReal>> rows,
                                                    JointStorage& joints) const {
    check_row_range(constraint_id, rows_written, rows.size());
    for (const JointConstraint<SimdReal>& row : rows.subspan(constraint_id, rows_written)) {
        row.writeback_impulses(joints);
    }
}

}  // namespace brandor
