#include "fendry3d/shape/tetrahedron.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
using Kind = TetrahedronPointLocation::Kind;

// The corner tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1) moved so that the query point q sits at
// the origin; the projection is then expected at `expected` − q.
TEST(TetrahedronProjection, EachRegionTable) {
    struct Case {
        std::string name;
        Vec3 q;
        Kind kind;
        // Numbering is per kind. In the table edge 0 is ab, 2 is ad and 5 is cd, while face 0 is
        // abc, 2 is acd and 3 is bcd.
        unsigned index;
        // Weights follow the corners of the reported feature, not those of the tetrahedron: edge
        // ad at height 0.25 gives 0.75 for a and 0.25 for d in the first two slots. A vertex has 1
        // in the first slot whatever its index.
        std::array<float, 3> weights;
        Vec3 expected;
    };
    const float third = 1.0f / 3.0f;
    const std::vector<Case> cases = {
        {"vertex a", {-1, -1, -1}, Kind::AtVertex, 0, {1, 0, 0}, {0, 0, 0}},
        {"vertex b", {2, -0.1f, -0.1f}, Kind::AtVertex, 1, {1, 0, 0}, {1, 0, 0}},
        {"vertex d", {-0.2f, -0.2f, 3}, Kind::AtVertex, 3, {1, 0, 0}, {0, 0, 1}},
        {"edge ab", {0.5f, -1, -1}, Kind::AlongEdge, 0, {0.5f, 0.5f, 0}, {0.5f, 0, 0}},
        {"edge ad", {-1, -1, 0.25f}, Kind::AlongEdge, 2, {0.75f, 0.25f, 0}, {0, 0, 0.25f}},
        {"edge cd", {-1, 1, 1}, Kind::AlongEdge, 5, {0.5f, 0.5f, 0}, {0, 0.5f, 0.5f}},
        {"face abc", {0.25f, 0.25f, -1}, Kind::InFace, 0, {0.5f, 0.25f, 0.25f}, {0.25f, 0.25f, 0}},
        {"face acd", {-2, 0.25f, 0.25f}, Kind::InFace, 2, {0.5f, 0.25f, 0.25f}, {0, 0.25f, 0.25f}},
        {"face bcd", {1, 1, 1}, Kind::InFace, 3, {third, third, third}, {third, third, third}},
    };
    for (const Case& c : cases) {
        // For q = (0.5, −1, −1), a moves to (−0.5, 1, 1) and b to (0.5, 1, 1), so the nearest
        // point to the origin is (0, 1, 1), which is expected − q.
        const Tetrahedron tet{Vec3{0, 0, 0} - c.q, Vec3{1, 0, 0} - c.q, Vec3{0, 1, 0} - c.q, Vec3{0, 0, 1} - c.q};
        const auto [proj, loc] = tet.project_local_point_and_get_location();
        EXPECT_EQ(loc.kind, c.kind) << c.name;
        EXPECT_EQ(loc.index, c.index) << c.name;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(loc.weights[k], c.weights[k], 1e-5) << c.name << " weight " << k;
        expect_vec_near(proj.point, c.expected - c.q, 1e-5, c.name);
        EXPECT_FALSE(proj.inside) << c.name;
    }
}

TEST(TetrahedronProjection, OriginInsideIsEnclosed) {
    // The coordinates are positive and sum to 0.6, below 1, so q lies strictly inside.
    const Vec3 q{0.1f, 0.2f, 0.3f};
    const Tetrahedron tet{Vec3{0, 0, 0} - q, Vec3{1, 0, 0} - q, Vec3{0, 1, 0} - q, Vec3{0, 0, 1} - q};
    const auto [proj, loc] = tet.project_local_point_and_get_location();
    EXPECT_EQ(loc.kind, Kind::Enclosed);
    EXPECT_EQ(proj.point, Vec3::zeros());
    EXPECT_TRUE(proj.inside);
}

// The projected point is the nearest point of the solid tetrahedron to the origin.
TEST(TetrahedronProjection, NearestPointOnRandomTetrahedra) {
    // A fixed seed repeats the same draws on each run, so a reported trial number can be
    // reproduced.
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const auto rv = [&] { return Vec3{u(rng), u(rng), u(rng)}; };
    int enclosed = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const Vec3 v[4] = {rv(), rv(), rv(), rv()};
        const Tetrahedron tet{v[0], v[1], v[2], v[3]};
        const auto [proj, loc] = tet.project_local_point_and_get_location();
        float best = F32_MAX;
        const int n = 24;
        for (int i = 0; i <= n; ++i)
            for (int j = 0; i + j <= n; ++j)
                for (int k = 0; i + j + k <= n; ++k) {
                    // These are barycentric weights in steps of 1/24; the loop bounds keep their
                    // sum at or below 1, so the sampled points stay in the solid.
                    const float a = i / float(n), b = j / float(n), c = k / float(n);
                    best = std::fmin(best, (v[0] * (1 - a - b - c) + v[1] * a + v[2] * b + v[3] * c).norm());
                }
        if (loc.kind == Kind::Enclosed) {
            ++enclosed;
            // The true distance is zero here, but the grid only passes near the origin, hence the
            // wide margin.
            EXPECT_LE(best, 0.2f) << "trial " << trial;
        } else {
            // Sampled points belong to the solid, so the grid minimum cannot beat the true nearest
            // distance. The small slack covers rounding.
            EXPECT_LE(proj.point.norm(), best + 1e-4f) << "trial " << trial;
        }
    }
    // Guards against a run in which the enclosed branch was never tried.
    EXPECT_GT(enclosed, 0);
}

// A simplex met by the time-of-impact query of two fast bodies far out (corners some 10^7 m from
// the origin, a few centimetres thick) with two corners one rounding step apart: the sliver face
// (a, b, d) passes the region tests, and its three barycentric values, each about 10^13, cancel to
// exactly zero where their sum should be the face's doubled area. Such a face gives no usable
// weights and is skipped, as a face without a normal is: the projection ends with a finite answer
// instead of stopping the step.
TEST(TetrahedronProjection, FarSliverFaceIsSkipped) {
    const Tetrahedron tet{Vec3{-0x1.201b68p+20f, -0x1.706a88p+23f, 0x1.25093cp+25f},
                          Vec3{0x1.b98a08p+20f, 0x1.c25f4ap+23f, -0x1.72ffd2p+25f},
                          Vec3{0x1.b98a08p+20f, 0x1.c25f4ap+23f, 0x1.1a005cp+24f},
                          Vec3{-0x1.201b68p+20f, -0x1.706a84p+23f, 0x1.25093ap+25f}};
    const auto [proj, loc] = tet.project_local_point_and_get_location();
    EXPECT_TRUE(std::isfinite(proj.point.x) && std::isfinite(proj.point.y) && std::isfinite(proj.point.z));
    EXPECT_FALSE(loc.kind == Kind::InFace && loc.index == 1) << "the sliver face";
    if (loc.kind == Kind::InFace) {
        float sum = 0.0f;
        for (const float w : loc.weights) {
            EXPECT_GE(w, 0.0f);
            sum += w;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-3f);
    }
}

}  // namespace
}  // namespace fendry3d
