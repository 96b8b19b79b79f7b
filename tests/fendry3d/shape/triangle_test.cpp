/*
 * Tests the projection of a point onto a triangle in space and the location reported with it. A
 * table fixes the kind, index, weights and point for the vertex, edge and face regions, followed
 * by cases on the surface and a triangle without area. The random test then turns the reported
 * location back into three corner weights, rebuilds the point from them and compares its distance
 * with a dense sampling of the triangle.
 */
#include "fendry3d/shape/triangle.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
using Kind = TrianglePointLocation::Kind;

// The right triangle (0,0,0), (2,0,0), (0,2,0) seen from points above and below its plane.
TEST(TriangleProjection, EachRegionTable) {
    const Triangle tri{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    struct Case {
        std::string name;
        Vec3 p;
        Kind kind;
        // Edges are numbered ab, bc, ac, so index 2 joins a and c rather than c and a.
        unsigned index;
        // The slots belong to the corners of the reported feature. For edge ac the point (0, 1.5,
        // 0) is 0.25 of a plus 0.75 of c, stored in the first two slots.
        std::array<float, 3> weights;
        Vec3 expected;
    };
    const std::vector<Case> cases = {
        {"vertex a", {-1, -1, 1}, Kind::AtVertex, 0, {1, 0, 0}, {0, 0, 0}},
        {"vertex b", {3, -1, -1}, Kind::AtVertex, 1, {1, 0, 0}, {2, 0, 0}},
        {"vertex c", {-0.5f, 3, 2}, Kind::AtVertex, 2, {1, 0, 0}, {0, 2, 0}},
        {"edge ab", {0.5f, -1, 1}, Kind::AlongEdge, 0, {0.75f, 0.25f, 0}, {0.5f, 0, 0}},
        {"edge bc", {2, 2, -3}, Kind::AlongEdge, 1, {0.5f, 0.5f, 0}, {1, 1, 0}},
        {"edge ac", {-1, 1.5f, 0.5f}, Kind::AlongEdge, 2, {0.25f, 0.75f, 0}, {0, 1.5f, 0}},
        {"face", {0.5f, 0.5f, 4}, Kind::InFace, 0, {0.5f, 0.25f, 0.25f}, {0.5f, 0.5f, 0}},
    };
    for (const Case& c : cases) {
        const auto [proj, loc] = tri.project_local_point_and_get_location(c.p, true);
        EXPECT_EQ(loc.kind, c.kind) << c.name;
        // The index is compared only for vertices and edges; the face row's 0 is a filler.
        if (c.kind != Kind::InFace) {
            EXPECT_EQ(loc.index, c.index) << c.name;
        }
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(loc.weights[k], c.weights[k], 1e-6) << c.name << " weight " << k;
        expect_vec_near(proj.point, c.expected, 1e-6, c.name);
        // Every query point lies off the triangle.
        EXPECT_FALSE(proj.inside) << c.name;
    }
}

TEST(TriangleProjection, PointOnTheTriangleIsInside) {
    const Triangle tri{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    // One point in the interior, one midway along ab and one exactly at c, so being inside is
    // checked for the three kinds of location.
    for (const Vec3& p : {Vec3{0.5f, 0.5f, 0}, Vec3{1, 0, 0}, Vec3{0, 2, 0}}) {
        const auto [proj, loc] = tri.project_local_point_and_get_location(p, true);
        EXPECT_TRUE(proj.inside);
        expect_vec_near(proj.point, p, 1e-7);
    }
    // Within the absolute tolerance of the origin counts as the origin.
    const Triangle around{{-1, -1, 1e-8f}, {1, -1, 1e-8f}, {0, 1, 1e-8f}};
    EXPECT_TRUE(around.project_local_point_and_get_location(Vec3::zeros(), true).first.inside);
    // The same triangle a thousandth above the origin must count as outside, which bounds the
    // tolerance from above.
    const Triangle above{{-1, -1, 1e-3f}, {1, -1, 1e-3f}, {0, 1, 1e-3f}};
    EXPECT_FALSE(above.project_local_point_and_get_location(Vec3::zeros(), true).first.inside);
}

TEST(TriangleProjection, CollinearTriangleFromItsFaceRegionIsEnclosed) {
    // The corners share the x axis, so the cross product of the edges is zero and gives no normal.
    // The pinned outcome hands the query point back unchanged and marks it inside.
    const Triangle flat{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Vec3 p{0.5f, 1, 0};
    const auto [proj, loc] = flat.project_local_point_and_get_location(p, true);
    EXPECT_EQ(loc.kind, Kind::Enclosed);
    EXPECT_EQ(proj.point, p);
    EXPECT_TRUE(proj.inside);
}

// The projection is the nearest point of the triangle, and its weights rebuild it.
TEST(TriangleProjection, NearestPointOnRandomTriangles) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const auto rv = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
    for (int trial = 0; trial < 200; ++trial) {
        const Triangle tri{rv(), rv(), rv()};
        // Doubling spreads the query points over −4 to 4 per axis, wider than the corners, so many
        // fall beyond the triangle's edges.
        const Vec3 p = rv() * 2.0f;
        const auto [proj, loc] = tri.project_local_point_and_get_location(p, true);
        // Face weights already stand in a, b, c order and need no conversion; the other two kinds
        // are expanded below.
        std::array<float, 3> w = loc.weights;
        if (loc.kind == Kind::AtVertex) w = {loc.index == 0 ? 1.f : 0.f, loc.index == 1 ? 1.f : 0.f, loc.index == 2 ? 1.f : 0.f};
        if (loc.kind == Kind::AlongEdge) {
            // Maps an edge index to its two corners. Index 2 with weights 0.25 and 0.75 expands to
            // {0.25, 0, 0.75}, leaving b out.
            const std::array<std::array<int, 2>, 3> edges{{{0, 1}, {1, 2}, {0, 2}}};
            std::array<float, 3> full{};
            full[edges[loc.index][0]] = loc.weights[0];
            full[edges[loc.index][1]] = loc.weights[1];
            w = full;
        }
        const Vec3 rebuilt = tri.a * w[0] + tri.b * w[1] + tri.c * w[2];
        expect_vec_near(rebuilt, proj.point, 1e-4, "weights rebuild the point");

        float best = F32_MAX;
        for (int i = 0; i <= 60; ++i) {
            for (int j = 0; i + j <= 60; ++j) {
                // The remaining weight 1 − s − t goes to a and stays non-negative because i + j is
                // at most 60.
                const float s = i / 60.0f, t = j / 60.0f;
                best = std::fmin(best, (tri.a * (1 - s - t) + tri.b * s + tri.c * t - p).norm());
            }
        }
        // The samples lie on the triangle, so none can be closer than the true nearest point; the
        // slack absorbs rounding.
        EXPECT_LE((proj.point - p).norm(), best + 1e-4f) << "trial " << trial;
    }
}

}  // namespace
}  // namespace fendry3d
