/*
 * Runs the linear cast between two boxes and checks the hit it returns: whether there is one, its
 * time, status, normals and witness points. Throughout, pos12 places shape 2 in shape 1's frame
 * and the velocity moves shape 2 with its rotation fixed. A table covers axis-aligned boxes whose
 * impact time is gap over closing speed, two tests start within the target gap or in overlap, and
 * the last replays random casts and measures the boxes with the separate cuboid distance query.
 */
#include "fendry3d/query/cast_shapes_support_map_support_map.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendry3d/query/default_dispatcher_queries.hpp"
#include "fendry3d/query/default_query_dispatcher.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/fendry3d/query/box_pair_reference.hpp"

namespace fendry3d {
namespace {

using box_pair_reference::PoseSampler;
using test_support::expect_vec_near;

// Boxes of half extents 0.5 whose facing faces are `gap` apart along x; shape 2 moves along −x.
struct LinearCase {
    std::string name;
    float gap;
    Vec3 velocity;
    CastOptions options;
    bool hit;
    // Read only when hit is true, like status; the rows that expect a miss leave placeholders
    // here.
    float time;
    ShapeCastStatus status;
};

// Only the x speed closes the gap: the oblique row arrives at 1 / 4 = 0.25, having slid 0.25 along
// y, so the faces still overlap. A target gap of 0.2 ends the cast at (1 − 0.2) / 2 = 0.4, and a
// limit of 0.4 cuts off the impact due at 0.5.
TEST(LinearCast, ClosedFormTable) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    CastOptions plain;
    CastOptions gap_02;
    gap_02.target_gap = 0.2f;
    CastOptions limited;
    limited.time_limit = 0.4f;
    const std::vector<LinearCase> cases = {
        {"gap over speed", 1.0f, {-2, 0, 0}, plain, true, 0.5f, ShapeCastStatus::Settled},
        {"oblique approach", 1.0f, {-4, 1, 0}, plain, true, 0.25f, ShapeCastStatus::Settled},
        {"target gap", 1.0f, {-2, 0, 0}, gap_02, true, 0.4f, ShapeCastStatus::Settled},
        {"beyond the time limit", 1.0f, {-2, 0, 0}, limited, false, 0, {}},
        {"moving away", 1.0f, {2, 0, 0}, plain, false, 0, {}},
        {"passing by", 1.0f, {0, 3, 0}, plain, false, 0, {}},
        {"at rest", 1.0f, {0, 0, 0}, plain, false, 0, {}},
    };
    for (const LinearCase& c : cases) {
        // The centres are 0.5 + 0.5 + gap apart.
        const Pose pos12 = Pose::from_translation({1.0f + c.gap, 0, 0});
        const auto hit = cast_shapes_support_map_support_map(pos12, c.velocity, box, box, c.options);
        ASSERT_EQ(hit.has_value(), c.hit) << c.name;
        if (!hit) continue;
        EXPECT_NEAR(hit->time, c.time, 1e-4) << c.name;
        EXPECT_EQ(hit->status, c.status) << c.name;
        expect_vec_near(hit->normal1, {1, 0, 0}, 1e-4, c.name);
        expect_vec_near(hit->normal2, {-1, 0, 0}, 1e-4, c.name);
        // The witnesses lie on the facing faces, whatever the target gap.
        EXPECT_NEAR(hit->point1.x, 0.5f, 1e-4) << c.name;
        EXPECT_NEAR(hit->point2.x, -0.5f, 1e-4) << c.name;
    }
}

// The faces start 0.05 apart, less than the target gap of 0.1, so time 0 already counts as inside
// although the boxes do not touch. This must hold with penetration_geometry off and on.
TEST(LinearCast, WithinTheTargetGapAtTheStartStartsInside) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const Pose pos12 = Pose::from_translation({1.05f, 0, 0});
    for (const bool geometry : {false, true}) {
        CastOptions options;
        options.target_gap = 0.1f;
        options.penetration_geometry = geometry;
        const auto hit = cast_shapes_support_map_support_map(pos12, {-1, 0, 0}, box, box, options);
        ASSERT_TRUE(hit.has_value()) << geometry;
        EXPECT_EQ(hit->time, 0.0f);
        EXPECT_EQ(hit->status, ShapeCastStatus::StartsInside);
    }
}

// The boxes start 0.1 deep. With halt_on_penetration off, the direction decides: separating gives
// no hit, approaching does.
TEST(LinearCast, StartInsideDependsOnHaltAndDirection) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const Pose pos12 = Pose::from_translation({0.9f, 0, 0});
    CastOptions keep_going;
    keep_going.halt_on_penetration = false;
    EXPECT_FALSE(cast_shapes_support_map_support_map(pos12, {1, 0, 0}, box, box, keep_going).has_value());
    const auto approaching = cast_shapes_support_map_support_map(pos12, {-1, 0, 0}, box, box, keep_going);
    ASSERT_TRUE(approaching.has_value());
    EXPECT_EQ(approaching->status, ShapeCastStatus::StartsInside);
    expect_vec_near(approaching->normal1, {1, 0, 0}, 1e-4);

    // Default options stop on the overlap even though the boxes are separating.
    CastOptions halt;
    const auto separating = cast_shapes_support_map_support_map(pos12, {1, 0, 0}, box, box, halt);
    ASSERT_TRUE(separating.has_value());
    EXPECT_EQ(separating->time, 0.0f);
    EXPECT_EQ(separating->status, ShapeCastStatus::StartsInside);
}

// On random separated poses and velocities toward box 1, the boxes are apart just before the
// reported time and touch at it.
TEST(LinearCast, RandomCastsTouchAtTheReportedTime) {
    PoseSampler sample(11);
    int hits = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const Vec3 h1 = sample.half_extents(0.3f, 1.0f), h2 = sample.half_extents(0.3f, 1.0f);
        const Cuboid c1(h1), c2(h2);
        const Pose pos12 = sample.pose(4.0f);
        // An overlapping start would not end as Settled, which every counted hit must.
        if (cuboid_cuboid_intersection_test(pos12, c1, c2)) continue;
        // Aim roughly at box 1's centre.
        const Vec3 vel = (-pos12.translation + sample.vector(0.5f)) * sample.uniform(0.5f, 3.0f);
        const auto hit = cast_shapes_support_map_support_map(pos12, vel, c1, c2, CastOptions{});
        // The aim is only rough, so a miss is legitimate; the count at the end keeps the test from
        // passing on misses alone.
        if (!hit) continue;
        ++hits;
        const auto at = [&](float t) { return Pose{pos12.rotation, pos12.translation + vel * t}; };
        // The tolerance grows with speed because an error dt in the time leaves a gap of up to
        // |vel| · dt.
        EXPECT_LT(distance_cuboid_cuboid(at(hit->time), c1, c2), 2e-3f * vel.norm() + 1e-3f) << "trial " << trial;
        // For a hit almost at the start, stepping back 2 % of the time would move the box too
        // little to open a measurable gap.
        if (hit->time > 1e-3f) {
            EXPECT_GT(distance_cuboid_cuboid(at(hit->time * 0.98f), c1, c2), 0.0f) << "trial " << trial;
        }
        EXPECT_EQ(hit->status, ShapeCastStatus::Settled);
    }
    EXPECT_GT(hits, 50);
}

}  // namespace
}  // namespace fendry3d
