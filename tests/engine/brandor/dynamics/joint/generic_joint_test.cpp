/*
 * Checks what the joint builders produce and how the setters on a GenericJoint change it, using
 * GoogleTest. The tests build joints in memory and read their public fields directly, so no
 * bodies, solver or simulation step are involved. They go from the axis masks to builder output,
 * then to the rotation that complete_ang_frame derives from an axis, and last to the setters,
 * which combine the earlier parts: axis index, mask bit, array slot and frame. Stored values are
 * mostly compared exactly, while results of quaternion arithmetic get a tolerance. Two shared
 * helpers hold the repeated checks, and each takes or builds a label so that a failure names its
 * case.
 */
#include "engine/brandor/dynamics/joint/generic_joint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/rope_joint.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::expect_vec_near;

using fendry3d::F32_MAX;
using fendry3d::Mat3;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// Allowed error for vectors that come out of a quaternion rotation. Fields that are merely stored
// are compared with EXPECT_EQ instead.
constexpr float TOL = 1.0e-6f;

// The rotation matrix of a (possibly non-unit) quaternion, by rotating the basis vectors.
Mat3 columns_of(const Quat& q) { return {q.rotate(Vec3::x_axis()), q.rotate(Vec3::y_axis()), q.rotate(Vec3::z_axis())}; }

// The composite values follow from the single bits: LIN_AXES is 1 + 2 + 4 = 7, ANG_AXES is 8 + 16
// + 32 = 56, and LOCKED_REVOLUTE_AXES is 63 - 8 = 55, leaving only ANG_X free. Reordering the bits
// would break this table and the array indexing that relies on the same order.
TEST(JointAxesMask, NamedMasksHaveTheirBitValues) {
    struct Case {
        JointAxesMask mask;
        unsigned bits;
        const char* name;
    };
    const std::vector<Case> cases = {
        {JointAxesMask::LIN_X, 1, "LIN_X"},
        {JointAxesMask::LIN_Y, 2, "LIN_Y"},
        {JointAxesMask::LIN_Z, 4, "LIN_Z"},
        {JointAxesMask::ANG_X, 8, "ANG_X"},
        {JointAxesMask::ANG_Y, 16, "ANG_Y"},
        {JointAxesMask::ANG_Z, 32, "ANG_Z"},
        {JointAxesMask::LIN_AXES, 7, "LIN_AXES"},
        {JointAxesMask::ANG_AXES, 56, "ANG_AXES"},
        {JointAxesMask::LOCKED_REVOLUTE_AXES, 55, "LOCKED_REVOLUTE_AXES"},
        {JointAxesMask::LOCKED_PRISMATIC_AXES, 62, "LOCKED_PRISMATIC_AXES"},
        {JointAxesMask::LOCKED_FIXED_AXES, 63, "LOCKED_FIXED_AXES"},
        {JointAxesMask::LOCKED_SPHERICAL_AXES, 7, "LOCKED_SPHERICAL_AXES"},
        {JointAxesMask::FREE_REVOLUTE_AXES, 8, "FREE_REVOLUTE_AXES"},
        {JointAxesMask::FREE_PRISMATIC_AXES, 1, "FREE_PRISMATIC_AXES"},
        {JointAxesMask::FREE_FIXED_AXES, 0, "FREE_FIXED_AXES"},
        {JointAxesMask::FREE_SPHERICAL_AXES, 56, "FREE_SPHERICAL_AXES"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mask.bits, c.bits) << c.name;

    // Each free mask is the complement of its locked mask among the six axes.
    EXPECT_EQ((~JointAxesMask::LOCKED_REVOLUTE_AXES & JointAxesMask::LOCKED_FIXED_AXES), JointAxesMask::FREE_REVOLUTE_AXES);
    // The AND with the six-axis mask confines the comparison to the low six bits, whatever the
    // complement leaves above them. Here 63 without 62 leaves 1, the LIN_X bit.
    EXPECT_EQ((~JointAxesMask::LOCKED_PRISMATIC_AXES & JointAxesMask::LOCKED_FIXED_AXES), JointAxesMask::FREE_PRISMATIC_AXES);
    EXPECT_EQ((~JointAxesMask::LOCKED_SPHERICAL_AXES & JointAxesMask::LOCKED_FIXED_AXES), JointAxesMask::FREE_SPHERICAL_AXES);
}

// Ties three numberings together: the enum value of an axis, its bit in a mask and, in the setter
// tests below, its index into limits and motors. The linear axes take 0 to 2 and the angular ones
// 3 to 5, so n = 3 is the first value where both range checks flip.
TEST(JointAxesMask, AxisNBelongsToBitN) {
    for (unsigned n = 0; n < JOINT_AXIS_COUNT; ++n) {
        const auto axis = static_cast<JointAxis>(n);
        EXPECT_EQ(JointAxesMask::of(axis).bits, 1u << n);
        EXPECT_TRUE(JointAxesMask::LOCKED_FIXED_AXES.contains(axis));
        EXPECT_EQ(JointAxesMask::LIN_AXES.contains(axis), n < 3);
        EXPECT_EQ(JointAxesMask::ANG_AXES.contains(axis), n >= 3);
    }
    // 55 has bit 3 clear, which is the one axis a revolute joint leaves free.
    EXPECT_FALSE(JointAxesMask::LOCKED_REVOLUTE_AXES.contains(JointAxis::AngX));
    // Containment is a subset test: all bits of 62 are also in 63. The next check needs 7 & 56 to
    // be 0.
    EXPECT_TRUE(JointAxesMask::LOCKED_FIXED_AXES.contains_all(JointAxesMask::LOCKED_PRISMATIC_AXES));
    EXPECT_FALSE(JointAxesMask::LIN_AXES.intersects(JointAxesMask::ANG_AXES));
}

// Checks every field that a builder leaves at its default, apart from the masks and `limits`[0].
void expect_defaults_except_masks(const GenericJoint& j, const std::string& what) {
    EXPECT_EQ(j.softness.natural_frequency, 1.0e6f) << what;
    EXPECT_EQ(j.softness.damping_ratio, 1.0f) << what;
    for (std::size_t i = 0; i < JOINT_AXIS_COUNT; ++i) {
        const JointAxisMotor& m = j.motors[i];
        EXPECT_EQ(m.target_vel, 0.0f) << what << " motor " << i;
        EXPECT_EQ(m.target_pos, 0.0f) << what << " motor " << i;
        EXPECT_EQ(m.stiffness, 0.0f) << what << " motor " << i;
        EXPECT_EQ(m.damping, 0.0f) << what << " motor " << i;
        // This literal is the largest finite float, so by default a motor's force has no practical
        // bound. The limits below use the same value with both signs for an unrestricted range.
        EXPECT_EQ(m.max_force, 3.4028235e38f) << what << " motor " << i;
        EXPECT_EQ(m.impulse, 0.0f) << what << " motor " << i;
        EXPECT_EQ(m.model, MotorModel::AccelerationBased) << what << " motor " << i;
        EXPECT_EQ(j.limits[i].impulse, 0.0f) << what << " limit " << i;
        // The range at index 0 is skipped because a rope stores its length there. The impulse of
        // limit 0 is still checked above, since no builder sets it.
        if (i > 0) {
            EXPECT_EQ(j.limits[i].min, -3.4028235e38f) << what << " limit " << i;
            EXPECT_EQ(j.limits[i].max, 3.4028235e38f) << what << " limit " << i;
        }
    }
    EXPECT_EQ(j.enabled_state, JointEnabled::Enabled) << what;
    EXPECT_TRUE(j.is_enabled()) << what;
    EXPECT_TRUE(j.contacts_enabled) << what;
}

// Runs each builder through the same checks, so a builder that sets a mask or field beyond its own
// purpose fails here. A new builder can be covered by adding a row with its four expected masks.
TEST(JointBuilders, MasksAndDefaults) {
    struct Case {
        const char* name;
        GenericJoint joint;
        unsigned locked, limit, motor, coupled;
    };
    // The odd mask 0x15 is 1 + 4 + 16, that is LinX, LinZ and AngY. It matches no named joint and
    // must pass through unchanged. The rope locks nothing: it limits LinX (1) and couples the
    // three linear axes (7).
    const std::vector<Case> cases = {
        {"fixed", FixedJoint().build(), 63, 0, 0, 0},
        {"generic, nothing locked", GenericJointBuilder(JointAxesMask::empty()).build(), 0, 0, 0, 0},
        {"generic, prismatic", GenericJointBuilder(JointAxesMask::LOCKED_PRISMATIC_AXES).build(), 62, 0, 0, 0},
        {"generic, spherical", GenericJointBuilder(JointAxesMask::LOCKED_SPHERICAL_AXES).build(), 7, 0, 0, 0},
        {"generic, odd mask", GenericJointBuilder(JointAxesMask{0x15}).build(), 0x15, 0, 0, 0},
        {"revolute", RevoluteJointBuilder(Vec3::y_axis()).build(), 55, 0, 0, 0},
        {"rope", RopeJoint(2.5f).build(), 0, 1, 0, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.joint.locked_axes.bits, c.locked) << c.name;
        EXPECT_EQ(c.joint.limit_axes.bits, c.limit) << c.name;
        EXPECT_EQ(c.joint.motor_axes.bits, c.motor) << c.name;
        EXPECT_EQ(c.joint.coupled_axes.bits, c.coupled) << c.name;
        expect_defaults_except_masks(c.joint, c.name);
    }
}

TEST(JointBuilders, FixedGenericAndRopeKeepIdentityFrames) {
    for (const GenericJoint& j : {FixedJoint().build(), GenericJointBuilder(JointAxesMask{3}).build(), RopeJoint(1.0f).build()}) {
        EXPECT_EQ(j.local_frame1, Pose::identity());
        EXPECT_EQ(j.local_frame2, Pose::identity());
    }
    // Covers the one range that expect_defaults_except_masks leaves out: without a rope length,
    // limits[0] must equal a default-constructed limit.
    EXPECT_EQ(FixedJoint().build().limits[0], JointAxisLimit{});
}

// A rope has one scalar limit for three coupled linear axes. The range [0, 2.5] sits in slot 0, so
// both the LinX limit bit and all three coupling bits must be set for that slot to stand for the
// distance.
TEST(JointBuilders, RopeLimitsTheDistanceOnLinX) {
    const GenericJoint rope = RopeJoint(2.5f).build();
    EXPECT_EQ(rope.limits[0].min, 0.0f);
    EXPECT_EQ(rope.limits[0].max, 2.5f);
    EXPECT_EQ(rope.limits[0].impulse, 0.0f);
    EXPECT_TRUE(rope.limit_axes.contains(JointAxis::LinX));
    EXPECT_TRUE(rope.coupled_axes.contains_all(JointAxesMask::LIN_AXES));
}

// Column 0 is where the frame sends X, so it must equal the joint axis. Columns 1 and 2 pin the
// remaining freedom about that axis, and each row is right-handed: (0,0,1) x (1,0,0) = (0,1,0).
TEST(JointBuilders, RevoluteFramesCarryXOntoTheAxis) {
    struct Case {
        Vec3 axis;
        Vec3 c0, c1, c2;  // expected matrix columns of both frames' rotations
    };
    const std::vector<Case> cases = {
        {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, -1}, {0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
    };
    for (const Case& c : cases) {
        const GenericJoint j = RevoluteJointBuilder(c.axis).build();
        // Exact equality holds because both frames receive the same rotation. A difference here
        // would give the joint a built-in angle between its bodies.
        EXPECT_EQ(j.local_frame1.rotation, j.local_frame2.rotation);
        EXPECT_EQ(j.local_frame1.translation, Vec3::zeros());
        EXPECT_EQ(j.local_frame2.translation, Vec3::zeros());
        const Mat3 m = columns_of(j.local_frame1.rotation);
        expect_vec_near(m.c0, c.c0, TOL, "column 0");
        expect_vec_near(m.c1, c.c1, TOL, "column 1");
        expect_vec_near(m.c2, c.c2, TOL, "column 2");
    }
}

// The frame of complete_ang_frame is a proper rotation (unit quaternion, orthonormal columns,
// determinant +1) whose first column is the axis.
void expect_proper_frame_on(const Vec3& axis) {
    const std::string what = "axis (" + std::to_string(axis.x) + ", " + std::to_string(axis.y) + ", " + std::to_string(axis.z) + ")";
    const Quat q = GenericJoint::complete_ang_frame(axis);
    EXPECT_NEAR(q.norm(), 1.0f, 1.0e-5f) << what;
    const Mat3 m = columns_of(q);
    // Only the first column is compared with a known vector. The other two may point anywhere
    // around the axis as long as the frame stays orthonormal, so the exact choice is left to
    // FollowsTheOrthonormalCompletion.
    expect_vec_near(m.c0, axis, 1.0e-5f, what + " first column");
    EXPECT_NEAR(m.c0.dot(m.c1), 0.0f, 1.0e-5f) << what;
    EXPECT_NEAR(m.c0.dot(m.c2), 0.0f, 1.0e-5f) << what;
    EXPECT_NEAR(m.c1.dot(m.c2), 0.0f, 1.0e-5f) << what;
    EXPECT_NEAR(m.c1.norm(), 1.0f, 1.0e-5f) << what;
    EXPECT_NEAR(m.c2.norm(), 1.0f, 1.0e-5f) << what;
    // Orthonormal columns alone would also admit a mirrored frame, whose determinant is -1. The
    // sign separates a rotation from a reflection.
    EXPECT_NEAR(m.determinant(), 1.0f, 1.0e-5f) << what;
}

TEST(CompleteAngFrame, ProperFrameOnAxisAlignedAxes) {
    // Negative zero is listed on purpose: the completion takes a sign from z, and -0.0f counts as
    // negative there although it compares equal to 0. The two Z axes cover the ends of the range,
    // where a formula dividing by 1 + z alone would fail at z = -1.
    const std::vector<Vec3> axes = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1},
                                    {0, 0, -1}, {1, 0, -0.0f}, {0, 1, -0.0f}};
    for (const Vec3& axis : axes) expect_proper_frame_on(axis);
}

TEST(CompleteAngFrame, ProperFrameOnRandomAxes) {
    // A fixed seed makes the axes the same on each run with a given standard library. Another
    // library may yield other axes, because the algorithm behind normal_distribution is not
    // prescribed, so no expected value may depend on them.
    std::mt19937 rng(20170712u);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        // Three independent normal samples give a direction without bias towards the cube's
        // corners once normalised. The skip below avoids dividing by a length close to zero.
        Vec3 v{normal(rng), normal(rng), normal(rng)};
        if (v.norm() < 1.0e-3f) continue;
        expect_proper_frame_on(v.normalize());
    }
}

TEST(CompleteAngFrame, FollowsTheOrthonormalCompletion) {
    // The second and third columns are Duff et al.'s completion (u, w) of the axis, worked by hand:
    // (1, 0, 0) gives u = (0, 0, -1), w = (0, 1, 0): a quarter turn about X, not the identity.
    struct Case {
        Vec3 axis, u, w;
    };
    // With h = sqrt(1/2) the axis (h, h, 0) has length 1, which the completion needs. Rows one and
    // three differ only in the sign of the zero in z, and that flips both u and w.
    const float h = std::sqrt(0.5f);
    const std::vector<Case> cases = {
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{1, 0, -0.0f}, {0, 0, 1}, {0, -1, 0}},
        // (h, h, 0): a = -1, b = -1/2, u = (1/2, -1/2, -h), w = (-1/2, 1/2, -h).
        {{h, h, 0}, {0.5f, -0.5f, -h}, {-0.5f, 0.5f, -h}},
    };
    for (const Case& c : cases) {
        const Mat3 m = columns_of(GenericJoint::complete_ang_frame(c.axis));
        expect_vec_near(m.c0, c.axis, TOL, "n");
        expect_vec_near(m.c1, c.u, TOL, "u");
        expect_vec_near(m.c2, c.w, TOL, "w");
    }
    const Quat x = GenericJoint::complete_ang_frame(Vec3::x_axis());
    // A quaternion and its negative are the same rotation, hence the absolute value. A quarter
    // turn has |w| = cos(45 degrees), about 0.707, which lies between the bounds; the identity
    // would give 1.
    EXPECT_GT(std::fabs(x.w), 0.0f);
    EXPECT_LT(std::fabs(x.w), 0.9f) << "a quarter turn, not the identity";
}

// Pins a precondition: the caller must pass a unit axis. For an axis of length 2 the quaternion's
// norm misses 1 by more than 0.1, and the function returns it as it is.
TEST(CompleteAngFrame, IsNotNormalisedAgain) {
    const Quat q = GenericJoint::complete_ang_frame(Vec3(0, 0, 2));
    EXPECT_GT(std::fabs(q.norm() - 1.0f), 0.1f);
}

TEST(GenericJointSetters, SetLimitsTouchesOnlyItsAxis) {
    GenericJoint j = FixedJoint().build();
    // Gives each limit its own impulse, 0.5 up to 5.5, so that a reset or a write to the wrong
    // slot shows up. AngX is index 3 and must keep 3.5.
    for (std::size_t i = 0; i < JOINT_AXIS_COUNT; ++i) j.limits[i].impulse = 0.5f + float(i);
    const auto before = j.limits;

    j.set_limits(JointAxis::AngX, -0.25f, 0.75f);

    EXPECT_EQ(j.limits[3].min, -0.25f);
    EXPECT_EQ(j.limits[3].max, 0.75f);
    EXPECT_EQ(j.limits[3].impulse, before[3].impulse);
    for (std::size_t i = 0; i < JOINT_AXIS_COUNT; ++i) {
        if (i != 3) {
            EXPECT_EQ(j.limits[i], before[i]) << "axis " << i;
        }
    }
    EXPECT_EQ(j.limit_axes, JointAxesMask::ANG_X);
    // Limiting an axis does not unlock it: the fixed joint still locks all six, AngX included.
    EXPECT_EQ(j.locked_axes, JointAxesMask::LOCKED_FIXED_AXES);
}

TEST(GenericJointSetters, MasksOnlyGrow) {
    GenericJoint j = GenericJointBuilder(JointAxesMask::empty()).build();
    j.set_limits(JointAxis::LinY, 0.0f, 1.0f);
    j.set_limits(JointAxis::AngZ, -1.0f, 1.0f);
    // A second call for LinY replaces the range but leaves its bit set. The mask gains bits by OR,
    // so it ends at 2 + 32 = 34 and not at the bit of the last call.
    j.set_limits(JointAxis::LinY, 0.0f, 2.0f);
    EXPECT_EQ(j.limit_axes.bits, 2u | 32u);
    j.set_motor_velocity(JointAxis::LinX, 1.0f, 2.0f);
    j.set_motor_position(JointAxis::AngY, 0.5f, 3.0f, 4.0f);
    j.set_motor_position(JointAxis::LinX, 0.5f, 3.0f, 4.0f);
    // LinX was set first by velocity and then by position, yet counts once: 1 + 16 = 17. The lock
    // and coupling masks stay empty because motors have their own mask.
    EXPECT_EQ(j.motor_axes.bits, 1u | 16u);
    EXPECT_EQ(j.locked_axes.bits, 0u);
    EXPECT_EQ(j.coupled_axes.bits, 0u);
}

TEST(GenericJointSetters, MotorVelocityAfterPositionKeepsTargetAndZeroesStiffness) {
    GenericJoint j = GenericJointBuilder(JointAxesMask::empty()).build();
    // Sets non-default values first, as a setter that rebuilt the whole motor would otherwise go
    // unnoticed.
    j.motors[2].max_force = 12.0f;
    j.motors[2].impulse = 0.25f;
    j.motors[2].model = MotorModel::ForceBased;

    j.set_motor_position(JointAxis::LinZ, 1.5f, 150.0f, 10.0f);
    EXPECT_EQ(j.motors[2].target_vel, 0.0f);
    EXPECT_EQ(j.motors[2].target_pos, 1.5f);
    EXPECT_EQ(j.motors[2].stiffness, 150.0f);
    EXPECT_EQ(j.motors[2].damping, 10.0f);

    // A velocity motor is expressed as damping with zero stiffness. The old target position of 1.5
    // stays stored, so code reading target_pos must look at stiffness too before taking it as
    // active.
    j.set_motor_velocity(JointAxis::LinZ, -2.0f, 18.0f);
    EXPECT_EQ(j.motors[2].target_vel, -2.0f);
    EXPECT_EQ(j.motors[2].target_pos, 1.5f);
    EXPECT_EQ(j.motors[2].stiffness, 0.0f);
    EXPECT_EQ(j.motors[2].damping, 18.0f);

    // Neither setter touches the force bound, the accumulated impulse or the model.
    EXPECT_EQ(j.motors[2].max_force, 12.0f);
    EXPECT_EQ(j.motors[2].impulse, 0.25f);
    EXPECT_EQ(j.motors[2].model, MotorModel::ForceBased);
    EXPECT_TRUE(j.motor_axes.contains(JointAxis::LinZ));
    for (std::size_t i = 0; i < JOINT_AXIS_COUNT; ++i) {
        if (i != 2) {
            EXPECT_EQ(j.motors[i], JointAxisMotor{}) << "axis " << i;
        }
    }
}

TEST(GenericJointSetters, LocalAxesTurnTheirFrameOnly) {
    GenericJoint j = FixedJoint().build();
    j.local_frame1.translation = Vec3(1, 2, 3);
    j.local_frame2.translation = Vec3(-4, 5, -6);
    const Vec3 axis1 = Vec3(1, 1, 0).normalize();
    const Vec3 axis2 = Vec3(0, -1, 1).normalize();

    j.set_local_axis1(axis1);
    EXPECT_EQ(j.local_frame1.translation, Vec3(1, 2, 3));
    // Compares the whole pose: frame 2 must still have the identity rotation while only axis 1 has
    // been set.
    EXPECT_EQ(j.local_frame2, Pose::from_translation(Vec3(-4, 5, -6)));
    expect_vec_near(j.local_frame1.rotation.rotate(Vec3::x_axis()), axis1, TOL, "frame 1 X");

    j.set_local_axis2(axis2);
    EXPECT_EQ(j.local_frame2.translation, Vec3(-4, 5, -6));
    expect_vec_near(j.local_frame2.rotation.rotate(Vec3::x_axis()), axis2, TOL, "frame 2 X");
    // Exact equality shows that the setter stores the result of complete_ang_frame unchanged, and
    // that the later call for axis 2 left frame 1 alone.
    EXPECT_EQ(j.local_frame1.rotation, GenericJoint::complete_ang_frame(axis1));
}

TEST(GenericJointSetters, AxisOutsideTheSixStopsTheOperation) {
    GenericJoint j = FixedJoint().build();
    const GenericJoint before = j;
    // Valid axes are 0 to 5, so 6 is the first index past the six-element limits and motors
    // arrays.
    const auto bad = static_cast<JointAxis>(6);
    EXPECT_THROW(j.set_limits(bad, 0.0f, 1.0f), fendry3d::Panic);
    EXPECT_THROW(j.set_motor_position(bad, 0.0f, 1.0f, 1.0f), fendry3d::Panic);
    EXPECT_THROW(j.set_motor_velocity(bad, 0.0f, 1.0f), fendry3d::Panic);
    // Comparing the whole joint proves that the index check comes before any write, mask bits
    // included. A setter that updated its mask first would leave bit 6 set.
    EXPECT_EQ(j, before);
    try {
        // Uses 7 and not 6 so that the length and the index in the message cannot be confused.
        joint_axis_index(static_cast<JointAxis>(7));
        ADD_FAILURE() << "no stop";
    } catch (const fendry3d::Panic& p) {
        EXPECT_STREQ(p.what(), "index out of bounds: the len is 6 but the index is 7");
    }
}

}  // namespace
}  // namespace brandor
