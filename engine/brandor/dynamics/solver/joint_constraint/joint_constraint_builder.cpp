/*
 * Turns impulse joints into velocity constraint rows and carries those rows through a solver
 * substep. Generation fixes the solver indices, the local frames and the number of rows reserved
 * from a first row on. An update then gathers the current body poses, composes them with the local
 * frames and writes the rows; it also records how many it wrote, which the solve and the impulse
 * writeback rely on, so it has to come before them. One builder handles a single joint, the other
 * a group of up to four, and where wide lanes are available two such groups can run together as
 * eight lanes.
 */
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_builder.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>

#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_helper.hpp"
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

using joint_constraint_detail::check_row_range;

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
    // Its translation is the same point as `body.world_com`, so a local frame composed with this
    // pose has to be given relative to the centre of mass.
    JointFrame<SimdReal> pose;
};

// A pose record is sixteen floats: rotation (4), centre of mass (3), inverse mass (3), inverse
// inertia (6); four of them go into lanes with four transposes.
static_assert(sizeof(SolverPoseRepr) == 16 * sizeof(float) && offsetof(SolverPoseRepr, translation) == 4 * sizeof(float) &&
                  offsetof(SolverPoseRepr, effective_inverse_mass) == 7 * sizeof(float) &&
                  offsetof(SolverPoseRepr, world_inverse_inertia) == 10 * sizeof(float),
              "a solver pose is sixteen packed floats");
// Read in place of a body's record by a lane whose index is not below the pose count, so the
// transposes need no special case for fixed sides.
constexpr SolverPoseRepr FIXED_POSE = SolverPoseRepr::identity();

// Picks one pose record a lane, then transposes the four records in four steps of four floats. The
// indices are passed on unchanged as `solver_vel`, so a fixed lane stays recognisable to the
// solve.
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
        // Quarter p takes floats 4p to 4p + 3 of every record; after the transpose c[4p + i] holds
        // float 4p + i of all four lanes. Quarter 1 thus gives the centre of mass in c[4] to c[6]
        // and the x inverse mass in c[7].
        const float* const rows[SIMD_WIDTH] = {records[0] + 4 * part, records[1] + 4 * part, records[2] + 4 * part,
                                               records[3] + 4 * part};
        load_transposed(rows, c + 4 * part);
    };
    quarter(0);
    quarter(1);
    quarter(2);
    quarter(3);
    const LaneVec3<SimdReal> com(c[4], c[5], c[6]);
    // The fields do not line up with the quarters: the inverse mass spans c[7] to c[9], across
    // quarters 1 and 2, and the inverse inertia c[10] to c[15], across 2 and 3. The indices follow
    // the record layout asserted above and must change with it.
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

#if BRANDOR_SIMD_WIDE
// In all the joins the lanes of `a` come first, as 0 to 3, and those of `b` follow as 4 to 7.
// Bodies, frames, softness and joint indices must agree on this order, and the writeback uses it
// to tell the two groups apart.
LaneVec3<SimdReal8> join(const LaneVec3<SimdReal>& a, const LaneVec3<SimdReal>& b) {
    return {{a.x, b.x}, {a.y, b.y}, {a.z, b.z}};
}

LaneQuat<SimdReal8> join(const LaneQuat<SimdReal>& a, const LaneQuat<SimdReal>& b) {
    return {{a.x, b.x}, {a.y, b.y}, {a.z, b.z}, {a.w, b.w}};
}

JointFrame<SimdReal8> join(const JointFrame<SimdReal>& a, const JointFrame<SimdReal>& b) {
    return {join(a.rotation, b.rotation), join(a.translation, b.translation)};
}

template <class T>
std::array<T, 2 * SIMD_WIDTH> join(const std::array<T, SIMD_WIDTH>& a, const std::array<T, SIMD_WIDTH>& b) {
    return {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
}

JointSolverBody<SimdReal8> join(const JointSolverBody<SimdReal>& a, const JointSolverBody<SimdReal>& b) {
    const LaneSymMat3<SimdReal>& x = a.ii;
    const LaneSymMat3<SimdReal>& y = b.ii;
    return {LaneSymMat3<SimdReal8>{{x.m11, y.m11}, {x.m12, y.m12}, {x.m13, y.m13}, {x.m22, y.m22}, {x.m23, y.m23},
                                   {x.m33, y.m33}},
            join(a.im, b.im), join(a.world_com, b.world_com), join(a.solver_vel, b.solver_vel)};
}

// One side of eight lanes of rows: the velocity records it reads and writes (the zero record and a
// sink for a fixed lane), and the lanes that are bodies.
struct WideSide {
    EightRows<const float> in;
    EightRows<float> out;
    SimdBool8 bodies;
    bool all_bodies;
};

// Chooses a source and a destination record for each of the eight lanes. A fixed lane reads zeros
// and writes to `sink`, so loads and stores can run over all lanes without a branch. `sink` needs
// room for eight floats and must outlive the result, which keeps pointers into it and into `vels`.
WideSide wide_side(std::span<SolverVelRepr> vels, const std::array<uint32_t, 2 * SIMD_WIDTH>& index, float* sink) {
    static constexpr SolverVelRepr FIXED_VEL = SolverVelRepr::zero();
    const float* zero = reinterpret_cast<const float*>(&FIXED_VEL);
    float* out[8];
    const float* in[8];
    int32_t body[8];
    bool all_bodies = true;
    for (int k = 0; k < 8; ++k) {
        const bool is_body = index[k] < vels.size();
        out[k] = is_body ? reinterpret_cast<float*>(&vels[index[k]]) : sink;
        in[k] = is_body ? out[k] : zero;
        // -1 sets every bit of the lane, the form a vector select needs for true; 0 clears it.
        body[k] = is_body ? -1 : 0;
        all_bodies = all_bodies && is_body;
    }
    return {{in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]},
            {out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]},
            SimdBool8{simd_detail::I8{body[0], body[1], body[2], body[3], body[4], body[5], body[6], body[7]}},
            all_bodies};
}
#endif

}  // namespace

#if BRANDOR_SIMD_WIDE
// The eight lanes are read together and written together, so a body present in both groups would
// lose one of its two updates. `disjoint_sides` only covers the lanes inside one group; that the
// groups share no body with each other has to follow from their equal `wave`. Mask and row count
// must match because a wide row has a single kind and axis for all its lanes.
bool solves_side_by_side(const JointConstraintBuilderSimd& a, const JointConstraintBuilderSimd& b) {
    return a.wave == b.wave && a.disjoint_sides && b.disjoint_sides && a.locked_axes == b.locked_axes &&
           a.row_count == b.row_count;
}

// Does for two groups what the four-lane update does for one, and returns the number of rows
// written. `rows` is passed on whole, without the `constraint_id` of either builder, so the caller
// hands in the rows of this pair alone. Neither builder is changed, their `rows_written` included.
BRANDOR_WIDE_KERNEL std::size_t update_side_by_side(const SubstepParameters& params, const SolverBodies& bodies,
                                                    const JointConstraintBuilderSimd& a,
                                                    const JointConstraintBuilderSimd& b,
                                                    std::span<JointConstraint<SimdReal8>> rows) {
    const GatheredSides a1 = gather_lanes(bodies, a.body1), a2 = gather_lanes(bodies, a.body2);
    const GatheredSides b1 = gather_lanes(bodies, b.body1), b2 = gather_lanes(bodies, b.body2);
    const JointSolverBody<SimdReal8> side1 = join(a1.body, b1.body), side2 = join(a2.body, b2.body);
    const JointFrame<SimdReal8> frame1 =
        JointFrame<SimdReal8>::compose(join(a1.pose, b1.pose), join(a.local_frame1, b.local_frame1));
    const JointFrame<SimdReal8> frame2 =
        JointFrame<SimdReal8>::compose(join(a2.pose, b2.pose), join(a.local_frame2, b.local_frame2));
    // The mask of `a` stands for both groups, which is valid only for a pair that
    // `solves_side_by_side` accepts; the softness stays separate for each lane.
    return write_lock_rows<SimdReal8>(params.dt, join(a.joint_id, b.joint_id), side1, side2, frame1, frame2,
                                      a.locked_axes, SimdReal8(a.natural_frequency, b.natural_frequency),
                                      SimdReal8(a.damping_ratio, b.damping_ratio), rows, false);
}

// Reads the sides' velocities once, solves all rows in registers and writes the velocities once at
// the end. The body indices come from the first row, so all of `rows` must belong to the same pair
// of groups.
BRANDOR_WIDE_KERNEL void solve_side_by_side(std::span<JointConstraint<SimdReal8>> rows,
                                            std::span<SolverVelRepr> vels) {
    static_assert(sizeof(SolverVelRepr) == 8 * sizeof(float), "a solver velocity is eight floats");
    if (rows.empty()) return;
    // Shared by the fixed lanes of both sides: they overwrite each other here, which is harmless
    // because the contents are never read.
    alignas(32) float sink[8];
    const WideSide side1 = wide_side(vels, rows.front().vel_index1, sink);
    const WideSide side2 = wide_side(vels, rows.front().vel_index2, sink);
    SimdReal8 a1[4], b1[4], a2[4], b2[4];
    load_transposed8(side1.in, a1);
    load_transposed8(side1.in.at(4), b1);
    load_transposed8(side2.in, a2);
    load_transposed8(side2.in.at(4), b2);
    // The first half of a record holds the linear velocity and the angular x, the second half the
    // angular y and z and then two floats of padding. That is why the angular vector is put
    // together from both arrays.
    LaneVec3<SimdReal8> lin1(a1[0], a1[1], a1[2]), ang1(a1[3], b1[0], b1[1]);
    LaneVec3<SimdReal8> lin2(a2[0], a2[1], a2[2]), ang2(a2[3], b2[0], b2[1]);
    joint_constraint_detail::solve_rows_in_registers(rows, lin1, ang1, lin2, ang2,
                                                     side1.all_bodies && side2.all_bodies, side1.bodies,
                                                     side2.bodies);
    // Entries 2 and 3 of the second half are the padding as loaded; they are there only because
    // the store writes whole groups of four floats.
    const SimdReal8 out_a1[4] = {lin1.x, lin1.y, lin1.z, ang1.x}, out_b1[4] = {ang1.y, ang1.z, b1[2], b1[3]};
    const SimdReal8 out_a2[4] = {lin2.x, lin2.y, lin2.z, ang2.x}, out_b2[4] = {ang2.y, ang2.z, b2[2], b2[3]};
    store_transposed8(out_a1, side1.out);
    store_transposed8(out_b1, side1.out.at(4));
    store_transposed8(out_a2, side2.out);
    store_transposed8(out_b2, side2.out.at(4));
}

// Walks the eight lanes of each row and stores every occupied lane into its own joint, at the
// place given by the row's kind and axis.
void writeback_side_by_side(std::span<const JointConstraint<SimdReal8>> rows, const JointConstraintBuilderSimd& a,
                            const JointConstraintBuilderSimd& b, JointStorage& joints) {
    for (const JointConstraint<SimdReal8>& row : rows) {
        for (int lane = 0; lane < 2 * SIMD_WIDTH; ++lane) {
            // Lanes a group does not use carry the index of its first joint and would overwrite
            // that joint's impulse. With a.lanes 4 and b.lanes 3, lane 7 gives 7 - 4 = 3 >= 3 and
            // is skipped, while lanes 0 to 6 are stored.
            if (lane < SIMD_WIDTH ? lane >= a.lanes : lane - SIMD_WIDTH >= b.lanes) continue;
            joint_constraint_detail::store_impulse(joints, row.joint_index[static_cast<std::size_t>(lane)], row.kind,
                                                   row.axis, row.impulse.v[lane]);
        }
    }
}
#endif


// Gives the number of rows to reserve, which may exceed what an update writes. Each locked axis
// takes one row, each uncoupled limit or motor one more. Three locked linear axes plus a limit and
// a motor on one free angular axis give 3 + 1 + 1 = 5.
std::size_t joint_constraint_row_count(const GenericJoint& joint) {
    const JointAxesMask locked = joint.locked_axes;
    // A locked axis already has its lock row, so a limit or motor on the same axis is not counted.
    const JointAxesMask limit = joint.limit_axes & ~locked;
    const JointAxesMask motor = joint.motor_axes & ~locked;
    const JointAxesMask coupled = joint.coupled_axes;
    std::size_t rows = count(locked) + count(limit & ~coupled) + count(motor & ~coupled);
    // Coupled axes share rows: one for the limits and one for the motors of the linear group, and
    // the same for the angular group. Limits on two coupled linear axes therefore add one row, not
    // two.
    for (const JointAxesMask kind : {JointAxesMask::LIN_AXES, JointAxesMask::ANG_AXES}) {
        if ((coupled & limit).intersects(kind)) ++rows;
        if ((coupled & motor).intersects(kind)) ++rows;
    }
    return rows;
}

// Returns what the rows need of one side and hands back the solver pose through `pose`, which is
// overwritten whole. For a fixed side the index is still stored in `solver_vel`, where the solve
// recognises it by its lying past the velocity array.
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

// Works on its own copy of the joint data, so the joint in the storage keeps its frames as given.
// Later changes to the stored joint do not reach the builder until it is generated again.
JointConstraintBuilder JointConstraintBuilder::generate(const ImpulseJoint& joint, uint64_t joint_id,
                                                        const RigidBody& rb1, const RigidBody& rb2,
                                                        uint64_t island_id, std::size_t first_row) {
    JointConstraintBuilder builder;
    builder.joint = joint.data;
    builder.joint_id = joint_id;
    builder.constraint_id = first_row;
    // Both indices must be known before the local frames are set, since each frame depends on
    // whether its side is a body of this island or fixed.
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
    // Checked before the `subspan` below, whose behaviour is undefined for a range outside the
    // span.
    check_row_range(constraint_id, row_count, rows.size());
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, row_count);

    JointFrame<float> pose1, pose2;
    const JointSolverBody<float> side1 = gather_joint_solver_body(bodies, body1, pose1);
    const JointSolverBody<float> side2 = gather_joint_solver_body(bodies, body2, pose2);
    const JointFrame<float> frame1 = JointFrame<float>::compose(pose1, lane_frame(joint.local_frame1));
    const JointFrame<float> frame2 = JointFrame<float>::compose(pose2, lane_frame(joint.local_frame2));

    // The solve and the writeback visit only this many rows from `constraint_id` on, so the count
    // has to be refreshed whenever the rows are rewritten.
    rows_written = JointConstraint<float>::update(params, joint_id, side1, side2, frame1, frame2, joint, own);
    // A row reserved for an axis combination that needs none (a motor on coupled angular axes, a
    // limit on a coupled axis that is not the group's lowest) must not act on body 0.
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<float>::inert();
}

// Prepares this joint's rows for a caller that fills them itself instead of calling `update`. It
// sets `rows_written`, makes the reserved rows beyond it inert and returns the rows still to be
// filled; the caller must write all of them before the solve. With five rows reserved and a count
// of 3, the last two become inert.
std::span<JointConstraint<float>> JointConstraintBuilder::rows_to_write(std::size_t count,
                                                                        std::span<JointConstraint<float>> rows) {
    check_row_range(constraint_id, row_count, rows.size());
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, row_count);
    // Capped at the reserved rows, so that a larger count cannot reach into the rows of the next
    // joint.
    rows_written = std::min(count, own.size());
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<float>::inert();
    return own.first(rows_written);
}

void JointConstraintBuilder::solve(std::span<JointConstraint<float>> rows, std::span<SolverVelRepr> vels) const {
    const std::span<JointConstraint<float>> own = rows.subspan(constraint_id, rows_written);
    // With equal indices the register form would hold two separate copies of one velocity, and the
    // write of side 2 would discard that of side 1. Solving row by row applies both changes to the
    // array. Two fixed sides also take this path and write nothing.
    if (body1 != body2) {
        JointConstraint<float>::solve_disjoint(own, vels);
    } else {
        for (JointConstraint<float>& row : own) row.solve(vels);
    }
}

void JointConstraintBuilder::writeback_impulses(std::span<const JointConstraint<float>> rows,
                                                JointStorage& joints) const {
    // Inert rows must stay out of the loop: their joint index, kind and axis are the defaults, so
    // writing one back would put a zero into the axis 0 impulse of joint 0.
    check_row_range(constraint_id, rows_written, rows.size());
    for (const JointConstraint<float>& row : rows.subspan(constraint_id, rows_written)) row.writeback_impulses(joints);
}

// Fills the builder in place from `count` joints, at least one and at most four, since lane 0 also
// supplies the shared values. Pointers in the lanes from `count` on are not read. `wave` is left
// as it was.
void JointConstraintBuilderSimd::generate(const std::array<const ImpulseJoint*, SIMD_WIDTH>& joints,
                                          const std::array<uint64_t, SIMD_WIDTH>& joint_ids,
                                          const std::array<const RigidBody*, SIMD_WIDTH>& rb1,
                                          const std::array<const RigidBody*, SIMD_WIDTH>& rb2, uint64_t island_id,
                                          std::size_t first_row, int count) {
    JointConstraintBuilderSimd& builder = *this;
    builder.joint_id = joint_ids;
    builder.lanes = count;
    builder.wide_row = NOT_WIDE;
    std::array<float, SIMD_WIDTH> frequency{}, ratio{};
    // An empty lane joins nothing to nothing: both sides fixed, identity frames, lane 0's softness.
    // Its rows then have no effective mass and apply nothing.
    std::array<Pose, SIMD_WIDTH> frame1{}, frame2{};
    for (int lane = count; lane < SIMD_WIDTH; ++lane) {
        // Keeps the index within the joint storage. The lane must still be left out of the
        // writeback, which `lanes` sees to, or it would replace the impulse of the first joint.
        builder.joint_id[lane] = joint_ids[0];
        builder.body1[lane] = SOLVER_INDEX_FIXED;
        builder.body2[lane] = SOLVER_INDEX_FIXED;
        frequency[lane] = joints[0]->data.softness.natural_frequency;
        ratio[lane] = joints[0]->data.softness.damping_ratio;
    }
    for (int lane = 0; lane < count; ++lane) {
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
    // Taken from lane 0 for the whole group, so the joints must share one mask. As they have
    // neither limits nor motors, the row count is the number of locked axes and holds for every
    // lane.
    builder.locked_axes = joints[0]->data.locked_axes;
    builder.row_count = joint_constraint_row_count(joints[0]->data);
    builder.rows_written = 0;
    std::array<uint32_t, 2 * SIMD_WIDTH> sides{};
    for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
        // Lane k puts its two sides at 2k and 2k + 1, so the search below compares sides across
        // lanes as well as the two sides of one joint.
        sides[2 * lane] = builder.body1[lane];
        sides[2 * lane + 1] = builder.body2[lane];
    }
    builder.disjoint_sides = true;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        for (std::size_t j = i + 1; j < sides.size(); ++j) {
            // A repeated body would have one of its velocity copies lost when the registers are
            // written back. Sides (3, 5) and (5, 9) repeat body 5 and clear the flag; fixed sides
            // may repeat, as they are never written.
            if (sides[i] == sides[j] && sides[i] != SOLVER_INDEX_FIXED) builder.disjoint_sides = false;
        }
    }
}

// Packs four one-lane builders that share a locked-axes mask, all four pointers valid.
// `constraint_id`, `lanes` and `disjoint_sides` are not derived here and keep the values a new
// builder starts with.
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
        // Copied as they are: the one-lane `generate` has already turned them into solver local
        // frames, and a second conversion would shift them.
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

    // Poses are gathered anew at every update because the world frames, and with them the row
    // directions, follow the bodies as they move; the local frames stay as generated.
    const GatheredSides side1 = gather_lanes(bodies, body1);
    const GatheredSides side2 = gather_lanes(bodies, body2);
    const JointFrame<SimdReal> frame1 = JointFrame<SimdReal>::compose(side1.pose, local_frame1);
    const JointFrame<SimdReal> frame2 = JointFrame<SimdReal>::compose(side2.pose, local_frame2);

    rows_written = JointConstraint<SimdReal>::update(params, joint_id, side1.body, side2.body, frame1, frame2,
                                                     locked_axes, natural_frequency, damping_ratio, own,
                                                     one_lane_order);
    // Reserved rows that were not written this time could still hold values from an earlier use of
    // the array.
    for (std::size_t i = rows_written; i < own.size(); ++i) own[i] = JointConstraint<SimdReal>::inert();
}

void JointConstraintBuilderSimd::solve(std::span<JointConstraint<SimdReal>> rows,
                                       std::span<SolverVelRepr> vels) const {
    const std::span<JointConstraint<SimdReal>> own = rows.subspan(constraint_id, rows_written);
    // The register form needs every body to appear once among the eight sides. Otherwise each row
    // reads the velocities from the array and writes them back before the next one starts.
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
        // A full group can store whole rows. A partial one stores lane by lane and stops at
        // `lanes`, because the row's own writeback would include the empty lanes: with two joints,
        // only lanes 0 and 1 are stored.
        if (lanes == SIMD_WIDTH) {
            row.writeback_impulses(joints);
        } else {
            for (int lane = 0; lane < lanes; ++lane) {
                joint_constraint_detail::store_impulse(joints, row.joint_index[lane], row.kind, row.axis,
                                                       row.impulse.lane(lane));
            }
        }
    }
}

}  // namespace brandor
