/*
 * Checks the pose that NonlinearRigidMotion gives at a time t, where the local centre moves at
 * constant linear velocity and the frame turns around it. Hand-computed poses cover translation
 * and rotation, and random ones check that prepend agrees with composing poses. Freezing must give
 * the same pose at every time tried.
 */
#include "fendry3d/query/nonlinear_rigid_motion.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/fendry3d/query/box_pair_reference.hpp"

namespace fendry3d {
namespace {

using box_pair_reference::PoseSampler;
using test_support::expect_vec_near;

void expect_pose_near(const Pose& a, const Pose& b, float tol, const char* what = "") {
    // q and −q are the same rotation.
    const float dot = std::fabs(a.rotation.dot(b.rotation));
    // The dot product is the cosine of half the angle between the rotations, so it is forgiving
    // near 1: a tol of 1e-4 accepts about 0.028 radians.
    EXPECT_NEAR(dot, 1.0f, tol) << what;
    expect_vec_near(a.translation, b.translation, tol, what);
}

TEST(NonlinearRigidMotion, TranslationOnly) {
    const NonlinearRigidMotion m{Pose::from_translation({1, 2, 3}), {0.5f, 0, 0}, {2, 0, -1}, {}};
    const Pose p = m.position_at_time(1.5f);
    expect_vec_near(p.translation, {4, 2, 1.5f}, 1e-6);
    // Compared exactly: without angular velocity the rotation must not pick up rounding, and the
    // off-centre local centre must have no effect.
    EXPECT_EQ(p.rotation, Quat::identity());
}

// The frame turns about its centre of mass: the centre moves in a line while the origin circles it.
TEST(NonlinearRigidMotion, TurnsAboutTheLocalCentre) {
    // The origin starts at (-1, 0, 0) from the centre. Half a turn brings it to (1, 0, 0) from a
    // centre now at (1, 0, 1), hence (2, 0, 1).
    const NonlinearRigidMotion m{Pose::identity(), {1, 0, 0}, {0, 0, 1}, {0, 0, PI}};
    const Pose half_turn = m.position_at_time(1.0f);
    expect_vec_near(half_turn.transform_point({1, 0, 0}), {1, 0, 1}, 1e-5, "centre");
    expect_vec_near(half_turn.translation, {2, 0, 1}, 1e-5, "origin across the centre");
    const Pose quarter = m.position_at_time(0.5f);
    expect_vec_near(quarter.translation, {1, -1, 0.5f}, 1e-5, "origin a quarter round");
}

TEST(NonlinearRigidMotion, FrozenMotionStaysPut) {
    NonlinearRigidMotion m{Pose{Quat::from_axis_angle(Vec3::y_axis(), 0.3f), {1, 0, 0}}, {0.2f, 0.1f, 0}, {3, 0, 1},
                           {0.5f, -1, 2}};
    // Taken before freeze, which changes m itself.
    const Pose at = m.position_at_time(0.25f);
    m.freeze(0.25f);
    for (float t : {0.0f, 0.25f, 1.0f, 10.0f}) expect_pose_near(m.position_at_time(t), at, 1e-6, "frozen");
    EXPECT_EQ(m.local_center, (Vec3{0.2f, 0.1f, 0}));
}

TEST(NonlinearRigidMotion, PrependFollowsTheInnerFrame) {
    PoseSampler sample(3);
    for (int trial = 0; trial < 50; ++trial) {
        const NonlinearRigidMotion m{sample.pose(2.0f), sample.vector(1.0f), sample.vector(3.0f), sample.vector(2.0f)};
        const Pose inner = sample.pose(1.0f);
        const NonlinearRigidMotion moved = m.prepend(inner);
        const float t = sample.uniform(0.0f, 1.0f);
        // The turning centre is stored in the moving frame, so prepend must re-express it in the
        // inner frame as well as change the start; otherwise the poses would agree only at some
        // times.
        expect_pose_near(moved.position_at_time(t), m.position_at_time(t) * inner, 1e-4, "prepended");
        const NonlinearRigidMotion same = m.prepend(Pose::identity());
        expect_pose_near(same.start, m.start, 1e-6, "identity start");
        expect_vec_near(same.local_center, m.local_center, 1e-5, "identity centre");
    }
}

}  // namespace
}  // namespace fendry3d
