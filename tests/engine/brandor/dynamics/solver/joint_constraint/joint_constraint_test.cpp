/*
 * Places joints between small hand-made bodies, turns them into solver rows, and checks both the
 * numbers in the rows and the velocities that result when the rows are solved. Small helpers build
 * the bodies, frames and substep settings; one_lane_rows builds the rows of a single joint,
 * four_lane_rows those of four joints side by side. Tests that solve rows pass a velocity array
 * indexed by solver index, and the rows keep their own accumulated impulse between sweeps. The
 * remaining tests cover softness and motor coefficients, the writing of impulses back to the joint
 * set, and the panics on bad sizes and indices.
 */
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/rope_joint.hpp"
#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_builder.hpp"
#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint_helper.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::panic_message;

using fendry3d::F32_MAX;
using fendry3d::PI;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

// Open limit bounds are compared with true infinity, while lock and motor bounds use F32_MAX.
// EXPECT_EQ tells the two apart, so they cannot be swapped in the expected values.
constexpr float INF = std::numeric_limits<float>::infinity();

// Fills only the step length and its inverse; the other settings keep their defaults. A zero step
// gets a zero inverse instead of a division by zero.
SubstepParameters substep(float h) {
    SubstepParameters p;
    p.dt = h;
    p.inv_dt = h != 0.0f ? 1.0f / h : 0.0f;
    return p;
}

// One side of a joint: solver index, centre of mass (metres), inverse mass (1/kg) and an isotropic
// inverse inertia (1/(kg·m²)); index SOLVER_INDEX_FIXED with zero mass for a fixed side.
JointSolverBody<float> side(uint32_t index, const Vec3& com, float inv_mass, float inv_inertia) {
    JointSolverBody<float> b;
    b.solver_vel = index;
    b.world_com = {com.x, com.y, com.z};
    b.im = {inv_mass, inv_mass, inv_mass};
    // An isotropic inertia is the same in every orientation, so the tests can turn a joint frame
    // without also having to rotate the body's inertia.
    b.ii = LaneSymMat3<float>::splat(SymMat3::from_diagonal(Vec3::repeat(inv_inertia)));
    return b;
}

// Zero inverse mass and zero inverse inertia mean that no impulse can move this side, and its
// index lies outside the velocity arrays used here.
JointSolverBody<float> fixed_side() { return side(SOLVER_INDEX_FIXED, Vec3::zeros(), 0.0f, 0.0f); }

// The pose is taken as already in world space; nothing here combines it with a body position, so
// callers must keep the frames and the centres of mass consistent themselves.
JointFrame<float> frame(const Pose& pose) {
    return {LaneQuat<float>::splat(pose.rotation), {pose.translation.x, pose.translation.y, pose.translation.z}};
}

// The one-lane rows of `joint` between the two sides with world frames `f1` and `f2`.
std::vector<JointConstraint<float>> one_lane_rows(const GenericJoint& joint, const JointSolverBody<float>& b1,
                                                  const JointSolverBody<float>& b2, const Pose& f1, const Pose& f2,
                                                  float h = 0.0125f, uint64_t joint_index = 0) {
    // The buffer gets the size that joint_constraint_row_count predicts and is then cut to the
    // number of rows update reports. A prediction that is too large therefore shows up as a size
    // mismatch in the layout test, and one that is too small stops update.
    std::vector<JointConstraint<float>> rows(joint_constraint_row_count(joint));
    const std::size_t n =
        JointConstraint<float>::update(substep(h), joint_index, b1, b2, frame(f1), frame(f2), joint, rows);
    rows.resize(n);
    return rows;
}

// Softness of lock and limit rows: ω = 2π f, erp_inv_dt = ω / (2ζ + h ω).
float erp_inv_dt(const JointSoftness& softness, float h) {
    // For 550 Hz, ratio 4 and h = 0.0125, ω is about 3456 and the result is 3456 / (8 + 43.2),
    // about 67.5 per second. As ω grows the result approaches 1 / h, here 80, which removes the
    // whole error in one substep.
    const float omega = 6.2831855f * softness.natural_frequency;
    return omega / (2.0f * softness.damping_ratio + h * omega);
}

// Turns a one-lane vector into an ordinary one, so that it can be compared with Vec3 values and
// with single lanes of the four-lane rows.
Vec3 plain(const LaneVec3<float>& v) { return {v.x, v.y, v.z}; }

// ---- Row layout -------------------------------------------------------------------------------------

struct LayoutCase {
    // Used as the suffix of the generated test name, so it must be unique within its suite and
    // made of letters and digits.
    const char* name;
    GenericJoint joint;
    // (kind, axis) of every row in order.
    std::vector<std::pair<JointRowKind, uint64_t>> rows;
};

// GoogleTest finds this overload when it reports a parameter and prints the case name instead of
// the raw bytes of the struct. The other case types below do the same.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Takes the joint by value, so a freshly built joint can be given a limit inside an expression, as
// the case tables need.
GenericJoint with_limit(GenericJoint joint, JointAxis axis, float min, float max) {
    joint.set_limits(axis, min, max);
    return joint;
}

// Puts a motor on the axis that also carries the rope's length limit. The two must give separate
// rows, the motor's first.
GenericJoint rope_link() {
    GenericJoint joint = RopeJoint(2.0f).build();
    joint.set_motor_position(JointAxis::LinX, 1.0f, 100.0f, 10.0f);
    return joint;
}

// Has no locks at all: three motors with target velocity zero and no stiffness only damp the
// linear motion, so each contributes a motor row and nothing else.
GenericJoint damping_link() {
    GenericJoint joint = GenericJointBuilder(JointAxesMask::empty()).build();
    joint.set_motor_velocity(JointAxis::LinX, 0.0f, 2.0f);
    joint.set_motor_velocity(JointAxis::LinY, 0.0f, 2.0f);
    joint.set_motor_velocity(JointAxis::LinZ, 0.0f, 2.0f);
    return joint;
}

// Uses its one free axis for both a motor and a limit, which gives the longest list: one motor
// row, five locks and one limit, seven in all.
GenericJoint limited_motorised_slider() {
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LOCKED_PRISMATIC_AXES).build();
    joint.set_limits(JointAxis::LinX, -1.0f, 1.0f);
    joint.set_motor_velocity(JointAxis::LinX, 0.5f, 3.0f);
    return joint;
}

class JointRowLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(JointRowLayout, RowsComeInTheirOrderAndCount) {
    const LayoutCase& c = GetParam();
    // Frame 2 sits half a metre below frame 1, so the joint starts with an error. That affects the
    // values in the rows but must not affect their number or order.
    const auto rows = one_lane_rows(c.joint, side(0, Vec3(0, 0, 0), 1.0f, 1.0f), side(1, Vec3(0, -1, 0), 1.0f, 1.0f),
                                    Pose::identity(), Pose::from_translation(Vec3(0.0f, -0.5f, 0.0f)));
    // The rows were already cut to the count that update returned, so this checks the prediction
    // against what was really written.
    EXPECT_EQ(rows.size(), joint_constraint_row_count(c.joint));
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, c.rows[i].first) << "row " << i;
        EXPECT_EQ(rows[i].axis, c.rows[i].second) << "row " << i;
        // Fresh rows start without any accumulated impulse; solving adds to this value.
        EXPECT_EQ(rows[i].impulse, 0.0f);
        // Locks may push and pull without a practical bound. Limit and motor rows have bounds that
        // depend on the case, which later tests check.
        if (rows[i].kind == JointRowKind::Axis) {
            EXPECT_EQ(rows[i].impulse_bounds[0], -F32_MAX);
            EXPECT_EQ(rows[i].impulse_bounds[1], F32_MAX);
        }
    }
}

constexpr JointRowKind AXIS = JointRowKind::Axis;
constexpr JointRowKind LIMIT = JointRowKind::Limit;
constexpr JointRowKind MOTOR = JointRowKind::Motor;

// Together the cases fix one order for single joints: motors, then angular locks, then linear
// locks, then limits. The revolute joint turns about world Z, yet the missing row is axis 3,
// because row axes count in the joint's own frame, whose X is the free axis.
INSTANTIATE_TEST_SUITE_P(
    Joints, JointRowLayout,
    testing::Values(
        LayoutCase{"Fixed", FixedJoint().build(), {{AXIS, 3}, {AXIS, 4}, {AXIS, 5}, {AXIS, 0}, {AXIS, 1}, {AXIS, 2}}},
        LayoutCase{"Revolute", RevoluteJointBuilder(Vec3::z_axis()).build(),
                   {{AXIS, 4}, {AXIS, 5}, {AXIS, 0}, {AXIS, 1}, {AXIS, 2}}},
        LayoutCase{"Rope", RopeJoint(2.0f).build(), {{LIMIT, 0}}},
        LayoutCase{"RopeLink", rope_link(), {{MOTOR, 0}, {LIMIT, 0}}},
        LayoutCase{"DampingLink", damping_link(), {{MOTOR, 0}, {MOTOR, 1}, {MOTOR, 2}}},
        LayoutCase{"SphericalWithTwistLimit",
                   with_limit(GenericJointBuilder(JointAxesMask::LIN_AXES).build(), JointAxis::AngX, -1.0f, 1.0f),
                   {{AXIS, 0}, {AXIS, 1}, {AXIS, 2}, {LIMIT, 3}}},
        LayoutCase{"LimitOnALockedAxisAddsNothing", with_limit(FixedJoint().build(), JointAxis::LinX, -1.0f, 1.0f),
                   {{AXIS, 3}, {AXIS, 4}, {AXIS, 5}, {AXIS, 0}, {AXIS, 1}, {AXIS, 2}}},
        LayoutCase{"LimitedMotorisedSlider", limited_motorised_slider(),
                   {{MOTOR, 0}, {AXIS, 3}, {AXIS, 4}, {AXIS, 5}, {AXIS, 1}, {AXIS, 2}, {LIMIT, 0}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The inputs of four joints solved as one four-lane group, lane k from the k-th entries.
struct FourLane {
    // Entry k of each array belongs to the same joint, so all the arrays must be filled in the
    // same order.
    std::array<JointSolverBody<float>, 4> b1, b2;
    std::array<Pose, 4> f1, f2;
    std::array<JointSoftness, 4> softness;
};

template <class T, class F>
auto pack4(const std::array<T, 4>& v, F&& get) {
    // Calls the selector once for each entry, so one helper can pack any float member of the
    // source structs.
    return SimdReal(get(v[0]), get(v[1]), get(v[2]), get(v[3]));
}

JointSolverBody<SimdReal> pack_sides(const std::array<JointSolverBody<float>, 4>& s) {
    JointSolverBody<SimdReal> out;
    for (int lane = 0; lane < 4; ++lane) {
        // Each source body has a single lane, so its lane 0 is copied into the lane that matches
        // its position in the array.
        out.ii.set_lane(lane, s[lane].ii.lane(0));
        out.im.set_lane(lane, s[lane].im.lane(0));
        out.world_com.set_lane(lane, s[lane].world_com.lane(0));
        // The solver index is a plain integer per lane, not a SIMD value, so it is assigned
        // directly.
        out.solver_vel[lane] = s[lane].solver_vel;
    }
    return out;
}

JointFrame<SimdReal> pack_frames(const std::array<Pose, 4>& f) {
    JointFrame<SimdReal> out;
    for (int lane = 0; lane < 4; ++lane) {
        out.rotation.set_lane(lane, f[lane].rotation);
        out.translation.set_lane(lane, f[lane].translation);
    }
    return out;
}

std::vector<JointConstraint<SimdReal>> four_lane_rows(const FourLane& in, JointAxesMask locked, float h = 0.0125f) {
    // This form takes only a mask of locked axes and makes one row for each set bit, six for
    // LOCKED_FIXED_AXES and three for LOCKED_SPHERICAL_AXES. The mask is shared by all four lanes,
    // so only joints with equal locks can be grouped.
    std::vector<JointConstraint<SimdReal>> rows(static_cast<std::size_t>(std::popcount(unsigned(locked.bits))));
    // Lane k carries joint index k, so a lane that got mixed up can be recognised by its index.
    const std::array<uint64_t, 4> ids{0, 1, 2, 3};
    const std::size_t n = JointConstraint<SimdReal>::update(
        substep(h), ids, pack_sides(in.b1), pack_sides(in.b2), pack_frames(in.f1), pack_frames(in.f2), locked,
        pack4(in.softness, [](const JointSoftness& s) { return s.natural_frequency; }),
        pack4(in.softness, [](const JointSoftness& s) { return s.damping_ratio; }), rows);
    rows.resize(n);
    return rows;
}

// Four joints between disjoint body pairs (bodies 2k and 2k + 1), each somewhat out of place and
// with its own masses and softness.
FourLane four_disjoint_joints() {
    FourLane in;
    for (int k = 0; k < 4; ++k) {
        const float s = static_cast<float>(k);
        // No two lanes share a body. Solving four lanes at once reads and writes eight different
        // velocities, which is what makes the result comparable with solving the joints one after
        // another.
        in.b1[k] = side(uint32_t(2 * k), Vec3(s, 0.1f * s, 0.0f), 1.0f / (1.0f + s), 2.0f / (1.0f + s));
        in.b2[k] = side(uint32_t(2 * k + 1), Vec3(s, -1.0f, 0.3f * s), 0.5f, 0.7f + 0.1f * s);
        // The rotation axes here are already of unit length (0.36 + 0.64 = 1). The angle grows
        // with k, so lane 0 has an unrotated first frame and the others do not.
        in.f1[k] = Pose(Quat::from_axis_angle(Vec3(0.0f, 0.6f, 0.8f), 0.1f * s), Vec3(s, -0.5f, 0.0f));
        in.f2[k] = Pose(Quat::from_axis_angle(Vec3(0.8f, 0.0f, 0.6f), 0.05f + 0.02f * s),
                        Vec3(s + 0.01f * s, -0.52f, 0.02f));
        // Even lanes are practically rigid and odd lanes are soft, so neighbouring lanes need
        // different coefficients and a value broadcast from one lane would fail the comparison.
        in.softness[k] = {k % 2 == 0 ? 1.0e6f : 550.0f, k % 2 == 0 ? 1.0f : 4.0f};
    }
    return in;
}

TEST(JointConstraintFourLane, LinearLocksComeBeforeAngularLocks) {
    const FourLane in = four_disjoint_joints();
    const auto rows = four_lane_rows(in, JointAxesMask::LOCKED_FIXED_AXES);
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, JointRowKind::Axis);
        // Row i holds axis i, so linear axes 0 to 2 precede angular axes 3 to 5. This is the
        // reverse of the one-lane order, where the angular locks come first.
        EXPECT_EQ(rows[i].axis, i);
        for (int lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(rows[i].impulse_bounds[0].lane(lane), -F32_MAX);
            EXPECT_EQ(rows[i].impulse_bounds[1].lane(lane), F32_MAX);
            EXPECT_EQ(rows[i].joint_index[lane], uint64_t(lane));
        }
    }
}

// With only linear locks both forms write the same rows in the same order, so each lane must hold
// bit for bit the row of the same joint solved alone, and solving must move the bodies identically.
TEST(JointConstraintFourLane, LanesMatchOneLaneRowsBitForBit) {
    const FourLane in = four_disjoint_joints();
    // Leaving out the angular locks removes the one difference in row order between the forms,
    // which is what allows exact comparison below.
    const JointAxesMask locked = JointAxesMask::LOCKED_SPHERICAL_AXES;
    const auto simd = four_lane_rows(in, locked);
    ASSERT_EQ(simd.size(), 3u);

    std::vector<SolverVelRepr> vels_one(8), vels_four(8);
    for (std::size_t i = 0; i < 8; ++i) {
        const float s = static_cast<float>(i);
        // Each body starts with its own velocity, so reading or writing the wrong index gives a
        // visible difference. Both arrays must start identical.
        vels_one[i] = vels_four[i] = {Vec3(0.3f * s, -1.0f + s, 0.5f), Vec3(0.1f, -0.2f * s, 0.05f * s)};
    }

    std::vector<std::vector<JointConstraint<float>>> single(4);
    for (int lane = 0; lane < 4; ++lane) {
        GenericJoint joint = GenericJointBuilder(locked).build();
        // The builder gives the default softness, so it has to be replaced by the lane's own value
        // before the rows are built.
        joint.softness = in.softness[lane];
        single[lane] = one_lane_rows(joint, in.b1[lane], in.b2[lane], in.f1[lane], in.f2[lane], 0.0125f, uint64_t(lane));
        ASSERT_EQ(single[lane].size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const JointConstraint<float>& a = single[lane][i];
            const JointConstraint<SimdReal>& b = simd[i];
            EXPECT_EQ(a.axis, b.axis);
            EXPECT_EQ(plain(a.lin_dir), b.lin_dir.lane(lane));
            EXPECT_EQ(plain(a.ang_dir1), b.ang_dir1.lane(lane));
            EXPECT_EQ(plain(a.ang_dir2), b.ang_dir2.lane(lane));
            EXPECT_EQ(plain(a.ii_ang_dir1), b.ii_ang_dir1.lane(lane));
            EXPECT_EQ(plain(a.ii_ang_dir2), b.ii_ang_dir2.lane(lane));
            EXPECT_EQ(a.rhs, b.rhs.lane(lane));
            EXPECT_EQ(a.rhs_wo_bias, b.rhs_wo_bias.lane(lane));
            EXPECT_EQ(a.cfm, b.cfm.lane(lane));
            EXPECT_EQ(a.inverse_lhs, b.inverse_lhs.lane(lane));
        }
    }

    // Solving changes the accumulated impulse in each row, so the sweeps run on a copy.
    std::vector<JointConstraint<SimdReal>> simd_rows = simd;
    // The one-lane rows are solved joint by joint, the four-lane rows row by row across all
    // joints. The results still agree exactly because the joints share no bodies. Several sweeps
    // are run so that the impulses accumulated in earlier ones take part as well.
    for (int sweep = 0; sweep < 3; ++sweep) {
        for (auto& rows : single) {
            for (auto& row : rows) row.solve(vels_one);
        }
        for (auto& row : simd_rows) row.solve(vels_four);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(vels_one[i].linear, vels_four[i].linear) << "body " << i;
        EXPECT_EQ(vels_one[i].angular, vels_four[i].angular) << "body " << i;
    }
    for (int lane = 0; lane < 4; ++lane) {
        // Equal velocities alone could hide different bookkeeping, so the accumulated impulses are
        // compared too.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(single[lane][i].impulse, simd_rows[i].impulse.lane(lane));
    }
}


// With angular locks the two forms orthogonalise in a different row order, but both converge to the
// one velocity that satisfies every lock of a rigid joint.
TEST(JointConstraintFourLane, ConvergesToTheOneLaneVelocities) {
    FourLane in = four_disjoint_joints();
    // Replaces the mixed softness of the shared setup by the default, so that both forms are
    // dealing with nearly rigid joints.
    for (JointSoftness& s : in.softness) s = JointSoftness{};
    std::vector<SolverVelRepr> vels_one(8), vels_four(8);
    for (std::size_t i = 0; i < 8; ++i) {
        const float s = static_cast<float>(i);
        vels_one[i] = vels_four[i] = {Vec3(0.3f * s, -1.0f + s, 0.5f), Vec3(0.1f, -0.2f * s, 0.05f * s)};
    }
    auto simd = four_lane_rows(in, JointAxesMask::LOCKED_FIXED_AXES);
    std::vector<std::vector<JointConstraint<float>>> single(4);
    for (int lane = 0; lane < 4; ++lane) {
        // The joint index keeps its default of 0 for all lanes, since nothing is written back to a
        // joint here.
        single[lane] = one_lane_rows(FixedJoint().build(), in.b1[lane], in.b2[lane], in.f1[lane], in.f2[lane]);
    }
    // After a few sweeps the two row orders would still give different velocities; many sweeps are
    // needed before the remaining difference falls below the tolerance.
    for (int sweep = 0; sweep < 200; ++sweep) {
        for (auto& rows : single) {
            for (auto& row : rows) row.solve(vels_one);
        }
        for (auto& row : simd) row.solve(vels_four);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(vels_one[i].linear[k], vels_four[i].linear[k], 1e-4) << "body " << i;
            EXPECT_NEAR(vels_one[i].angular[k], vels_four[i].angular[k], 1e-4) << "body " << i;
        }
    }
}

// ---- Joint quantities ------------------------------------------------------------------------------

Quat test_rotation(int i) {
    // These axes are not of unit length and are normalised below. The index wraps at four, so
    // callers may pass c + 1 or c + 2 to pair different rotations.
    const Vec3 axes[] = {Vec3(1, 2, 3), Vec3(-0.3f, 0.9f, 0.1f), Vec3(0.5f, -0.5f, 0.7f), Vec3(0, 0, 1)};
    const float angles[] = {0.4f, 2.1f, -1.3f, 3.0f};
    return Quat::from_axis_angle(axes[i % 4].normalize(), angles[i % 4]);
}

// The lock rows' angular directions are the rates of change of the angular error: turning body 2 at
// ω for a short time h changes the error by h · (A column · ω), with the integrator's rotation update.
TEST(JointConstraintHelper, AngularDirectionsAreTheRatesOfTheAngularError) {
    const float h = 1.0e-3f;
    const Vec3 omega(0.7f, -0.4f, 0.25f);
    for (int c = 0; c < 4; ++c) {
        const Quat q1 = test_rotation(c), q2 = test_rotation(c + 1);
        // A quaternion with zero scalar part and half the turn ω h as its vector part. Adding its
        // product with q2 to q2 is a first-order step, and normalising brings the result back to
        // unit length.
        const Quat dq(omega.x * h / 2, omega.y * h / 2, omega.z * h / 2, 0.0f);
        const Quat p = dq * q2;
        const Quat q2_next = Quat(q2.x + p.x, q2.y + p.y, q2.z + p.z, q2.w + p.w).normalize();
        const JointFrame<float> f1 = frame(Pose(q1, Vec3::zeros()));
        // Both helpers use the same first frame and zero translations, so the change in ang_err
        // comes from the turn of body 2 alone.
        const JointConstraintHelper<float> before(f1, frame(Pose(q2, Vec3::zeros())), {}, {}, JointAxesMask::empty());
        const JointConstraintHelper<float> after(f1, frame(Pose(q2_next, Vec3::zeros())), {}, {},
                                                 JointAxesMask::empty());
        for (int i = 0; i < 3; ++i) {
            // A forward difference has an error that grows with h, which is why the tolerance is
            // much wider than float rounding alone would need.
            const float rate = (lane_component(after.ang_err, i) - lane_component(before.ang_err, i)) / h;
            EXPECT_NEAR(rate, plain(before.ang_basis[i]).dot(omega), 2e-3) << "case " << c << " axis " << i;
        }
    }
}

// The solver's rotation derivative is the body's own `RotationOps::diff_conj1_2`, row by row.
TEST(JointConstraintHelper, AngularBasisIsTheRotationDerivative) {
    // Pairs each rotation with the one two places on, so these combinations differ from those in
    // the rate test above.
    for (int c = 0; c < 4; ++c) {
        const Quat q1 = test_rotation(c), q2 = test_rotation(c + 2);
        const auto rows = joint_constraint_detail::diff_conj1_2_rows(LaneQuat<float>::splat(q1), LaneQuat<float>::splat(q2));
        const fendry3d::Mat3 m = RotationOps::diff_conj1_2(q1, q2);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(lane_component(rows[i], j), m(i, j), 1e-6);
        }
    }
}

// A body pinned at a point by a spherical joint to a fixed anchor can only turn about that point:
// whatever it was doing, the solved velocity of the pinned point is zero, its spin is kept.
TEST(JointConstraint, PinnedPointEndsAtRest) {
    const Vec3 anchor(0.0f, 1.0f, 0.0f);
    // The centre of mass is away from the anchor along all three axes. Each lock impulse therefore
    // also turns the body and disturbs the other two rows, so one pass is not enough and the rows
    // are swept repeatedly.
    const Vec3 com(0.3f, 0.2f, -0.4f);
    std::vector<SolverVelRepr> vels{{Vec3(1.0f, -2.0f, 0.5f), Vec3(0.3f, 0.8f, -0.6f)}};
    auto rows = one_lane_rows(GenericJointBuilder(JointAxesMask::LOCKED_SPHERICAL_AXES).build(), fixed_side(),
                              side(0, com, 0.5f, 2.0f), Pose::from_translation(anchor),
                              Pose::from_translation(anchor));
    ASSERT_EQ(rows.size(), 3u);
    for (int sweep = 0; sweep < 50; ++sweep) {
        for (auto& row : rows) row.solve(vels);
    }
    // The velocity of a point on a rigid body is the linear velocity plus ω × r, with r running
    // from the centre of mass to the point, here (-0.3, 0.8, 0.4).
    const Vec3 point_velocity = vels[0].linear + vels[0].angular.cross(anchor - com);
    EXPECT_NEAR(point_velocity.norm(), 0.0f, 1e-5);
    // A solver that simply stopped the body would also bring the point to rest; asking for
    // remaining spin rules that out.
    EXPECT_GT(vels[0].angular.norm(), 0.1f);
}

// A side at or past the end of the velocity array is fixed: read as zero velocity, never written.
TEST(JointConstraint, FixedSideIsNeverWritten) {
    // All four bodies start with the same fall, so a write to any body other than number 2 shows
    // up in the comparison.
    std::vector<SolverVelRepr> vels(4, {Vec3(0.0f, -1.0f, 0.0f), Vec3::zeros()});
    auto rows = one_lane_rows(FixedJoint().build(), fixed_side(), side(2, Vec3(0, -1, 0), 1.0f, 1.0f),
                              Pose::from_translation(Vec3(0, -1, 0)), Pose::from_translation(Vec3(0, -1, 0)));
    for (auto& row : rows) {
        EXPECT_EQ(row.vel_index1, SOLVER_INDEX_FIXED);
        // One pass is enough because the frame lies at the body's centre of mass: with no lever
        // arm, the linear and angular locks do not affect each other.
        row.solve(vels);
    }
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(vels[i].linear, Vec3(0.0f, -1.0f, 0.0f));
    EXPECT_NEAR(vels[2].linear.y, 0.0f, 1e-5);
}

// ---- Limits ----------------------------------------------------------------------------------------

struct LimitCase {
    const char* name;
    // Measured value: position along LIN_X (metres) or rotation about ANG_X (radians).
    float value;
    // The range uses the same unit as value.
    float min, max;
    // Expected impulse bounds. Zero on both sides means the row exists but can apply nothing, and
    // an infinite bound opens only the direction that acts against the limit that was reached.
    float lower_bound, upper_bound;
    // Excess past the limit the row pulls out (value − max above, value − min below), in the
    // row's measure.
    float excess;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LinearLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LinearLimit, BoundsOpenOnlyOnTheReachedSide) {
    const LimitCase& c = GetParam();
    // With no locked axes and no motor, the limit is the only row and therefore has index 0.
    const GenericJoint joint = with_limit(GenericJointBuilder(JointAxesMask::empty()).build(), JointAxis::LinX, c.min, c.max);
    const auto rows = one_lane_rows(joint, side(0, Vec3::zeros(), 1.0f, 1.0f), side(1, Vec3(c.value, 0, 0), 1.0f, 1.0f),
                                    Pose::identity(), Pose::from_translation(Vec3(c.value, 0, 0)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, JointRowKind::Limit);
    EXPECT_EQ(rows[0].impulse_bounds[0], c.lower_bound);
    EXPECT_EQ(rows[0].impulse_bounds[1], c.upper_bound);
    // In the AboveMax case the excess is 2.5 - 2 = 0.5 m, and with the nearly rigid default
    // softness the factor is close to 1 / h = 80, so the row asks for about 40 m/s of correction.
    EXPECT_NEAR(rows[0].rhs, erp_inv_dt(joint.softness, 0.0125f) * c.excess, 1e-3);
    // The whole correction is bias. Without it the limit only asks for no further motion past the
    // end.
    EXPECT_EQ(rows[0].rhs_wo_bias, 0.0f);
}

// Standing exactly on a limit counts as having reached it: the bound is already open in the AtMin
// and AtMax cases, although the excess is zero.
INSTANTIATE_TEST_SUITE_P(Values, LinearLimit,
                         testing::Values(LimitCase{"AtMin", -1.0f, -1.0f, 2.0f, -INF, 0.0f, 0.0f},
                                         LimitCase{"Inside", 0.5f, -1.0f, 2.0f, 0.0f, 0.0f, 0.0f},
                                         LimitCase{"AtMax", 2.0f, -1.0f, 2.0f, 0.0f, INF, 0.0f},
                                         LimitCase{"AboveMax", 2.5f, -1.0f, 2.0f, 0.0f, INF, 0.5f},
                                         LimitCase{"BelowMin", -1.5f, -1.0f, 2.0f, -INF, 0.0f, -0.5f}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

class AngularLimit : public testing::TestWithParam<LimitCase> {};

// Angular limits compare sin(θ/2) with the sines of the half limits; limits past a half turn are
// taken as a half turn (the sine would otherwise fall again and a wide limit would act as a narrow
// one, as the RotationBeyondHalfTurnLimit cases show).
TEST_P(AngularLimit, ComparesSinesOfHalfAngles) {
    const LimitCase& c = GetParam();
    const GenericJoint joint = with_limit(GenericJointBuilder(JointAxesMask::LIN_AXES).build(), JointAxis::AngX, c.min, c.max);
    // Both frames stay at the origin and only the rotation differs, so the three linear locks have
    // no error and the angle alone decides the limit row.
    const Pose f2(Quat::from_axis_angle(Vec3::x_axis(), c.value), Vec3::zeros());
    const auto rows = one_lane_rows(joint, side(0, Vec3::zeros(), 1.0f, 1.0f), side(1, Vec3::zeros(), 1.0f, 1.0f),
                                    Pose::identity(), f2);
    ASSERT_EQ(rows.size(), 4u);
    // The three linear locks take rows 0 to 2, so the limit comes after them.
    const JointConstraint<float>& limit = rows[3];
    EXPECT_EQ(limit.kind, JointRowKind::Limit);
    EXPECT_EQ(limit.axis, 3u);
    EXPECT_EQ(limit.impulse_bounds[0], c.lower_bound);
    EXPECT_EQ(limit.impulse_bounds[1], c.upper_bound);
    EXPECT_NEAR(limit.rhs, erp_inv_dt(joint.softness, 0.0125f) * c.excess, 1e-3);
}

float half_sine(float a) { return std::sin(a / 2.0f); }

// With a limit of 4 rad the half-angle sine would be sin(2), about 0.91, and a rotation of 2.5 rad
// gives sin(1.25), about 0.95, which would seem past it. Taken as a half turn, the limit's sine is
// 1 and the rotation is inside. PastQuarterTurn has an excess of about 0.751 - 0.707 = 0.044 in
// sines, not radians.
INSTANTIATE_TEST_SUITE_P(
    Values, AngularLimit,
    testing::Values(
        LimitCase{"InsideQuarterTurns", 0.8f, -PI / 2, PI / 2, 0.0f, 0.0f, 0.0f},
        LimitCase{"PastQuarterTurn", 1.7f, -PI / 2, PI / 2, 0.0f, INF, half_sine(1.7f) - half_sine(PI / 2)},
        LimitCase{"BeforeMinusQuarterTurn", -1.7f, -PI / 2, PI / 2, -INF, 0.0f, half_sine(-1.7f) - half_sine(-PI / 2)},
        LimitCase{"RotationBeyondHalfTurnLimit", 2.5f, -4.0f, 4.0f, 0.0f, 0.0f, 0.0f},
        LimitCase{"RotationBeyondHalfTurnLimitNegative", -2.9f, -4.0f, 4.0f, 0.0f, 0.0f, 0.0f},
        LimitCase{"UnboundedLimitValues", 3.0f, -F32_MAX, F32_MAX, 0.0f, 0.0f, 0.0f}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// A cone limit: two angular axes coupled, the angle between the frames' free X axes limited.
TEST(JointConstraint, CoupledAngularLimitLimitsTheConeAngle) {
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LIN_AXES).build();
    // Coupling makes the two axes share one limit row. Its range is set on AngY, the first of the
    // pair, and the row reports that axis, number 4.
    joint.coupled_axes = JointAxesMask::ANG_Y | JointAxesMask::ANG_Z;
    joint.set_limits(JointAxis::AngY, 0.0f, 0.5f);
    // A turn of 0.8 about Z swings the X axis by the same 0.8, so the cone angle is known exactly.
    const Pose f2(Quat::from_axis_angle(Vec3::z_axis(), 0.8f), Vec3::zeros());
    const auto rows = one_lane_rows(joint, side(0, Vec3::zeros(), 1.0f, 1.0f), side(1, Vec3::zeros(), 1.0f, 1.0f),
                                    Pose::identity(), f2);
    ASSERT_EQ(rows.size(), 4u);
    const JointConstraint<float>& cone = rows[3];
    EXPECT_EQ(cone.kind, JointRowKind::Limit);
    EXPECT_EQ(cone.axis, 4u);
    EXPECT_EQ(cone.impulse_bounds[0], 0.0f);
    EXPECT_EQ(cone.impulse_bounds[1], INF);
    // The cone limit measures its excess as an angle, 0.3 rad here, unlike the single-axis limit
    // above, which uses half-angle sines.
    EXPECT_NEAR(cone.rhs, erp_inv_dt(joint.softness, 0.0125f) * (0.8f - 0.5f), 1e-2);
    // It turns about the axis that carries frame 1's X onto frame 2's: world Z.
    EXPECT_NEAR(std::fabs(cone.ang_dir1.z), 1.0f, 1e-5);
}

class CoupledAngularCount : public testing::TestWithParam<int> {};

TEST_P(CoupledAngularCount, OtherThanTwoCoupledAnglesStopTheUpdate) {
    const int count = GetParam();
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LIN_AXES).build();
    // A coupled angular limit is defined for exactly two axes, so one and three are tried. AngX
    // belongs to both masks, which means the limit set below falls on a coupled axis in either
    // case.
    joint.coupled_axes = count == 1 ? JointAxesMask::ANG_X : JointAxesMask::ANG_AXES;
    joint.set_limits(JointAxis::AngX, 0.0f, 0.5f);
    const std::string message = panic_message([&] {
        (void)one_lane_rows(joint, side(0, Vec3::zeros(), 1.0f, 1.0f), side(1, Vec3::zeros(), 1.0f, 1.0f),
                            Pose::identity(), Pose::identity());
    });
    // The panic text carries the number of coupled axes found, so the comparison also shows that
    // the right assertion fired.
    EXPECT_EQ(message, "assertion `left == right` failed\n  left: " + std::to_string(count) + "\n right: 2");
}

INSTANTIATE_TEST_SUITE_P(Counts, CoupledAngularCount, testing::Values(1, 3));

// ---- Ropes -----------------------------------------------------------------------------------------

// Anchors 1 m apart on a 2.5 m rope: the row only pulls when the anchors separate faster than the
// remaining 1.5 m of slack allows within one substep (1.5 / 0.0125 s = 120 m/s).
TEST(JointConstraint, SlackRopeAllowsItsSlackPerSubstep) {
    const auto rows = one_lane_rows(RopeJoint(2.5f).build(), side(0, Vec3::zeros(), 1.0f, 1.0f),
                                    side(1, Vec3(0, -1, 0), 1.0f, 1.0f), Pose::identity(),
                                    Pose::from_translation(Vec3(0, -1, 0)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, JointRowKind::Limit);
    EXPECT_EQ(rows[0].axis, 0u);
    EXPECT_EQ(rows[0].impulse_bounds[0], 0.0f);
    EXPECT_EQ(rows[0].impulse_bounds[1], INF);
    // The distance minus the length, 1 - 2.5 = -1.5 m, is divided by the step of 0.0125 s.
    EXPECT_NEAR(rows[0].rhs, -120.0f, 1e-3);
    // The slack is not treated as a bias: it must remain in the right-hand side without bias, or a
    // loose rope would pull as if it were taut.
    EXPECT_EQ(rows[0].rhs, rows[0].rhs_wo_bias);
    // The row points from anchor 1 to anchor 2, so a positive relative velocity along it means
    // separation.
    EXPECT_EQ(plain(rows[0].lin_dir), Vec3(0, -1, 0));
}

// Slack that one substep cannot use up leaves the anchors free; at the rope's length they may part
// no further.
TEST(JointConstraint, RopeStopsSeparationOnlyWhenTaut) {
    for (const float length : {1.0f, 3.0f}) {
        // Body 2 moves away at 2 m/s. At length 3 the slack of 2 m would allow 160 m/s within a
        // substep, so nothing happens. At length 1 there is no slack, and the equal masses share
        // the motion and both end near -1 m/s.
        std::vector<SolverVelRepr> vels{{Vec3::zeros(), Vec3::zeros()}, {Vec3(0, -2, 0), Vec3::zeros()}};
        // Zero inverse inertia keeps rotation out of the result, which leaves a purely linear
        // exchange between the bodies.
        auto rows = one_lane_rows(RopeJoint(length).build(), side(0, Vec3::zeros(), 1.0f, 0.0f),
                                  side(1, Vec3(0, -1, 0), 1.0f, 0.0f), Pose::identity(),
                                  Pose::from_translation(Vec3(0, -1, 0)));
        for (auto& row : rows) row.solve(vels);
        if (length == 1.0f) {
            EXPECT_NEAR(vels[1].linear.y - vels[0].linear.y, 0.0f, 1e-5);
            EXPECT_NEAR(vels[1].linear.y + vels[0].linear.y, -2.0f, 1e-5);  // momentum kept
        } else {
            // The impulse is clamped to zero, so the velocity is untouched and exact comparison is
            // justified.
            EXPECT_EQ(vels[1].linear, Vec3(0, -2, 0));
        }
    }
}

TEST(JointConstraint, RopeWithCoincidentAnchorsAppliesNothing) {
    const auto rows = one_lane_rows(RopeJoint(1.0f).build(), side(0, Vec3::zeros(), 1.0f, 1.0f),
                                    side(1, Vec3::zeros(), 1.0f, 1.0f), Pose::identity(), Pose::identity());
    ASSERT_EQ(rows.size(), 1u);
    // At zero distance there is no direction to normalise. The row must hold zeros here, because a
    // NaN would spread into the velocities of both bodies.
    EXPECT_EQ(plain(rows[0].lin_dir), Vec3::zeros());
    EXPECT_EQ(plain(rows[0].ang_dir1), Vec3::zeros());
    // A zero direction has no effective mass to invert, so the inverse is zero and the row yields
    // no impulse.
    EXPECT_EQ(rows[0].inverse_lhs, 0.0f);
}

// ---- Motors ----------------------------------------------------------------------------------------

struct WrapCase {
    const char* name;
    // Angle of the joint minus the motor's target, radians.
    float angle_minus_target;
    // The error after wrapping into the range from -π up to but not including π. For example, 3π/2
    // loses a full turn and becomes -π/2.
    float expected_error;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class AngularMotorWrap : public testing::TestWithParam<WrapCase> {};

// The motor takes the angle error the nearer way round; exactly half a turn goes the negative way.
TEST_P(AngularMotorWrap, TakesTheNearerTurn) {
    const WrapCase& c = GetParam();
    const float h = 0.01f, stiffness = 10.0f, damping = 1.0f;
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LIN_AXES).build();
    // The two frames coincide, so the joint angle is zero, and the negated value as target leaves
    // angle_minus_target as the error.
    joint.set_motor_position(JointAxis::AngX, -c.angle_minus_target, stiffness, damping);
    const auto rows = one_lane_rows(joint, side(0, Vec3::zeros(), 1.0f, 1.0f), side(1, Vec3::zeros(), 1.0f, 1.0f),
                                    Pose::identity(), Pose::identity(), h);
    ASSERT_EQ(rows.size(), 4u);
    // The motor row comes before the three linear locks.
    EXPECT_EQ(rows[0].kind, JointRowKind::Motor);
    EXPECT_EQ(rows[0].axis, 3u);
    // A spring of stiffness s and damping d removes s / (d + h s) of the error per second.
    EXPECT_FLOAT_EQ(rows[0].rhs, stiffness / (damping + h * stiffness) * c.expected_error);
    // A motor's spring term is part of what it is meant to do and not a correction of drift, so it
    // is also present without bias.
    EXPECT_EQ(rows[0].rhs, rows[0].rhs_wo_bias);
    // max_force is unbounded by default, but the impulse bound is max_force × h.
    EXPECT_EQ(rows[0].impulse_bounds[1], F32_MAX * h);
}

INSTANTIATE_TEST_SUITE_P(Angles, AngularMotorWrap,
                         testing::Values(WrapCase{"ThreeQuarterTurn", 3 * PI / 2, -PI / 2},
                                         WrapCase{"HalfTurn", PI, -PI}, WrapCase{"Small", 0.25f, 0.25f},
                                         WrapCase{"MinusThreeQuarterTurn", -3 * PI / 2, PI / 2}),
                         [](const testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// A velocity motor (no stiffness) with damping d brings the relative velocity to its target by the
// factor h d / (1 + h d) per substep.
TEST(JointConstraint, VelocityMotorClosesItsShareOfTheVelocityGap) {
    // h d is 0.5, so one substep closes 0.5 / 1.5 = one third of the gap and the body reaches
    // about 0.667 of the 2 m/s target.
    const float h = 0.0125f, damping = 40.0f, target = 2.0f;
    GenericJoint joint = GenericJointBuilder(JointAxesMask::empty()).build();
    joint.set_motor_velocity(JointAxis::LinY, target, damping);
    std::vector<SolverVelRepr> vels{{Vec3::zeros(), Vec3::zeros()}};
    auto rows = one_lane_rows(joint, fixed_side(), side(0, Vec3::zeros(), 1.0f, 1.0f), Pose::identity(),
                              Pose::identity(), h);
    ASSERT_EQ(rows.size(), 1u);
    for (auto& row : rows) row.solve(vels);
    // The row drives the velocity of body 2 relative to body 1 along Y towards the target.
    EXPECT_NEAR(vels[0].linear.y, target * h * damping / (1.0f + h * damping), 1e-5);
}

struct CoefficientCase {
    const char* name;
    MotorModel model;
    float stiffness, damping;
    // An acceleration-based motor puts its softness in cfm_scale and a force-based one puts it in
    // cfm; the unused one is zero.
    MotorCoefficients expected;
};

void PrintTo(const CoefficientCase& c, std::ostream* os) { *os << c.name; }

class MotorCoefficientsTest : public testing::TestWithParam<CoefficientCase> {};

TEST_P(MotorCoefficientsTest, CombinesStiffnessAndDamping) {
    const CoefficientCase& c = GetParam();
    // For s = 100 and d = 10 the denominators are 10 + 1 = 11 and 0.1 + 0.01 = 0.11. With both
    // inputs zero they vanish too, and the expected result is zeros, not NaN.
    const MotorCoefficients got = combine_coefficients(c.model, 0.01f, c.stiffness, c.damping);
    EXPECT_FLOAT_EQ(got.erp_inv_dt, c.expected.erp_inv_dt);
    EXPECT_FLOAT_EQ(got.cfm_scale, c.expected.cfm_scale);
    EXPECT_FLOAT_EQ(got.cfm, c.expected.cfm);
}

// With h = 0.01: erp_inv_dt = s / (d + h s), softness 1 / (h d + h² s), per unit of effective mass
// (acceleration-based) or absolute (force-based).
INSTANTIATE_TEST_SUITE_P(
    Motors, MotorCoefficientsTest,
    testing::Values(CoefficientCase{"Spring", MotorModel::AccelerationBased, 100.0f, 10.0f, {100.0f / 11.0f, 1.0f / 0.11f, 0.0f}},
                    CoefficientCase{"ForceBasedSpring", MotorModel::ForceBased, 100.0f, 10.0f, {100.0f / 11.0f, 0.0f, 1.0f / 0.11f}},
                    CoefficientCase{"Damper", MotorModel::AccelerationBased, 0.0f, 4.0f, {0.0f, 1.0f / 0.04f, 0.0f}},
                    CoefficientCase{"Nothing", MotorModel::AccelerationBased, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}}),
    [](const testing::TestParamInfo<CoefficientCase>& info) { return std::string(info.param.name); });

// ---- Softness --------------------------------------------------------------------------------------

TEST(JointSoftnessCoefficients, ZeroSubstepIsRigid) {
    const auto s = JointSoftnessCoefficients<float>::from(550.0f, 4.0f, 0.0f);
    // With h = 0 the term h ω drops out and ω / (2ζ) is left, about 432 per second.
    EXPECT_FLOAT_EQ(s.erp_inv_dt, 6.2831855f * 550.0f / 8.0f);
    EXPECT_EQ(s.cfm_scale, 0.0f);
}

// The host constraints' 550 Hz at ratio 4 remove about 84 % of an error per 0.0125 s substep and are
// visibly soft; the default 1 MHz at ratio 1 removes practically all of it and is practically rigid.
TEST(JointSoftnessCoefficients, SoftAndRigidJoints) {
    const auto soft = JointSoftnessCoefficients<float>::from(550.0f, 4.0f, 0.0125f);
    // h ω is about 43.2, so the share removed in one substep is 43.2 / (8 + 43.2).
    EXPECT_NEAR(soft.erp_inv_dt * 0.0125f, 0.844, 1e-3);
    EXPECT_GT(soft.cfm_scale, 1e-4f);
    const auto rigid = JointSoftnessCoefficients<float>::from(1.0e6f, 1.0f, 0.0125f);
    // h ω is about 78540 against a damping term of 2, so only some 0.003 % of the error is left.
    EXPECT_NEAR(rigid.erp_inv_dt * 0.0125f, 1.0, 1e-4);
    EXPECT_LT(rigid.cfm_scale, 1e-9f);
}

// ---- Writeback -------------------------------------------------------------------------------------

struct WritebackCase {
    const char* name;
    JointRowKind kind;
    uint64_t axis;
};

void PrintTo(const WritebackCase& c, std::ostream* os) { *os << c.name; }

class JointWriteback : public testing::TestWithParam<WritebackCase> {};

TEST_P(JointWriteback, StoresTheImpulseWhereTheKindSays) {
    const WritebackCase& c = GetParam();
    ImpulseJointSet set;
    set.insert(RigidBodyHandle::from_raw_parts(0, 0), RigidBodyHandle::from_raw_parts(1, 0), FixedJoint().build());
    // A second joint is inserted so that writing to the wrong storage slot can be noticed; the row
    // below points at this one.
    set.insert(RigidBodyHandle::from_raw_parts(2, 0), RigidBodyHandle::from_raw_parts(3, 0), FixedJoint().build());
    // Starts from an inert row and sets only the four fields that writeback is tested on.
    JointConstraint<float> row = JointConstraint<float>::inert();
    row.kind = c.kind;
    row.axis = c.axis;
    row.joint_index = 1;
    row.impulse = 2.5f;
    row.writeback_impulses(set.joint_storage_mut());

    const ImpulseJoint& joint = set.joint_at(1);
    // Walks all six axes in all three places, so the impulse must appear once and nowhere else on
    // the joint.
    for (uint64_t a = 0; a < 6; ++a) {
        const bool here = a == c.axis;
        EXPECT_EQ(joint.impulses[a], here && c.kind == JointRowKind::Axis ? 2.5f : 0.0f);
        EXPECT_EQ(joint.data.limits[a].impulse, here && c.kind == JointRowKind::Limit ? 2.5f : 0.0f);
        EXPECT_EQ(joint.data.motors[a].impulse, here && c.kind == JointRowKind::Motor ? 2.5f : 0.0f);
    }
    EXPECT_EQ(set.joint_at(0).impulses, (std::array<float, 6>{}));
}

// The three kinds use different axes, 2, 0 and 5, which covers both linear and angular ones.
INSTANTIATE_TEST_SUITE_P(Kinds, JointWriteback,
                         testing::Values(WritebackCase{"Lock", JointRowKind::Axis, 2},
                                         WritebackCase{"Limit", JointRowKind::Limit, 0},
                                         WritebackCase{"Motor", JointRowKind::Motor, 5}),
                         [](const testing::TestParamInfo<WritebackCase>& info) { return std::string(info.param.name); });

TEST(JointWriteback, IndicesPastTheStorageOrAxesStop) {
    ImpulseJointSet set;
    set.insert(RigidBodyHandle::from_raw_parts(0, 0), RigidBodyHandle::from_raw_parts(1, 0), FixedJoint().build());
    JointConstraint<float> row = JointConstraint<float>::inert();
    // The set holds a single joint, so 1 is the first index past its end.
    row.joint_index = 1;
    EXPECT_EQ(panic_message([&] { row.writeback_impulses(set.joint_storage_mut()); }),
              "index out of bounds: the len is 1 but the index is 1");
    // The joint index is made valid again so that the second call gets as far as the axis, where 6
    // is one past the last.
    row.joint_index = 0;
    row.axis = 6;
    EXPECT_EQ(panic_message([&] { row.writeback_impulses(set.joint_storage_mut()); }),
              "index out of bounds: the len is 6 but the index is 6");
}

TEST(JointConstraint, TooFewRowsStopTheUpdate) {
    // A fixed joint needs six rows. The buffer has room for five, so the write to index 5 must
    // stop with a panic and not run past the end.
    std::vector<JointConstraint<float>> rows(5);
    const std::string message = panic_message([&] {
        JointConstraint<float>::update(substep(0.01f), 0, side(0, Vec3::zeros(), 1, 1), side(1, Vec3::zeros(), 1, 1),
                                       frame(Pose::identity()), frame(Pose::identity()), FixedJoint().build(), rows);
    });
    EXPECT_EQ(message, "index out of bounds: the len is 5 but the index is 5");
}

}  // namespace
}  // namespace brandor
