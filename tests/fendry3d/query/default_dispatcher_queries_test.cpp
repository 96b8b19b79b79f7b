/*
 * Checks the default dispatcher's answers for cuboid pairs and its refusal of pairs that include a
 * level-like shape. Distances are compared with closed forms and, on random poses, with a slow
 * reference and GJK; closest points, contacts and both kinds of shape cast are tried on simple
 * axis-aligned setups. Answers come in two layers: the query result says whether the pair is
 * supported, and for contacts and casts an optional inside it says whether anything was found. The
 * tests check the layers in that order before reading a value.
 */
#include "fendry3d/query/default_dispatcher_queries.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fendry3d/query/closest_points_support_map_support_map.hpp"
#include "fendry3d/query/default_query_dispatcher.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/fendry3d/query/box_pair_reference.hpp"
#include "tests/support/level_like_shape.hpp"

namespace fendry3d {
namespace {

using box_pair_reference::PoseSampler;
using test_support::expect_vec_near;

using test_support::LevelLike;

TEST(DefaultDistance, ClosedFormTable) {
    const Cuboid half({0.5f, 0.5f, 0.5f});
    struct Case {
        std::string name;
        Pose pos12;
        float expected;
    };
    // With half extents of 0.5, the gap along an axis is the centre offset less 1, or zero if that
    // is negative, and the gaps combine as a vector length. An offset of (3, 3, 0) leaves 2 and 2,
    // hence the root of 8. The turned box reaches sqrt(0.5), about 0.707, toward box 1, so its gap
    // is 3 - 0.5 - 0.707 = 1.793.
    const std::vector<Case> cases = {
        {"3 apart along x", Pose::from_translation({3, 0, 0}), 2.0f},
        {"overlapping", Pose::from_translation({0.7f, 0.2f, 0}), 0.0f},
        {"touching", Pose::from_translation({1, 0, 0}), 0.0f},
        {"diagonal, edge to edge", Pose::from_translation({3, 3, 0}), std::sqrt(8.0f)},
        {"corner to corner", Pose::from_translation({2, 2, 2}), std::sqrt(3.0f)},
        // Parallel faces offset sideways so that box 2's first corner lies off box 1's face.
        {"faces offset sideways", Pose::from_translation({3, 0.9f, 0}), 2.0f},
        {"faces offset the other way", Pose::from_translation({3, -0.9f, 0.9f}), 2.0f},
        {"turned box, corner first", Pose{Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), {3, 0, 0}},
         2.5f - std::sqrt(0.5f)},
    };
    for (const Case& c : cases) {
        const QueryResult<float> d = default_dispatcher_distance(c.pos12, half, half);
        ASSERT_TRUE(d.is_ok()) << c.name;
        EXPECT_NEAR(d.value(), c.expected, 1e-5) << c.name;
    }
}

// On random poses the cuboid distance matches both the slow reference and GJK.
TEST(DefaultDistance, RandomPosesMatchReferenceAndGjk) {
    PoseSampler sample(4242);
    int apart = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Vec3 h1 = sample.half_extents(0.2f, 1.5f), h2 = sample.half_extents(0.2f, 1.5f);
        const Cuboid c1(h1), c2(h2);
        const Pose pos12 = sample.pose(3.0f);
        const float d = distance_cuboid_cuboid(pos12, c1, c2);
        if (cuboid_cuboid_intersection_test(pos12, c1, c2)) {
            // Overlap must give exactly zero, not a negative depth, so no tolerance is allowed.
            EXPECT_EQ(d, 0.0f) << "trial " << trial;
            continue;
        }
        ++apart;
        EXPECT_NEAR(d, box_pair_reference::disjoint_box_distance(pos12, h1, h2), 1e-4f) << "trial " << trial;
        // A new simplex for each pose keeps one pair's GJK state from reaching the next.
        VoronoiSimplex simplex;
        const float gjk = distance_support_map_support_map_with_params(pos12, c1, c2, simplex, std::nullopt);
        // The tolerance grows with the distance: at d = 2 it is 0.0041, while the slow reference
        // above must agree within 0.0001.
        EXPECT_NEAR(d, gjk, 2e-3f * d + 1e-4f) << "trial " << trial;
    }
    EXPECT_GT(apart, 50);
}

TEST(DefaultQueries, CuboidPairsAreServed) {
    const Cuboid box({1, 1, 1});
    const Pose pos12 = Pose::from_translation({3, 0, 0});
    // The faces are 3 - 2 = 1 apart, inside the limit of 2 given to this query and to the contact
    // query below.
    const auto cp = default_closest_points(pos12, box, box, 2.0f);
    ASSERT_TRUE(cp.is_ok());
    EXPECT_EQ(cp.value().kind, ClosestPoints::Kind::InRange);
    const auto contact = default_contact(pos12, box, box, 2.0f);
    ASSERT_TRUE(contact.is_ok());
    ASSERT_TRUE(contact.value().has_value());
    EXPECT_NEAR(contact.value()->dist, 1.0f, 1e-5);
    // Box 2 closes the gap of 1 at speed 2, so the hit comes at 0.5.
    const auto cast = default_cast_shapes(pos12, {-2, 0, 0}, box, box, CastOptions{});
    ASSERT_TRUE(cast.is_ok());
    ASSERT_TRUE(cast.value().has_value());
    EXPECT_NEAR(cast.value()->time, 0.5f, 1e-4);
}

TEST(DefaultQueries, LevelColliderPairsAreUnsupported) {
    const Cuboid box({1, 1, 1});
    const LevelLike level;
    const Pose pos12 = Pose::from_translation({3, 0, 0});
    const NonlinearRigidMotion still = NonlinearRigidMotion::constant_position(Pose::identity());
    for (int order = 0; order < 2; ++order) {
        // The cast gives both branches the common base type; a cuboid and a level shape have no
        // common type of their own for the conditional to pick. Both orders are tried because
        // support must not depend on which shape comes first.
        const Shape& s1 = order == 0 ? static_cast<const Shape&>(box) : level;
        const Shape& s2 = order == 0 ? static_cast<const Shape&>(level) : box;
        EXPECT_TRUE(default_dispatcher_distance(pos12, s1, s2).is_unsupported());
        EXPECT_TRUE(default_closest_points(pos12, s1, s2, 1.0f).is_unsupported());
        EXPECT_TRUE(default_contact(pos12, s1, s2, 1.0f).is_unsupported());
        EXPECT_TRUE(default_cast_shapes(pos12, {-1, 0, 0}, s1, s2, CastOptions{}).is_unsupported());
        EXPECT_TRUE(default_cast_shapes_nonlinear(still, s1, still, s2, 0.0f, 1.0f, false).is_unsupported());
    }
}

// The small box is shape 1, so the search runs from the larger one and the hit is turned back:
// witness 1 lies on the small box and normal 1 points from it toward the large one.
TEST(DefaultCastNonlinear, SmallerFirstShapeIsTurnedBack) {
    const Cuboid small({0.1f, 0.1f, 0.1f});
    const Cuboid large({1, 1, 1});
    const NonlinearRigidMotion m1{Pose::from_translation({-2, 0, 0}), {}, {50, 0, 0}, {}};
    const NonlinearRigidMotion m2 = NonlinearRigidMotion::constant_position(Pose::identity());
    for (const bool stop : {true, false}) {
        // At the hit, time 0.018, the small box's centre has moved from -2 to -1.1, so its face at
        // local x = 0.1 meets the large box's face at -1. The shapes start apart and approach, so
        // both values of the flag must give this same hit.
        const auto answer = default_cast_shapes_nonlinear(m1, small, m2, large, 0.0f, 0.05f, stop);
        ASSERT_TRUE(answer.is_ok());
        ASSERT_TRUE(answer.value().has_value());
        const ShapeCastHit& hit = *answer.value();
        // The faces start 0.9 apart.
        EXPECT_NEAR(hit.time, 0.9f / 50.0f, 2e-5);
        EXPECT_NEAR(hit.point1.x, 0.1f, 1e-4);
        EXPECT_NEAR(hit.point2.x, -1.0f, 1e-4);
        expect_vec_near(hit.normal1, {1, 0, 0}, 1e-4);
        expect_vec_near(hit.normal2, {-1, 0, 0}, 1e-4);
    }
}

TEST(DefaultCastNonlinear, ModeFollowsTheStopFlag) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    // Overlapping by 0.1 at the start and moving apart.
    const NonlinearRigidMotion m1 = NonlinearRigidMotion::constant_position(Pose::identity());
    const NonlinearRigidMotion m2{Pose::from_translation({0.9f, 0, 0}), {}, {10, 0, 0}, {}};
    // With the flag set, the initial overlap itself counts as a hit, even though the boxes are
    // separating.
    const auto stop = default_cast_shapes_nonlinear(m1, box, m2, box, 0.0f, 0.05f, true);
    ASSERT_TRUE(stop.is_ok());
    ASSERT_TRUE(stop.value().has_value());
    EXPECT_EQ(stop.value()->status, ShapeCastStatus::StartsInside);
    // With the flag clear, the overlap is passed over because the motion undoes it: by the end of
    // the interval the centres are 0.9 + 10 * 0.05 = 1.4 apart, a gap of 0.4.
    const auto aware = default_cast_shapes_nonlinear(m1, box, m2, box, 0.0f, 0.05f, false);
    ASSERT_TRUE(aware.is_ok());
    EXPECT_FALSE(aware.value().has_value());
}

}  // namespace
}  // namespace fendry3d
