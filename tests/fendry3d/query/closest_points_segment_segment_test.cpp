/*
 * Checks the closest points between two segments at two levels. The location query takes both
 * segments in one frame and returns, for each, a vertex or a pair of edge weights; it is tested on
 * a table of crossing, parallel and degenerate pairs, and on random pairs against the slow ternary
 * search reference. The posed query adds a transform for segment 2 and a margin, and is tested for
 * the frame of each point and for the in-range decision.
 */
#include "fendry3d/query/closest_points_segment_segment.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fendry3d/query/box_pair_reference.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
using Kind = SegmentLocation::Kind;

TEST(SegmentSegmentLocations, Table) {
    struct Case {
        std::string name;
        std::pair<Vec3, Vec3> s1, s2;
        // Expected locations; the two weights belong to the segment's ends a and b in that order.
        SegmentLocation loc1, loc2;
    };
    // In the crossing row segment 2 runs from y = −1 to 3 and meets y = 0 a quarter of the way
    // along, hence weights 0.75 and 0.25. In the second parallel row t = (0 + 3) / 2 = 1.5 is
    // clamped to 1, its end at x = −1. A segment of length 0.0001 is expected to count as a point
    // and report vertex 0.
    const std::vector<Case> cases = {
        {"crossing", {{-1, 0, 0}, {1, 0, 0}}, {{0, -1, 1}, {0, 3, 1}},
         SegmentLocation::along_edge(0.5f, 0.5f), SegmentLocation::along_edge(0.75f, 0.25f)},
        {"end against interior", {{0, 0, 0}, {1, 0, 0}}, {{2, -1, 0}, {2, 1, 0}}, SegmentLocation::at_vertex(1),
         SegmentLocation::along_edge(0.5f, 0.5f)},
        {"end against end", {{0, 0, 0}, {1, 0, 0}}, {{-1, -1, 0}, {-3, -2, 0}}, SegmentLocation::at_vertex(0),
         SegmentLocation::at_vertex(0)},
        // Parallel: s stays at segment 1's start, t follows from it, clamped into [0, 1].
        {"parallel overlapping", {{0, 0, 0}, {2, 0, 0}}, {{-1, 1, 0}, {1, 1, 0}}, SegmentLocation::at_vertex(0),
         SegmentLocation::along_edge(0.5f, 0.5f)},
        {"parallel, s from the clamped t", {{0, 0, 0}, {2, 0, 0}}, {{-3, 1, 0}, {-1, 1, 0}},
         SegmentLocation::at_vertex(0), SegmentLocation::at_vertex(1)},
        {"both degenerate", {{1, 1, 1}, {1, 1, 1.0001f}}, {{5, 0, 0}, {5, 0, 0}}, SegmentLocation::at_vertex(0),
         SegmentLocation::at_vertex(0)},
        {"first degenerate", {{0, 1, 0}, {0, 1, 0}}, {{-1, 0, 0}, {3, 0, 0}}, SegmentLocation::at_vertex(0),
         SegmentLocation::along_edge(0.75f, 0.25f)},
        {"second degenerate", {{-1, 0, 0}, {3, 0, 0}}, {{2, 5, 0}, {2, 5, 0}}, SegmentLocation::along_edge(0.25f, 0.75f),
         SegmentLocation::at_vertex(0)},
    };
    for (const Case& c : cases) {
        const auto [l1, l2] = closest_points_segment_segment_with_locations_nD(c.s1, c.s2);
        EXPECT_EQ(l1.kind, c.loc1.kind) << c.name;
        EXPECT_EQ(l2.kind, c.loc2.kind) << c.name;
        // The index is compared only for a vertex; on an edge the weights alone fix the point.
        if (c.loc1.kind == Kind::AtVertex) {
            EXPECT_EQ(l1.index, c.loc1.index) << c.name;
        }
        if (c.loc2.kind == Kind::AtVertex) {
            EXPECT_EQ(l2.index, c.loc2.index) << c.name;
        }
        // Weights are compared for both kinds, so a vertex result has to fill them in too.
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(l1.weights[k], c.loc1.weights[k], 1e-6) << c.name;
            EXPECT_NEAR(l2.weights[k], c.loc2.weights[k], 1e-6) << c.name;
        }
    }
}

TEST(SegmentSegmentLocations, RandomSegmentsReachTheReferenceDistance) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const auto rv = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
    for (int trial = 0; trial < 300; ++trial) {
        const Segment s1{rv(), rv()}, s2{rv(), rv()};
        const auto [l1, l2] = closest_points_segment_segment_with_locations_nD({s1.a, s1.b}, {s2.a, s2.b});
        // Compares distances rather than locations: nearly parallel segments can have very
        // different point pairs at almost the same distance.
        const float got = (l1.point_on(s1) - l2.point_on(s2)).norm();
        const float expected = box_pair_reference::segment_segment_distance(s1.a, s1.b, s2.a, s2.b);
        EXPECT_NEAR(got, expected, 1e-4) << "trial " << trial;
    }
}

TEST(SegmentSegmentClosestPoints, MarginAndFrames) {
    const Segment s1{{0, 0, 0}, {2, 0, 0}};
    const Segment s2{{-1, 0, 0}, {1, 0, 0}};
    // Segment 2 stands upright above the middle of segment 1, its lower end 0.5 up.
    const Pose pos12{Quat::from_axis_angle(Vec3::z_axis(), PI / 2.0f), {1, 1.5f, 0}};
    // The quarter turn and the shift put segment 2 from (1, 0.5, 0) to (1, 2.5, 0), so its lower
    // end is its local start (−1, 0, 0) and the distance is 0.5. A margin of 1 takes that in,
    // while 0.49 below falls just short.
    const ClosestPoints near = closest_points_segment_segment(pos12, s1, s2, 1.0f);
    ASSERT_EQ(near.kind, ClosestPoints::Kind::InRange);
    expect_vec_near(near.point1, {1, 0, 0}, 1e-6);
    expect_vec_near(near.point2, {-1, 0, 0}, 1e-6);  // segment 2's own frame
    EXPECT_EQ(closest_points_segment_segment(pos12, s1, s2, 0.49f).kind, ClosestPoints::Kind::OutOfRange);
    // Crossing segments are in range with coinciding points, never overlapping.
    const ClosestPoints crossing = closest_points_segment_segment(Pose::from_translation({1, 0, 0}),
                                                                  s1, Segment{{0, -1, 0}, {0, 1, 0}}, 0.0f);
    // A margin of 0 still admits a distance of 0.
    EXPECT_EQ(crossing.kind, ClosestPoints::Kind::InRange);
}

}  // namespace
}  // namespace fendry3d
