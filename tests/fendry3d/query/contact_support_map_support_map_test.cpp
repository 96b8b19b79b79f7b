/*
 * Checks the contact found for two convex shapes through their support functions, first on pairs
 * whose answer can be worked out by hand, then on random boxes against independent calculations.
 * The tests pass shape 2's pose in shape 1's frame and read back a signed distance, negative on
 * overlap. Point 1 and normal 1 are in shape 1's frame, point 2 and normal 2 in shape 2's, so the
 * second pair must go through the pose before the two can be compared. The result is optional and
 * is asserted to hold a value before it is read.
 */
#include "fendry3d/query/contact_support_map_support_map.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fendry3d/query/default_query_dispatcher.hpp"
#include "fendry3d/query/sat.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/fendry3d/query/box_pair_reference.hpp"

namespace fendry3d {
namespace {

using box_pair_reference::PoseSampler;
using test_support::expect_vec_near;

// Answers the same point for every direction, so the shape has no extent and two of them can be
// made to coincide exactly.
class PointShape final : public SupportMap {
public:
    explicit PointShape(const Vec3& p) : p_(p) {}
    Vec3 local_support_point(const Vec3&) const override { return p_; }

private:
    Vec3 p_;
};

TEST(ContactSupportMap, OverlappingBoxesGiveThePenetration) {
    const Cuboid box({1, 1, 1});
    // The half extents add up to 2 and the centres are 1.9 apart, which gives -0.1. Box 2's point
    // at local x = -1 sits at 0.9 in box 1's frame, 0.1 behind box 1's face at 1.
    const auto c = contact_support_map_support_map(Pose::from_translation({1.9f, 0, 0}), box, box, 0.0f);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->dist, -0.1f, 1e-5);
    expect_vec_near(c->normal1, {1, 0, 0}, 1e-5);
    expect_vec_near(c->normal2, {-1, 0, 0}, 1e-5);
    EXPECT_NEAR(c->point1.x, 1.0f, 1e-5);
    EXPECT_NEAR(c->point2.x, -1.0f, 1e-5);
}

TEST(ContactSupportMap, SecondNormalIsInTheSecondShapesFrame) {
    const Cuboid box({1, 1, 1});
    // The quarter turn leaves the box's outline unchanged, so along y the distance is 1.8 - 2 =
    // -0.2.
    const Pose pos12{Quat::from_axis_angle(Vec3::z_axis(), PI / 2.0f), {0, 1.8f, 0}};
    const auto c = contact_support_map_support_map(pos12, box, box, 0.0f);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->dist, -0.2f, 1e-5);
    expect_vec_near(c->normal1, {0, 1, 0}, 1e-5);
    // World −y is box 2's local −x.
    expect_vec_near(c->normal2, {-1, 0, 0}, 1e-5);
}

TEST(ContactSupportMap, PredictionDecidesForSeparatedBoxes) {
    const Cuboid box({1, 1, 1});
    const Pose pos12 = Pose::from_translation({2.05f, 0, 0});
    const auto near = contact_support_map_support_map(pos12, box, box, 0.1f);
    ASSERT_TRUE(near.has_value());
    EXPECT_NEAR(near->dist, 0.05f, 1e-5);
    expect_vec_near(near->normal1, {1, 0, 0}, 1e-5);
    // The gap is 2.05 - 2 = 0.05, so a prediction of 0.1 reports it and 0.01 gives an empty
    // result.
    EXPECT_FALSE(contact_support_map_support_map(pos12, box, box, 0.01f).has_value());
}

TEST(ContactSupportMap, CoincidingPointsTouchAtShapeOnesOrigin) {
    const Pose pos12{Quat::from_axis_angle(Vec3::x_axis(), 0.7f), {1, 2, 3}};
    // Shape 2's point sits at shape 1's origin.
    const Vec3 local2 = pos12.inverse_transform_point(Vec3::zeros());
    // The difference between the points is zero and yields no direction to normalize, so the
    // expected normal is a fixed fallback, +y.
    const PointShape shape1(Vec3::zeros()), shape2(local2);
    const auto c = contact_support_map_support_map(pos12, shape1, shape2, 1.0f);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->point1, Vec3::zeros());
    expect_vec_near(c->point2, local2, 1e-6);
    EXPECT_EQ(c->normal1, Vec3::y_axis());
    EXPECT_EQ(c->dist, 0.0f);
}

// On random overlapping boxes the depth is the largest separation over the fifteen separating
// axes (the face normals of the boxes' Minkowski difference), and the points lie on the boxes.
TEST(ContactSupportMap, RandomOverlapsMatchTheSeparatingAxes) {
    PoseSampler sample(31);
    int checked = 0;
    for (int trial = 0; trial < 400 && checked < 150; ++trial) {
        const Vec3 h1 = sample.half_extents(0.3f, 1.2f), h2 = sample.half_extents(0.3f, 1.2f);
        const Cuboid c1(h1), c2(h2);
        const Pose pos12 = sample.pose(1.2f);
        if (!cuboid_cuboid_intersection_test(pos12, c1, c2)) continue;
        const float s1 = cuboid_cuboid_find_local_separating_normal_oneway(c1, c2, pos12).separation;
        const float s2 = cuboid_cuboid_find_local_separating_normal_oneway(c2, c1, pos12.inverse()).separation;
        const float se = cuboid_cuboid_find_local_separating_edge_twoway(c1, c2, pos12).separation;
        // Separations are negative on overlap, so the largest is the shallowest way out: of -0.5,
        // -0.2 and -0.3 it picks -0.2. The second face test takes the inverse pose because box 2
        // plays the first box there.
        const float expected = std::max({s1, s2, se});
        const auto c = contact_support_map_support_map(pos12, c1, c2, 0.0f);
        ASSERT_TRUE(c.has_value()) << "trial " << trial;
        ++checked;
        EXPECT_NEAR(c->dist, expected, 1e-3f) << "trial " << trial;
        EXPECT_NEAR(c->normal1.norm(), 1.0f, 1e-4) << "trial " << trial;
        expect_vec_near(pos12.transform_vector(c->normal2), -c->normal1, 1e-4, "opposite normals");
        EXPECT_LE(box_pair_reference::point_box_distance(c->point1, h1), 1e-4f) << "trial " << trial;
        EXPECT_LE(box_pair_reference::point_box_distance(c->point2, h2), 1e-4f) << "trial " << trial;
        EXPECT_NEAR((pos12.transform_point(c->point2) - c->point1).dot(c->normal1), c->dist, 1e-4);
    }
    EXPECT_GE(checked, 100);
}

TEST(ContactSupportMap, RandomSeparatedBoxesMatchBruteForce) {
    PoseSampler sample(77);
    int checked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Vec3 h1 = sample.half_extents(0.3f, 1.2f), h2 = sample.half_extents(0.3f, 1.2f);
        const Cuboid c1(h1), c2(h2);
        const Pose pos12 = sample.pose(3.0f);
        if (cuboid_cuboid_intersection_test(pos12, c1, c2)) continue;
        const float expected = box_pair_reference::disjoint_box_distance(pos12, h1, h2);
        if (expected < 1e-3f) continue;
        // The largest float as prediction keeps any gap from being rejected as too far.
        const auto c = contact_support_map_support_map(pos12, c1, c2, F32_MAX);
        ASSERT_TRUE(c.has_value());
        ++checked;
        EXPECT_NEAR(c->dist, expected, 2e-3f * expected + 1e-4f) << "trial " << trial;
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace fendry3d
