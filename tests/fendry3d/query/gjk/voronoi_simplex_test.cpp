#include "fendry3d/query/gjk/voronoi_simplex.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fendry3d/query/gjk/gjk.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
using test_support::panic_message;

// A difference point with distinct supports, so that witness sums can be checked.
CsoPoint cso(const Vec3& p) { return {p, p * 2.0f, p}; }

Vec3 weighted_point(const VoronoiSimplex& s) {
    Vec3 sum;
    for (unsigned i = 0; i <= s.dim; ++i) sum += s.point(i).point * s.proj[i];
    return sum;
}

Vec3 weighted_prev_point(const VoronoiSimplex& s) {
    Vec3 sum;
    for (unsigned i = 0; i <= s.prev_dim; ++i) sum += s.prev_point(i).point * s.prev_proj[i];
    return sum;
}

TEST(VoronoiSimplex, ResetHoldsOnePoint) {
    VoronoiSimplex s;
    s.reset(cso({1, 2, 3}));
    EXPECT_EQ(s.dim, 0u);
    EXPECT_EQ(s.prev_dim, 0u);
    EXPECT_EQ(s.prev_vertices, (std::array<unsigned, 4>{0, 1, 2, 3}));
    expect_vec_near(s.project_origin_and_reduce(), {1, 2, 3}, 0.0);
    EXPECT_EQ(s.proj[0], 1.0f);
}

// Points too close to the point, the segment's line or the triangle's plane are rejected.
TEST(VoronoiSimplex, AddPointRejectsDegenerateCandidates) {
    VoronoiSimplex s;
    s.reset(cso({1, 0, 0}));
    EXPECT_FALSE(s.add_point(cso({1.001f, 0, 0})));  // squared distance 1e-6 < 1.19e-6
    EXPECT_EQ(s.dim, 0u);
    ASSERT_TRUE(s.add_point(cso({1.002f, 0, 0})));
    EXPECT_EQ(s.dim, 1u);
    EXPECT_FALSE(s.add_point(cso({3, 0, 0})));  // on the segment's line
    ASSERT_TRUE(s.add_point(cso({1, 1, 0})));
    EXPECT_FALSE(s.add_point(cso({5, 7, 0})));  // in the triangle's plane
    EXPECT_EQ(s.dim, 2u);
    ASSERT_TRUE(s.add_point(cso({1, 0, 1})));
    EXPECT_EQ(s.dim, 3u);
    // A full simplex takes nothing more.
    EXPECT_FALSE(s.add_point(cso({-4, 0, 2})));
    EXPECT_EQ(s.dim, 3u);
}

TEST(VoronoiSimplex, SegmentReduction) {
    VoronoiSimplex s;
    // The origin beyond b: the simplex keeps b alone, and the saved state follows it to slot 0.
    s.reset(cso({3, 1, 0}));
    (void)s.project_origin_and_reduce();
    ASSERT_TRUE(s.add_point(cso({1, 1, 0})));
    expect_vec_near(s.project_origin_and_reduce(), {1, 1, 0}, 0.0);
    EXPECT_EQ(s.dim, 0u);
    EXPECT_EQ(s.prev_vertices[0], 1u);
    expect_vec_near(weighted_prev_point(s), {3, 1, 0}, 0.0);

    // The origin between the ends.
    s.reset(cso({-1, 1, 0}));
    ASSERT_TRUE(s.add_point(cso({3, 1, 0})));
    expect_vec_near(s.project_origin_and_reduce(), {0, 1, 0}, 1e-6);
    EXPECT_EQ(s.dim, 1u);
    EXPECT_NEAR(s.proj[0], 0.75f, 1e-6);
    EXPECT_NEAR(s.proj[1], 0.25f, 1e-6);
}

TEST(VoronoiSimplex, DimensionAboveThreeFails) {
    VoronoiSimplex s;
    s.reset(cso({1, 0, 0}));
    s.dim = 4;
    EXPECT_EQ(panic_message([&] { (void)s.project_origin_and_reduce(); }), "assertion failed: self.dim == 3");
}

// Random simplices grown point by point: the reduced simplex's weights rebuild the projection,
// the projection is no farther than any vertex, and the saved state still rebuilds the projection
// made before the last point was added, whatever slots the reduction moved.
TEST(VoronoiSimplex, ReductionKeepsWeightsAndPreviousSimplexConsistent) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto rv = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
    int tetra_faces = 0;
    for (int trial = 0; trial < 500; ++trial) {
        VoronoiSimplex s;
        s.reset(cso(rv() * 2.0f));
        Vec3 before = s.project_origin_and_reduce();
        for (int step = 0; step < 3; ++step) {
            if (!s.add_point(cso(rv() * 2.0f))) continue;
            const unsigned grown = s.dim;
            const Vec3 proj = s.project_origin_and_reduce();
            if (grown == 3 && s.dim == 2) ++tetra_faces;
            if (s.dim < 3) expect_vec_near(weighted_point(s), proj, 1e-4, "weights rebuild the projection");
            for (unsigned i = 0; i <= s.dim; ++i) EXPECT_LE(proj.norm(), s.point(i).point.norm() + 1e-5f);
            EXPECT_LE(proj.norm(), before.norm() + 1e-5f);
            expect_vec_near(weighted_prev_point(s), before, 1e-4, "previous simplex intact");
            // The witness sums follow the same weights (support1 is twice the point here).
            const auto [p1, p2] = gjk::result(s, true);
            expect_vec_near(p1, before * 2.0f, 2e-4);
            expect_vec_near(p2, before, 1e-4);
            if (s.dim == 3) break;
            before = proj;
        }
    }
    EXPECT_GT(tetra_faces, 0);
}

}  // namespace
}  // namespace fendry3d
