#pragma once

// Joint constraint rows: the one-dimensional velocity constraints a joint becomes at every solver
// substep. A row has a direction in the space of the two bodies' velocities, impulse bounds, a target
// velocity (right-hand side) and a softness; the solver drives the row's relative velocity plus its
// right-hand side towards zero.
//
// Both forms come from one template over the lane type: `float` gives the one-lane rows, one joint a
// row, built for joints solved one at a time; `SimdReal` the four-lane rows, one joint a lane, built
// for groups of four joints that share a locked-axes mask and have neither limits nor motors. A lane
// of a four-lane row computes bit for bit what a one-lane row computes from the same numbers.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "engine/brandor/dynamics/joint/generic_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/solver/simd.hpp"
#include "engine/brandor/dynamics/solver/solver_body.hpp"

namespace brandor {

struct SubstepParameters;

// The joint storage of the impulse joint set, as the solver reads and writes it.
using JointStorage = std::vector<ImpulseJointGraph::Edge>;

// Where a row's impulse is written back: the joint's axis impulse (lock rows), the axis's limit
// impulse or its motor impulse.
enum class JointRowKind : uint64_t {
    Axis = 0,
    Limit = 1,
    Motor = 2,
};

// The per-lane index types of a row: one index in the one-lane form, four in the four-lane form.
template <class R>
struct JointLaneIndex;
template <>
struct JointLaneIndex<float> {
    using Body = uint32_t;
    using Joint = uint64_t;
};
template <>
struct JointLaneIndex<SimdReal> {
    using Body = std::array<uint32_t, SIMD_WIDTH>;
    using Joint = std::array<uint64_t, SIMD_WIDTH>;
};
#if BRANDOR_SIMD_WIDE
template <>
struct JointLaneIndex<SimdReal8> {
    using Body = std::array<uint32_t, 2 * SIMD_WIDTH>;
    using Joint = std::array<uint64_t, 2 * SIMD_WIDTH>;
};
#endif

// What a row update needs of one side of a joint (one side per lane), gathered each substep.
template <class R>
struct JointSolverBody {
    // Symmetric world inverse inertia, 1/(kg·m²).
    LaneSymMat3<R> ii;
    // Inverse mass along each world axis, 1/kg.
    LaneVec3<R> im;
    // World centre of mass, metres.
    LaneVec3<R> world_com;
    // Solver velocity index; SOLVER_INDEX_FIXED for a side that is no body of the island.
    typename JointLaneIndex<R>::Body solver_vel{};
};

// A joint frame in world space, one per lane: rotation and origin (metres).
template <class R>
struct JointFrame {
    LaneQuat<R> rotation;
    LaneVec3<R> translation;

    // `body` ∘ `local`: the frame `local`, given relative to a body at pose `body`, in world space.
    static JointFrame compose(const JointFrame& body, const JointFrame& local) {
        return {body.rotation * local.rotation, body.translation + body.rotation.rotate(local.translation)};
    }
};

// One row. In the four-lane form every field but `kind` and `axis` holds one value per joint of the
// group. Rows live in arrays sized once per island solve and are rewritten whole by
// every substep's update.
template <class R>
struct JointConstraint {
    using BodyIndex = typename JointLaneIndex<R>::Body;
    using JointIndex = typename JointLaneIndex<R>::Joint;
    static constexpr int LANES = Lanes<R>::COUNT;

    JointRowKind kind = JointRowKind::Axis;
    // The `JointAxis` (0 to 5) the row belongs to.
    uint64_t axis = 0;
    // Index of the joint in the joint storage.
    JointIndex joint_index{};
    // Lower and upper bound of the accumulated impulse (N·s, or N·m·s on angular rows).
    std::array<R, 2> impulse_bounds{};
    BodyIndex vel_index1{};
    BodyIndex vel_index2{};
    // Impulse accumulated in the running substep.
    R impulse{};
    // Linear direction n (applied to body 2 positively, body 1 negatively).
    LaneVec3<R> lin_dir;
    // Angular directions of body 1 and body 2.
    LaneVec3<R> ang_dir1;
    LaneVec3<R> ang_dir2;
    // World inverse inertia times the angular directions.
    LaneVec3<R> ii_ang_dir1;
    LaneVec3<R> ii_ang_dir2;
    // 1 / (v + cfm), v the row's effective inverse mass; 0 for a row without effective mass.
    R inverse_lhs{};
    // Target velocity with and without the position bias (m/s or rad/s).
    R rhs{};
    R rhs_wo_bias{};
    // Softness: the solve subtracts cfm × impulse from the velocity error.
    R cfm{};
    // Softness per unit of effective inverse mass; finalisation adds cfm_scale × v to cfm.
    R cfm_scale{};
    // Inverse masses of body 1 and body 2 along the world axes, 1/kg.
    LaneVec3<R> inv_mass1;
    LaneVec3<R> inv_mass2;

    // A row that touches no body and applies nothing: it fills a reserved place that the update
    // did not need.
    static JointConstraint inert();

    // One projected Gauss-Seidel step on the row against the island's solver velocities. A side whose
    // index is not below the array's length is fixed: it reads as zero velocity and is never written.
    void solve(std::span<SolverVelRepr> vels);

    // Solves `rows` in order, as `solve` would one after the other, for rows that share their two
    // sides (lane by lane: the rows of one joint, or of one group of four) when no body appears twice
    // among those sides. The sides' velocities are read once before the first row and written once
    // after the last, and stay in registers in between; a fixed side (an index past the array) reads
    // as zero velocity at every row and is never written.
    static void solve_disjoint(std::span<JointConstraint> rows, std::span<SolverVelRepr> vels);

    // Drops the position bias: the row then only holds velocities (motors keep their target, a rope's
    // slack term stays).
    void remove_bias() { rhs = rhs_wo_bias; }

    // Stores the row's impulse into its joint (each lane into its own joint). Stops with an
    // index-out-of-range message for a joint index past the storage or an axis above 5.
    void writeback_impulses(JointStorage& joints) const;

    // Writes the one-lane rows of joint `joint` (storage index `joint_index`) for the substep, with
    // the joint frames F1 and F2 in world space, into `out` from its start: motors, then locks and
    // limits. Returns the number of rows written; stops with an index-out-of-range message when `out`
    // is too short.
    static std::size_t update(const SubstepParameters& params, uint64_t joint_index, const JointSolverBody<float>& body1,
                              const JointSolverBody<float>& body2, const JointFrame<float>& frame1,
                              const JointFrame<float>& frame2, const GenericJoint& joint,
                              std::span<JointConstraint> out)
        requires std::same_as<R, float>;

    // Writes the four-lane rows of a group of joints that share the locked-axes mask `locked` and
    // have neither limits nor motors: one row per locked axis, linear locks first, each lane with its
    // own frames, bodies and softness (natural frequency in Hz and damping ratio). Returns the number
    // of rows written; stops with an index-out-of-range message when `out` is too short. With
    // `one_lane_order` the rows come in the order of the one-lane form (angular locks first), so
    // that lane k of each row is the row the one-lane update of joint k writes.
    static std::size_t update(const SubstepParameters& params, const JointIndex& joint_indices,
                              const JointSolverBody<SimdReal>& body1, const JointSolverBody<SimdReal>& body2,
                              const JointFrame<SimdReal>& frame1, const JointFrame<SimdReal>& frame2,
                              JointAxesMask locked, SimdReal natural_frequency, SimdReal damping_ratio,
                              std::span<JointConstraint> out, bool one_lane_order = false)
        requires std::same_as<R, SimdReal>;

    // The lanes of a four-lane row as one-lane rows: lane k is written to `*out[k]` (none for a
    // null pointer).
    void to_lanes(const std::array<JointConstraint<float>*, SIMD_WIDTH>& out) const
        requires std::same_as<R, SimdReal>;
};

// A reference to one row of either form, for the passes that walk every row.
class AnyJointConstraintMut {
public:
    explicit AnyJointConstraintMut(JointConstraint<float>& row) : row_(&row) {}
    explicit AnyJointConstraintMut(JointConstraint<SimdReal>& row) : row_(&row) {}

    void solve(std::span<SolverVelRepr> vels) {
        std::visit([&](auto* row) { row->solve(vels); }, row_);
    }
    void remove_bias() {
        std::visit([](auto* row) { row->remove_bias(); }, row_);
    }
    void writeback_impulses(JointStorage& joints) const {
        std::visit([&](auto* row) { row->writeback_impulses(joints); }, row_);
    }

private:
    std::variant<JointConstraint<float>*, JointConstraint<SimdReal>*> row_;
};

// ---- Inline definitions ----------------------------------------------------------------------------

namespace joint_constraint_detail {

// Stops with the standard index-out-of-range message for `index` in an array of `len`.
[[noreturn]] void index_out_of_range(std::size_t index, std::size_t len);

// Stops with the standard index-out-of-range message unless `index` < `len`.
inline void check_index(std::size_t index, std::size_t len) {
    if (index >= len) index_out_of_range(index, len);
}

// Stops with the standard range message unless the rows [first, first + len) lie in an array of
// `total` rows.
void check_row_range(std::size_t first, std::size_t len, std::size_t total);

// Stores `impulse` where `kind` says, on axis `axis` of the joint at `joint_index`.
inline void store_impulse(JointStorage& joints, uint64_t joint_index, JointRowKind kind, uint64_t axis,
                          float impulse) {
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

inline LaneVec3<float> lane_vec(const fendry3d::Vec3& v) { return {v.x, v.y, v.z}; }
inline fendry3d::Vec3 plain_vec(const LaneVec3<float>& v) { return {v.x, v.y, v.z}; }

// The velocity of solver body `index`, or zero for a fixed side.
inline SolverVelRepr velocity_or_zero(std::span<const SolverVelRepr> vels, uint32_t index) {
    return index < vels.size() ? vels[index] : SolverVelRepr::zero();
}

// The impulse change of one row solve, and the new impulse clamped to the bounds. The one-lane
// clamp lets a NaN through; the four-lane clamp (max with the lower bound, then min with the upper)
// turns it into the lower bound.
template <class R>
inline R solve_row_impulse(JointConstraint<R>& row, const LaneVec3<R>& lin1, const LaneVec3<R>& ang1,
                           const LaneVec3<R>& lin2, const LaneVec3<R>& ang2) {
    const R dvel = row.lin_dir.dot(lin2 - lin1) + row.ang_dir2.dot(ang2) - row.ang_dir1.dot(ang1) + row.rhs;
    const R unclamped = row.impulse + row.inverse_lhs * (dvel - row.cfm * row.impulse);
    R clamped;
    if constexpr (std::same_as<R, float>) {
        clamped = unclamped;
        if (clamped < row.impulse_bounds[0]) {
            clamped = row.impulse_bounds[0];
        } else if (clamped > row.impulse_bounds[1]) {
            clamped = row.impulse_bounds[1];
        }
    } else {
        clamped = simd_min(simd_max(unclamped, row.impulse_bounds[0]), row.impulse_bounds[1]);
    }
    const R delta = clamped - row.impulse;
    row.impulse = clamped;
    return delta;
}

// `v` in the lanes of `mask`, zero in the others.
template <class R, class M>
inline LaneVec3<R> zero_unless(M mask, const LaneVec3<R>& v) {
    const R zero(0.0f);
    return {select(mask, v.x, zero), select(mask, v.y, zero), select(mask, v.z, zero)};
}

// Solves `rows` in order against the two sides' velocities held in `lin1` … `ang2`. Unless
// `all_bodies`, the lanes of a side outside `body1` (or `body2`) are fixed: set back to zero after
// every row, so that each row reads them as zero, as a row solved on its own does.
template <class R, class M>
inline void solve_rows_in_registers(std::span<JointConstraint<R>> rows, LaneVec3<R>& lin1, LaneVec3<R>& ang1,
                                    LaneVec3<R>& lin2, LaneVec3<R>& ang2, bool all_bodies, M body1, M body2) {
    for (JointConstraint<R>& row : rows) {
        const R delta = solve_row_impulse(row, lin1, ang1, lin2, ang2);
        lin1 += row.inv_mass1.component_mul(row.lin_dir) * delta;
        ang1 += row.ii_ang_dir1 * delta;
        lin2 -= row.inv_mass2.component_mul(row.lin_dir) * delta;
        ang2 -= row.ii_ang_dir2 * delta;
        if (!all_bodies) {
            lin1 = zero_unless(body1, lin1);
            ang1 = zero_unless(body1, ang1);
            lin2 = zero_unless(body2, lin2);
            ang2 = zero_unless(body2, ang2);
        }
    }
}

}  // namespace joint_constraint_detail

template <class R>
inline JointConstraint<R> JointConstraint<R>::inert() {
    JointConstraint row{};
    if constexpr (std::same_as<R, float>) {
        row.vel_index1 = SOLVER_INDEX_FIXED;
        row.vel_index2 = SOLVER_INDEX_FIXED;
    } else {
        row.vel_index1.fill(SOLVER_INDEX_FIXED);
        row.vel_index2.fill(SOLVER_INDEX_FIXED);
    }
    return row;
}

template <class R>
inline void JointConstraint<R>::solve(std::span<SolverVelRepr> vels) {
    using namespace joint_constraint_detail;
    if constexpr (std::same_as<R, float>) {
        const SolverVelRepr v1 = velocity_or_zero(vels, vel_index1);
        const SolverVelRepr v2 = velocity_or_zero(vels, vel_index2);
        const float delta =
            solve_row_impulse(*this, lane_vec(v1.linear), lane_vec(v1.angular), lane_vec(v2.linear), lane_vec(v2.angular));
        if (vel_index1 < vels.size()) {
            SolverVelRepr& v = vels[vel_index1];
            v.linear += plain_vec(inv_mass1.component_mul(lin_dir) * delta);
            v.angular += plain_vec(ii_ang_dir1 * delta);
        }
        if (vel_index2 < vels.size()) {
            SolverVelRepr& v = vels[vel_index2];
            v.linear -= plain_vec(inv_mass2.component_mul(lin_dir) * delta);
            v.angular -= plain_vec(ii_ang_dir2 * delta);
        }
    } else {
        // Gather the eight velocities of the four lanes once, solve the lanes together, scatter back
        // the lanes whose side is a body of the island. The lanes of a group share no body.
        alignas(16) float g[12][SIMD_WIDTH];
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            const SolverVelRepr v1 = velocity_or_zero(vels, vel_index1[lane]);
            const SolverVelRepr v2 = velocity_or_zero(vels, vel_index2[lane]);
            const float parts[12] = {v1.linear.x,  v1.linear.y,  v1.linear.z,  v1.angular.x,
                                     v1.angular.y, v1.angular.z, v2.linear.x,  v2.linear.y,
                                     v2.linear.z,  v2.angular.x, v2.angular.y, v2.angular.z};
            for (int k = 0; k < 12; ++k) g[k][lane] = parts[k];
        }
        const auto load3 = [&](int k) {
            return LaneVec3<SimdReal>(SimdReal::load(g[k]), SimdReal::load(g[k + 1]), SimdReal::load(g[k + 2]));
        };
        LaneVec3<SimdReal> lin1 = load3(0), ang1 = load3(3), lin2 = load3(6), ang2 = load3(9);
        const SimdReal delta = solve_row_impulse(*this, lin1, ang1, lin2, ang2);
        lin1 += inv_mass1.component_mul(lin_dir) * delta;
        ang1 += ii_ang_dir1 * delta;
        lin2 -= inv_mass2.component_mul(lin_dir) * delta;
        ang2 -= ii_ang_dir2 * delta;
        const LaneVec3<SimdReal>* results[4] = {&lin1, &ang1, &lin2, &ang2};
        for (int k = 0; k < 4; ++k) {
            results[k]->x.store(g[3 * k]);
            results[k]->y.store(g[3 * k + 1]);
            results[k]->z.store(g[3 * k + 2]);
        }
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            if (vel_index1[lane] < vels.size()) {
                SolverVelRepr& v = vels[vel_index1[lane]];
                v.linear = {g[0][lane], g[1][lane], g[2][lane]};
                v.angular = {g[3][lane], g[4][lane], g[5][lane]};
            }
            if (vel_index2[lane] < vels.size()) {
                SolverVelRepr& v = vels[vel_index2[lane]];
                v.linear = {g[6][lane], g[7][lane], g[8][lane]};
                v.angular = {g[9][lane], g[10][lane], g[11][lane]};
            }
        }
    }
}

template <class R>
inline void JointConstraint<R>::solve_disjoint(std::span<JointConstraint> rows, std::span<SolverVelRepr> vels) {
    using namespace joint_constraint_detail;
    if (rows.empty()) return;
    const BodyIndex& index1 = rows.front().vel_index1;
    const BodyIndex& index2 = rows.front().vel_index2;
    if constexpr (std::same_as<R, float>) {
        const bool body1 = index1 < vels.size(), body2 = index2 < vels.size();
        const SolverVelRepr v1 = velocity_or_zero(vels, index1), v2 = velocity_or_zero(vels, index2);
        LaneVec3<float> lin1 = lane_vec(v1.linear), ang1 = lane_vec(v1.angular);
        LaneVec3<float> lin2 = lane_vec(v2.linear), ang2 = lane_vec(v2.angular);
        solve_rows_in_registers(rows, lin1, ang1, lin2, ang2, body1 && body2, body1, body2);
        if (body1) vels[index1] = {plain_vec(lin1), plain_vec(ang1)};
        if (body2) vels[index2] = {plain_vec(lin2), plain_vec(ang2)};
    } else {
        // Each velocity record is eight floats: linear, angular, two of padding. The two halves of
        // the four records of a side go into lanes with one transpose each; the padding is written
        // back as it was read. A fixed side reads the zero record and is not written.
        static_assert(sizeof(SolverVelRepr) == 8 * sizeof(float), "a solver velocity is eight floats");
        static constexpr SolverVelRepr FIXED_VEL = SolverVelRepr::zero();
        const auto record = [&](uint32_t index) {
            return index < vels.size() ? reinterpret_cast<float*>(&vels[index]) : nullptr;
        };
        const auto read = [&](float* rec) { return rec != nullptr ? rec : reinterpret_cast<const float*>(&FIXED_VEL); };
        float* lo1[SIMD_WIDTH];
        float* hi1[SIMD_WIDTH];
        float* lo2[SIMD_WIDTH];
        float* hi2[SIMD_WIDTH];
        const float* in_lo1[SIMD_WIDTH];
        const float* in_hi1[SIMD_WIDTH];
        const float* in_lo2[SIMD_WIDTH];
        const float* in_hi2[SIMD_WIDTH];
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            lo1[lane] = record(index1[lane]);
            lo2[lane] = record(index2[lane]);
            hi1[lane] = lo1[lane] != nullptr ? lo1[lane] + 4 : nullptr;
            hi2[lane] = lo2[lane] != nullptr ? lo2[lane] + 4 : nullptr;
            in_lo1[lane] = read(lo1[lane]);
            in_lo2[lane] = read(lo2[lane]);
            in_hi1[lane] = in_lo1[lane] + 4;
            in_hi2[lane] = in_lo2[lane] + 4;
        }
        const SimdBool body1(lo1[0] != nullptr, lo1[1] != nullptr, lo1[2] != nullptr, lo1[3] != nullptr);
        const SimdBool body2(lo2[0] != nullptr, lo2[1] != nullptr, lo2[2] != nullptr, lo2[3] != nullptr);
        SimdReal a1[4], b1[4], a2[4], b2[4];
        load_transposed(in_lo1, a1);
        load_transposed(in_hi1, b1);
        load_transposed(in_lo2, a2);
        load_transposed(in_hi2, b2);
        LaneVec3<SimdReal> lin1(a1[0], a1[1], a1[2]), ang1(a1[3], b1[0], b1[1]);
        LaneVec3<SimdReal> lin2(a2[0], a2[1], a2[2]), ang2(a2[3], b2[0], b2[1]);
        solve_rows_in_registers(rows, lin1, ang1, lin2, ang2, all(body1 & body2), body1, body2);
        const SimdReal out_a1[4] = {lin1.x, lin1.y, lin1.z, ang1.x}, out_b1[4] = {ang1.y, ang1.z, b1[2], b1[3]};
        const SimdReal out_a2[4] = {lin2.x, lin2.y, lin2.z, ang2.x}, out_b2[4] = {ang2.y, ang2.z, b2[2], b2[3]};
        store_transposed(out_a1, lo1);
        store_transposed(out_b1, hi1);
        store_transposed(out_a2, lo2);
        store_transposed(out_b2, hi2);
    }
}

namespace joint_constraint_detail {

// The fields from `lin_dir` to `inv_mass2` of a row: 26 numbers a lane, in the same order in both
// forms, so that four lanes are taken apart four fields at a time with transposes.
inline constexpr std::size_t ROW_NUMBERS = 26;
static_assert(offsetof(JointConstraint<float>, inv_mass2) + sizeof(LaneVec3<float>) -
                      offsetof(JointConstraint<float>, lin_dir) ==
                  ROW_NUMBERS * sizeof(float),
              "the numbers of a one-lane row are packed floats");
static_assert(offsetof(JointConstraint<SimdReal>, inv_mass2) + sizeof(LaneVec3<SimdReal>) -
                      offsetof(JointConstraint<SimdReal>, lin_dir) ==
                  ROW_NUMBERS * sizeof(SimdReal),
              "the numbers of a four-lane row are packed lane values");

}  // namespace joint_constraint_detail

template <class R>
inline void JointConstraint<R>::to_lanes(const std::array<JointConstraint<float>*, SIMD_WIDTH>& out) const
    requires std::same_as<R, SimdReal>
{
    using joint_constraint_detail::ROW_NUMBERS;
    const auto* numbers = reinterpret_cast<const SimdReal*>(reinterpret_cast<const char*>(this) +
                                                             offsetof(JointConstraint<SimdReal>, lin_dir));
    float* rows[SIMD_WIDTH];
    for (int k = 0; k < SIMD_WIDTH; ++k) {
        JointConstraint<float>* row = out[static_cast<std::size_t>(k)];
        rows[k] = row != nullptr ? reinterpret_cast<float*>(reinterpret_cast<char*>(row) +
                                                            offsetof(JointConstraint<float>, lin_dir))
                                 : nullptr;
        if (row == nullptr) continue;
        row->kind = kind;
        row->axis = axis;
        row->joint_index = joint_index[k];
        row->impulse_bounds = {impulse_bounds[0].lane(k), impulse_bounds[1].lane(k)};
        row->vel_index1 = vel_index1[k];
        row->vel_index2 = vel_index2[k];
        row->impulse = impulse.lane(k);
        // The last two numbers, past the last four taken together.
        row->inv_mass2.y = numbers[ROW_NUMBERS - 2].lane(k);
        row->inv_mass2.z = numbers[ROW_NUMBERS - 1].lane(k);
    }
    for (std::size_t f = 0; f + 4 <= ROW_NUMBERS; f += 4) {
        float* const at[SIMD_WIDTH] = {rows[0] != nullptr ? rows[0] + f : nullptr,
                                       rows[1] != nullptr ? rows[1] + f : nullptr,
                                       rows[2] != nullptr ? rows[2] + f : nullptr,
                                       rows[3] != nullptr ? rows[3] + f : nullptr};
        store_transposed(numbers + f, at);
    }
}

template <class R>
inline void JointConstraint<R>::writeback_impulses(JointStorage& joints) const {
    using namespace joint_constraint_detail;
    if constexpr (std::same_as<R, float>) {
        store_impulse(joints, joint_index, kind, axis, impulse);
    } else {
        for (int lane = 0; lane < SIMD_WIDTH; ++lane) {
            store_impulse(joints, joint_index[lane], kind, axis, impulse.lane(lane));
        }
    }
}

}  // namespace brandor
