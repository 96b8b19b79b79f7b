#include "fendry3d/query/compute_toi.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fendry3d/query/default_dispatcher_queries.hpp"
#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;

// The default dispatcher's answers, as `compute_toi` asks for them.
struct Queries {
    QueryResult<ClosestPoints> closest_points(const Pose& pos12, const Shape& s1, const Shape& s2, float m) const {
        return default_closest_points(pos12, s1, s2, m);
    }
    QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& s1, const Shape& s2, float p) const {
        return default_contact(pos12, s1, s2, p);
    }
};

// Answers every query as unsupported.
struct NothingServed {
    QueryResult<ClosestPoints> closest_points(const Pose&, const Shape&, const Shape&, float) const {
        return Unsupported{};
    }
    QueryResult<std::optional<Contact>> contact(const Pose&, const Shape&, const Shape&, float) const {
        return Unsupported{};
    }
};

NonlinearRigidMotion at_rest(const Vec3& p) { return NonlinearRigidMotion::constant_position(Pose::from_translation(p)); }
NonlinearRigidMotion moving(const Vec3& p, const Vec3& v, const Vec3& w = {}) {
    return {Pose::from_translation(p), {}, v, w};
}

std::optional<ShapeCastHit> toi(const NonlinearRigidMotion& m1, const Cuboid& c1, const NonlinearRigidMotion& m2,
                                const Cuboid& c2, float start, float end, const CastMode& mode) {
    return compute_toi(Queries{}, m1, c1, c1, m2, c2, c2, start, end, mode);
}

// Box 2 (half extents 0.5) approaches fixed box 1 along −x; its faces start `gap` apart.
TEST(ComputeToi, ClosedFormTranslationTable) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    struct Case {
        std::string name;
        float gap, speed, start, end;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"100 per second, 1 apart", 1.0f, 100.0f, 0.0f, 0.05f, true},
        {"slow, late window", 0.3f, 2.0f, 0.1f, 0.5f, true},
        {"does not arrive in time", 1.0f, 10.0f, 0.0f, 0.05f, false},
        {"both at rest", 1.0f, 0.0f, 0.0f, 0.05f, false},
    };
    for (const Case& c : cases) {
        const auto hit = toi(at_rest({}), box, moving({1.0f + c.gap, 0, 0}, {-c.speed, 0, 0}), box, c.start, c.end,
                             CastMode::stop_on_penetration());
        ASSERT_EQ(hit.has_value(), c.hit) << c.name;
        if (!hit) continue;
        EXPECT_NEAR(hit->time, c.gap / c.speed, 2e-5) << c.name;
        // The bisection may end a hair past the impact, where the next pass finds the boxes
        // overlapping (Unresolved); either way the hit does not start inside.
        EXPECT_NE(hit->status, ShapeCastStatus::StartsInside) << c.name;
        expect_vec_near(hit->normal1, {1, 0, 0}, 1e-4, c.name);
        expect_vec_near(hit->normal2, {-1, 0, 0}, 1e-4, c.name);
        EXPECT_NEAR(hit->point1.x, 0.5f, 1e-4) << c.name;
        EXPECT_NEAR(hit->point2.x, -0.5f, 1e-4) << c.name;
    }
}

// A bar of half length 2 spinning about z at 10 rad/s under a wide slab whose underside is at
// y = 1: its corner (2, 0.1) reaches the slab when 2 sin θ + 0.1 cos θ = 1.
TEST(ComputeToi, SpinningBarMeetsTheSlabAtTheClosedFormAngle) {
    const Cuboid bar({2.0f, 0.1f, 0.1f});
    const Cuboid slab({3.0f, 0.5f, 0.5f});
    const float omega = 10.0f;
    const float radius = std::sqrt(4.0f + 0.01f);
    const float angle = std::asin(1.0f / radius) - std::atan2(0.1f, 2.0f);
    const auto hit = toi(moving({}, {}, {0, 0, omega}), bar, at_rest({0, 1.5f, 0}), slab, 0.0f, 0.1f,
                         CastMode::stop_on_penetration());
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(hit->time, angle / omega, 1e-4);
    EXPECT_NE(hit->status, ShapeCastStatus::StartsInside);
    // The first search direction is straight up, the normal of the slab's underside.
    expect_vec_near(hit->normal1, {0, 1, 0}, 1e-4);
}

TEST(ComputeToi, OverlapAtTheStart) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const float start = 0.02f;
    // Box 2 at x = 0.9: 0.1 deep.
    const auto stop = toi(at_rest({}), box, moving({0.9f, 0, 0}, {-1, 0, 0}), box, start, 0.05f,
                          CastMode::stop_on_penetration());
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, ShapeCastStatus::StartsInside);
    EXPECT_EQ(stop->time, start);

    const CastMode aware = CastMode::thickness_aware(1.0f, PI / 2.0f);
    // Separating: no impact.
    EXPECT_FALSE(toi(at_rest({}), box, moving({0.9f, 0, 0}, {100, 0, 0}), box, 0.0f, 0.05f, aware).has_value());
    // Slowly approaching: the thickness covers the motion.
    EXPECT_FALSE(toi(at_rest({}), box, moving({0.9f, 0, 0}, {-10, 0, 0}), box, 0.0f, 0.05f, aware).has_value());
    // Approaching faster than the thickness allows: settled, traced back to the start.
    const auto deep = toi(at_rest({}), box, moving({0.9f, 0, 0}, {-100, 0, 0}), box, 0.0f, 0.05f, aware);
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->status, ShapeCastStatus::Settled);
    EXPECT_NEAR(deep->time, 0.0f, 1e-6);
    expect_vec_near(deep->normal1, {1, 0, 0}, 1e-4);
}

// Apart by less than the search resolves in time (the impact is 5 µs after the start) in
// thickness-aware mode: the hit comes from the contact at the start, bisected forward.
TEST(ComputeToi, ThicknessAwareImpactRightAfterTheStartBisectsForward) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const CastMode aware = CastMode::thickness_aware(1.0f, PI / 2.0f);
    const auto hit = toi(at_rest({}), box, moving({1.0005f, 0, 0}, {-100, 0, 0}), box, 0.0f, 0.05f, aware);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->status, ShapeCastStatus::Settled);
    EXPECT_NEAR(hit->time, 5e-6f, 2e-6f);
    expect_vec_near(hit->normal1, {1, 0, 0}, 1e-4);
}

TEST(ComputeToi, UnsupportedQueriesGiveNoHit) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    EXPECT_FALSE(compute_toi(NothingServed{}, at_rest({}), box, box, moving({2, 0, 0}, {-100, 0, 0}), box, box, 0.0f,
                             0.05f, CastMode::stop_on_penetration())
                     .has_value());
}

// The default queries, counting the contact queries asked.
struct CountingQueries : Queries {
    mutable std::size_t contacts = 0;
    QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& s1, const Shape& s2, float p) const {
        ++contacts;
        return Queries::contact(pos12, s1, s2, p);
    }
};

// Overlapping boxes that spin and move apart: with a thickness of a micrometre against 100 m/s the
// start-inside search's steps would be 10 ns, a million contact queries for one pair.
TEST(ComputeToi, TheStartInsideSearchTakesAtMostAThousandSamples) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const CountingQueries queries;
    const NonlinearRigidMotion leaving{Pose::from_translation({0.9f, 0, 0}), {}, {100, 0, 0}, {0, 0, 1e-3f}};
    compute_toi(queries, at_rest({}), box, box, leaving, box, box, 0.0f, 0.01f,
                CastMode::thickness_aware(1e-6f, PI / 2.0f));
    EXPECT_LE(queries.contacts, 1010u);
}

// Far from time 0 the range cannot narrow below the tolerance in f32; the search still ends.
TEST(ComputeToi, LargeAbsoluteTimesStillEnd) {
    const Cuboid box({0.5f, 0.5f, 0.5f});
    const float start = 20000.0f;
    // Box 2 closes a gap of 0.1 at 0.3 per second: a third of a second after the start.
    const NonlinearRigidMotion m2 = moving({1.0f + 0.1f + 0.3f * start, 0, 0}, {-0.3f, 0, 0});
    const auto hit = toi(at_rest({}), box, m2, box, start, start + 2.0f, CastMode::stop_on_penetration());
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(hit->time, start + 0.1f / 0.3f, 0.01f);

    // The start-inside search with steps too small to move the time on ends too.
    const NonlinearRigidMotion spinning{Pose::from_translation({0.9f + start, 0, 0}), {}, {-1, 0, 0}, {0, 0, 1e-3f}};
    const auto inside = toi(at_rest({}), box, spinning, box, start, start + 0.001f,
                            CastMode::thickness_aware(1.0f, PI / 2.0f));
    EXPECT_FALSE(inside.has_value());
}

TEST(Bisect, ConstantPointsConvergeOnTheCrossing) {
    // Point 2 falls toward point 1 at 2 per second from 1 above: they meet at t = 0.5.
    const NonlinearRigidMotion m1 = at_rest({});
    const NonlinearRigidMotion m2 = moving({0, 1, 0}, {0, -2, 0});
    // Seen from t = 1 (1 below): the search runs back toward the crossing.
    const auto [range, count] =
        bisect(-1.0f, m1, ConstantPoint{{}}, m2, ConstantPoint{{}}, Vec3{0, 1, 0}, BisectRange{0.0f, 1.0f, 1.0f});
    EXPECT_NEAR(range.cur, 0.5f, 2e-6);
    EXPECT_GT(count, 0u);
    // A gap already closed takes no pass.
    const auto [same, none] =
        bisect(0.0f, m1, ConstantPoint{{}}, m2, ConstantPoint{{}}, Vec3{0, 1, 0}, BisectRange{0.0f, 0.5f, 1.0f});
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(same, (BisectRange{0.0f, 0.5f, 1.0f}));
}

}  // namespace
}  // namespace fendry3d
