#pragma once

// The joint builders of an island solve: what a joint's rows are rebuilt from at every substep. A
// one-lane builder serves one joint, a four-lane builder a group of four joints that share a
// locked-axes mask and have neither limits nor motors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/brandor/dynamics/joint/generic_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"
#include "engine/brandor/dynamics/solver/simd.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"

namespace brandor {

struct SubstepParameters;

// Number of rows a joint needs, from its axis masks: one per locked axis, one per limited or
// motorised axis that is neither locked nor coupled, and one limit row and one motor row for each
// kind of coupled axes (linear, angular) that is limited or motorised.
std::size_t joint_constraint_row_count(const GenericJoint& joint);

// The joint frame `frame` on `body` as the solver composes it with the body's solver pose, written
// to `out`. A side that takes no part in the solve (`in_island` false: a fixed body, or one of
// another island) gets the identity solver pose, so its frame is taken to world space here; any
// other side's solver pose sits at the body's centre of mass, so the frame is made relative to it.
// (Written field by field: a whole frame built aside and copied over costs a stalled reload.)
BRANDOR_ALWAYS_INLINE void set_solver_local_frame(fendry3d::Pose& out, const RigidBody& body, bool in_island,
                                                  const fendry3d::Pose& frame) {
    if (!in_island) {
        out = body.position * frame;
        return;
    }
    out.rotation = frame.rotation;
    out.translation = frame.translation - body.local_mass.local_center;
}

// What a row update reads of solver body `index`: its pose (rotation and centre of mass) and mass,
// or the identity pose with zero mass for an index past the solver arrays.
JointSolverBody<float> gather_joint_solver_body(const SolverBodies& bodies, uint32_t index, JointFrame<float>& pose);

// One joint solved on its own.
struct JointConstraintBuilder {
    // The joint's description, with both local frames adjusted by `set_solver_local_frame`.
    GenericJoint joint;
    // Index of the joint in the joint storage.
    uint64_t joint_id = 0;
    // Index of the joint's first row in the one-lane row array.
    std::size_t constraint_id = 0;
    // Solver indices of body 1 and body 2 (SOLVER_INDEX_FIXED for a side outside the solve).
    uint32_t body1 = SOLVER_INDEX_FIXED;
    uint32_t body2 = SOLVER_INDEX_FIXED;
    // Rows reserved for the joint: `joint_constraint_row_count` of its masks.
    std::size_t row_count = 0;
    // Rows the last update wrote, the first `rows_written` of the reserved ones; 0 before any
    // update, so rows no update filled are never written back.
    std::size_t rows_written = 0;

    // A builder for `joint` (storage index `joint_id`) between `rb1` and `rb2`, solved as part of
    // island `island_id`, whose rows start at `first_row`.
    static JointConstraintBuilder generate(const ImpulseJoint& joint, uint64_t joint_id, const RigidBody& rb1,
                                           const RigidBody& rb2, uint64_t island_id, std::size_t first_row);

    // Rebuilds the joint's rows in `rows` (the whole one-lane row array) from the current solver
    // poses. Reserved rows the update does not need are made inert. Stops with a range failure when
    // the reserved rows lie past the array's end.
    void update(const SubstepParameters& params, const SolverBodies& bodies, std::span<JointConstraint<float>> rows);

    // In place of `update`, for a joint with only locked axes whose `count` rows the caller writes
    // itself: the joint's first `count` rows in `rows` (the whole one-lane row array), which the
    // last update is then taken to have written; the reserved rows after them are made inert.
    // Stops with a range failure like `update`.
    std::span<JointConstraint<float>> rows_to_write(std::size_t count, std::span<JointConstraint<float>> rows);

    // One projected Gauss-Seidel sweep over the rows the last update wrote, in order.
    void solve(std::span<JointConstraint<float>> rows, std::span<SolverVelRepr> vels) const;

    // Stores the impulses of the rows the last update wrote into their joints.
    void writeback_impulses(std::span<const JointConstraint<float>> rows, JointStorage& joints) const;
};

// Four joints solved together, one a lane.
struct JointConstraintBuilderSimd {
    // Indices of the four joints in the joint storage.
    std::array<uint64_t, SIMD_WIDTH> joint_id{};
    // Softness of the four joints: natural frequency (Hz) and damping ratio.
    SimdReal natural_frequency;
    SimdReal damping_ratio;
    // Solver indices of body 1 and body 2 per lane.
    std::array<uint32_t, SIMD_WIDTH> body1{};
    std::array<uint32_t, SIMD_WIDTH> body2{};
    // Adjusted local frames, one a lane, as for one-lane builders; kept in lanes, as every update
    // composes them with the gathered poses.
    JointFrame<SimdReal> local_frame1;
    JointFrame<SimdReal> local_frame2;
    // Index of the group's first row in the four-lane row array.
    std::size_t constraint_id = 0;
    // The locked-axes mask the four joints share (taken from lane 0).
    JointAxesMask locked_axes;
    // Rows reserved (one per locked axis) and rows the last update wrote.
    std::size_t row_count = 0;
    std::size_t rows_written = 0;
    // Whether no body appears twice among the eight sides (fixed sides aside), so the group's rows
    // may be solved with the velocities held in registers.
    bool disjoint_sides = false;
    // Lanes that hold a joint; the lanes after them touch no body and are never written back.
    int lanes = SIMD_WIDTH;
    // The wave of the set's packing; builders of one wave share no body.
    uint32_t wave = 0;
    // With `NOT_WIDE`, the builder's rows are four-lane rows from `constraint_id`; otherwise this
    // builder and the next are solved side by side, lanes 0–3 and 4–7 of the eight-lane rows from
    // this index, and neither has rows of its own.
    static constexpr std::size_t NOT_WIDE = SIZE_MAX;
    std::size_t wide_row = NOT_WIDE;

    // Makes this the builder for the first `count` (1 to 4) of the joints `joints` (storage indices
    // `joint_ids`, lane by lane) between the bodies `rb1[lane]` and `rb2[lane]` of island
    // `island_id`, whose rows start at `first_row`; the lanes past `count` are left empty. Every
    // field but `wave` is written, so a builder kept from an earlier solve is reused as it stands.
    void generate(const std::array<const ImpulseJoint*, SIMD_WIDTH>& joints,
                  const std::array<uint64_t, SIMD_WIDTH>& joint_ids, const std::array<const RigidBody*, SIMD_WIDTH>& rb1,
                  const std::array<const RigidBody*, SIMD_WIDTH>& rb2, uint64_t island_id, std::size_t first_row,
                  int count = SIMD_WIDTH);

    // Four one-lane builders of joints with only locked axes, all the same, updated together: the
    // result's rows, in the one-lane order (`update` with `one_lane_order`), hold in lane k the
    // rows of `lanes[k]`. Rows start at 0; nothing is solved or written back from them.
    static JointConstraintBuilderSimd from_one_lane(const std::array<const JointConstraintBuilder*, SIMD_WIDTH>& lanes);

    // Rebuilds the group's rows in `rows` (the whole four-lane row array) from the current solver
    // poses; fails like the one-lane update. `one_lane_order` as for `JointConstraint::update`.
    void update(const SubstepParameters& params, const SolverBodies& bodies, std::span<JointConstraint<SimdReal>> rows,
                bool one_lane_order = false);

    // One projected Gauss-Seidel sweep over the rows the last update wrote, in order.
    void solve(std::span<JointConstraint<SimdReal>> rows, std::span<SolverVelRepr> vels) const;

    // Stores the impulses of the rows the last update wrote into their joints.
    void writeback_impulses(std::span<const JointConstraint<SimdReal>> rows, JointStorage& joints) const;
};

#if BRANDOR_SIMD_WIDE
// Two four-lane builders side by side as eight lanes, `a` in lanes 0–3 and `b` in 4–7, where the
// processor has them (`wide_lanes_enabled`). Lane by lane the arithmetic is that of the four-lane
// update and sweep, so the rows and the velocities come out with the same bits.

// Whether `a` and `b` may go side by side: of one wave (so they share no body), each with disjoint
// sides, with one locked-axes mask.
bool solves_side_by_side(const JointConstraintBuilderSimd& a, const JointConstraintBuilderSimd& b);
// The update of both into `rows` (their reserved eight-lane rows): returns the rows written.
std::size_t update_side_by_side(const SubstepParameters& params, const SolverBodies& bodies,
                                const JointConstraintBuilderSimd& a, const JointConstraintBuilderSimd& b,
                                std::span<JointConstraint<SimdReal8>> rows);
// One projected Gauss-Seidel sweep over `rows`, the rows the last update wrote.
void solve_side_by_side(std::span<JointConstraint<SimdReal8>> rows, std::span<SolverVelRepr> vels);
// Stores the impulses of `rows` into the joints of the lanes that hold one.
void writeback_side_by_side(std::span<const JointConstraint<SimdReal8>> rows, const JointConstraintBuilderSimd& a,
                            const JointConstraintBuilderSimd& b, JointStorage& joints);
#endif

}  // namespace brandor
