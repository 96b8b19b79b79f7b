/*
 * Tests GJK at two levels: through the support-map queries for distance, intersection and closest
 * points, and through gjk::closest_points itself. The queries are compared with hand-computed
 * cuboid poses and with a brute-force reference on random pairs. The loop tests first reset a
 * simplex to one difference point and then run the loop, using small artificial shapes to force a
 * particular exit. Poses put shape 2 in shape 1's frame.
 */
#include "fendry3d/query/gjk/gjk.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fendry3d/query/closest_points_support_map_support_map.hpp"
#include "fendry3d/query/default_query_dispatcher.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/fendry3d/query/box_pair_reference.hpp"

namespace fendry3d {
namespace {

using box_pair_reference::PoseSampler;
using test_support::expect_vec_near;
using test_support::panic_message;

// A convex shape that is a single point.
class PointShape final : public SupportMap {
public:
    explicit PointShape(const Vec3& p) : p_(p) {}
    Vec3 local_support_point(const Vec3&) const override { return p_; }

private:
    Vec3 p_;
};

// A segment; ties go to its first end.
class SegmentShape final : public SupportMap {
public:
    SegmentShape(const Vec3& a, const Vec3& b) : a_(a), b_(b) {}
    // The strict comparison is what sends ties to the first end.
    Vec3 local_support_point(const Vec3& d) const override { return b_.dot(d) > a_.dot(d) ? b_ : a_; }

private:
    Vec3 a_, b_;
};

// A shape whose support is infinite toward +y.
class UnboundedUp final : public SupportMap {
public:
    // Finite for a direction that does not point up, so a simplex can start from a finite point
    // and meet the infinity only once the search turns toward +y.
    Vec3 local_support_point(const Vec3& d) const override {
        return d.y > 0.0f ? Vec3{0, std::numeric_limits<float>::infinity(), 0} : Vec3{1, -1, 0};
    }
};

TEST(ClosestPointsSupportMap, CuboidCasesTable) {
    const Cuboid unit({1, 1, 1});
    struct Case {
        std::string name;
        Pose pos12;
        float margin;
        ClosestPoints::Kind kind;
    };
    // Half extents of 1 make the gap along x equal to the offset minus 2. At offset 3 the gap is
    // 1, which is out of range for a margin of 0.5 and in range for 2. Touching faces, with gap 0,
    // count as overlapping.
    const std::vector<Case> cases = {
        {"coincident centres", Pose::identity(), 1.0f, ClosestPoints::Kind::Overlapping},
        {"overlapping", Pose::from_translation({1.5f, 0.3f, 0}), 1.0f, ClosestPoints::Kind::Overlapping},
        {"touching faces", Pose::from_translation({2, 0, 0}), 1.0f, ClosestPoints::Kind::Overlapping},
        {"beyond the margin", Pose::from_translation({3, 0, 0}), 0.5f, ClosestPoints::Kind::OutOfRange},
        {"within the margin", Pose::from_translation({3, 0, 0}), 2.0f, ClosestPoints::Kind::InRange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closest_points_support_map_support_map(c.pos12, unit, unit, c.margin).kind, c.kind) << c.name;
    }
}

TEST(ClosestPointsSupportMap, SecondPointIsInTheSecondShapesFrame) {
    const Cuboid unit({1, 1, 1});
    // Box 2 three units along x, turned a quarter about z: its face toward box 1 is its local +y.
    const Pose pos12{Quat::from_axis_angle(Vec3::z_axis(), PI / 2.0f), {3, 0, 0}};
    const ClosestPoints cp = closest_points_support_map_support_map(pos12, unit, unit, 2.0f);
    ASSERT_EQ(cp.kind, ClosestPoints::Kind::InRange);
    EXPECT_NEAR(cp.point1.x, 1.0f, 1e-5);
    EXPECT_NEAR(cp.point2.y, 1.0f, 1e-5);
    // point2 has to be moved into box 1's frame before the two can be compared; the result is the
    // gap, 3 - 2 = 1.
    EXPECT_NEAR((pos12.transform_point(cp.point2) - cp.point1).norm(), 1.0f, 1e-5);
}

// Distance and intersection on random poses agree with the brute-force box distance and the
// separating-axis test.
TEST(GjkDistance, RandomBoxPairsMatchBruteForce) {
    // The fixed seed makes a failing trial repeatable.
    PoseSampler sample(2024);
    int apart = 0, overlapping = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Vec3 h1 = sample.half_extents(0.2f, 1.5f), h2 = sample.half_extents(0.2f, 1.5f);
        const Cuboid c1(h1), c2(h2);
        const Pose pos12 = sample.pose(3.0f);
        // Both queries get the same simplex object, so the second must give the right answer
        // whatever the first left in it.
        VoronoiSimplex simplex;
        const float dist = distance_support_map_support_map_with_params(pos12, c1, c2, simplex, std::nullopt);
        const auto [hit, dir] =
            intersection_test_support_map_support_map_with_params(pos12, c1, c2, simplex, std::nullopt);
        EXPECT_NEAR(dir.norm(), 1.0f, 1e-4) << "trial " << trial;
        // The separating-axis test decides which expectations apply. An overlapping pair must give
        // a distance of exactly 0, not just a small one.
        if (cuboid_cuboid_intersection_test(pos12, c1, c2)) {
            ++overlapping;
            EXPECT_EQ(dist, 0.0f) << "trial " << trial;
            EXPECT_TRUE(hit) << "trial " << trial;
        } else {
            const float expected = box_pair_reference::disjoint_box_distance(pos12, h1, h2);
            // Skipped pairs raise neither counter.
            if (expected < 1e-3f) continue;  // too close to call either way
            ++apart;
            // The tolerance grows with the distance: at an expected distance of 1 it is 0.0021.
            EXPECT_NEAR(dist, expected, 2e-3f * expected + 1e-4f) << "trial " << trial;
            EXPECT_FALSE(hit) << "trial " << trial;
        }
    }
    // Makes sure the random poses really produced both kinds of pair; otherwise one branch could
    // pass without being exercised.
    EXPECT_GT(apart, 50);
    EXPECT_GT(overlapping, 50);
}

TEST(GjkDistance, GivenDirectionAndCoincidentOrigins) {
    const Cuboid unit({0.5f, 0.5f, 0.5f});
    VoronoiSimplex simplex;
    const Pose pos12 = Pose::from_translation({0, 4, 0});
    // The starting direction is neither of unit length nor along the line between the boxes, yet
    // the result must still be the gap, 4 - 1 = 3. The next call has coincident centres, whose
    // offset gives no direction to start from.
    EXPECT_NEAR(distance_support_map_support_map_with_params(pos12, unit, unit, simplex, Vec3{0, 0, 5}), 3.0f, 1e-5);
    EXPECT_EQ(distance_support_map_support_map_with_params(Pose::identity(), unit, unit, simplex, std::nullopt), 0.0f);
}

// A candidate within the tolerance of a one-point simplex is rejected, and GJK answers with the
// estimate it has instead of going round again.
TEST(GjkLoop, RejectedCandidateEndsWithTheCurrentEstimate) {
    // The simplex starts at the end 0.5. Searching toward the origin returns the end 0.499, only
    // 0.001 away; the squared distance of 1e-6 is under the simplex's limit for a new point. The
    // answer is therefore 0.5, with zero tolerance, although 0.499 is slightly closer.
    const SegmentShape shape1({0.499f, 0, 0}, {0.5f, 0, 0});
    const PointShape shape2(Vec3::zeros());
    VoronoiSimplex simplex;
    simplex.reset(CsoPoint::from_shapes(Pose::identity(), shape1, shape2, Vec3::x_axis()));
    const GjkOutcome out = gjk::closest_points(Pose::identity(), shape1, shape2, F32_MAX, true, simplex);
    ASSERT_EQ(out.kind, GjkOutcome::Kind::Witnesses);
    EXPECT_EQ(simplex.dim, 0u);
    expect_vec_near(out.point1, {0.5f, 0, 0}, 0.0);
    expect_vec_near(out.point2, Vec3::zeros(), 0.0);
    expect_vec_near(out.dir, {-1, 0, 0}, 1e-6);
}

TEST(GjkLoop, InexactModeStopsWithinTheMaximumDistance) {
    const Cuboid unit({1, 1, 1});
    // The boxes overlap in y and are 1 apart in x, so a maximum of 2 ends as Nearby and a maximum
    // of 0.5 as Separated.
    const Pose pos12 = Pose::from_translation({3, 0.5f, 0});
    VoronoiSimplex simplex;
    simplex.reset(CsoPoint::from_shapes(pos12, unit, unit, {-1, 0, 0}));
    EXPECT_EQ(gjk::closest_points(pos12, unit, unit, 2.0f, false, simplex).kind, GjkOutcome::Kind::Nearby);
    // The loop works on the caller's simplex, so it is reset to the same starting point before the
    // second run.
    simplex.reset(CsoPoint::from_shapes(pos12, unit, unit, {-1, 0, 0}));
    const GjkOutcome far = gjk::closest_points(pos12, unit, unit, 0.5f, false, simplex);
    ASSERT_EQ(far.kind, GjkOutcome::Kind::Separated);
    // The direction separates: box 2's extent along it starts past box 1's.
    const Vec3 d = far.dir;
    const float box1_max = unit.local_support_point(d).dot(d);
    // The support point toward -d is box 2's lowest point along d, taken in box 1's frame through
    // pos12.
    const float box2_min = unit.support_point(pos12, -d).dot(d);
    EXPECT_LT(box1_max, box2_min);
}

TEST(GjkLoop, NonFiniteSupportPointFails) {
    const UnboundedUp shape1;
    const PointShape shape2(Vec3::zeros());
    VoronoiSimplex simplex;
    // From (1, -1, 0) the way to the origin is (-1, 1, 0), which points up, so the next support
    // point is the infinite one.
    simplex.reset(CsoPoint::single_point({1, -1, 0}));
    EXPECT_EQ(panic_message([&] {
                  (void)gjk::closest_points(Pose::identity(), shape1, shape2, F32_MAX, true, simplex);
              }),
              "assertion failed: min_bound.is_finite()");
}

TEST(GjkLoop, OriginOnTheStartingPointIsTouching) {
    const PointShape shape1({1, 2, 3});
    const PointShape shape2({1, 2, 3});
    VoronoiSimplex simplex;
    // The two shapes are the same point, so their difference is zero and the simplex already sits
    // on the origin. The loop has to stop there, since a zero vector gives no search direction.
    simplex.reset(CsoPoint::from_shapes(Pose::identity(), shape1, shape2, Vec3::x_axis()));
    EXPECT_EQ(gjk::closest_points(Pose::identity(), shape1, shape2, 1.0f, true, simplex).kind,
              GjkOutcome::Kind::Touching);
}

}  // namespace
}  // namespace fendry3d
