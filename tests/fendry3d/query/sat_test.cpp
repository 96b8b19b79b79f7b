#include "fendry3d/query/sat.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace fendry3d {
namespace {

// The eight corners of a box of half extents h.
std::array<Vec3, 8> corners(const Vec3& h) {
    std::array<Vec3, 8> out{};
    for (int k = 0; k < 8; ++k) {
        out[k] = {(k & 1) ? -h.x : h.x, (k & 2) ? -h.y : h.y, (k & 4) ? -h.z : h.z};
    }
    return out;
}

// Separation along unit axis a by brute force over the corners, in double precision: the smallest
// a-coordinate of box 2 minus the largest of box 1.
double brute_separation(const Vec3& h1, const Vec3& h2, const Pose& pos12, const Vec3& a) {
    double min2 = INFINITY;
    double max1 = -INFINITY;
    for (const Vec3& c : corners(h2)) {
        const Vec3 w = pos12.transform_point(c);
        min2 = std::min(min2, double(w.x) * a.x + double(w.y) * a.y + double(w.z) * a.z);
    }
    for (const Vec3& c : corners(h1)) {
        max1 = std::max(max1, double(c.x) * a.x + double(c.y) * a.y + double(c.z) * a.z);
    }
    return min2 - max1;
}

Pose random_pose(std::mt19937& rng, float spread) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Quat q = Quat(unit(rng), unit(rng), unit(rng), unit(rng)).normalize();
    return {q, Vec3(unit(rng), unit(rng), unit(rng)) * spread};
}

Vec3 random_half_extents(std::mt19937& rng) {
    std::uniform_real_distribution<float> size(0.05f, 1.0f);
    return {size(rng), size(rng), size(rng)};
}

struct FaceCase {
    const char* name;
    Vec3 translation;
    float separation;
    Vec3 axis;
};

TEST(SeparatingNormalOneway, StackedBoxesTable) {
    // Two unit-size boxes (half extents 0.5), no rotation.
    const FaceCase cases[] = {
        {"above", {0.0f, 0.0f, 1.5f}, 0.5f, {0.0f, 0.0f, 1.0f}},
        {"below", {0.0f, 0.0f, -1.5f}, 0.5f, {0.0f, 0.0f, -1.0f}},
        {"beside_minus_y", {0.2f, -1.25f, 0.1f}, 0.25f, {0.0f, -1.0f, 0.0f}},
        {"overlapping_x", {0.9f, 0.3f, 0.0f}, -0.1f, {1.0f, 0.0f, 0.0f}},
        // All three separations are −1: the tie keeps x, and the sign of +0.0 is positive.
        {"coincident_plus_zero", {0.0f, 0.0f, 0.0f}, -1.0f, {1.0f, 0.0f, 0.0f}},
        // A translation component of −0.0 orients the axis toward the negative face.
        {"coincident_minus_zero", {-0.0f, 0.0f, 0.0f}, -1.0f, {-1.0f, 0.0f, 0.0f}},
    };
    const Cuboid box(Vec3::repeat(0.5f));
    for (const FaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SeparatingAxis result =
            cuboid_cuboid_find_local_separating_normal_oneway(box, box, Pose::from_translation(c.translation));
        EXPECT_FLOAT_EQ(result.separation, c.separation);
        EXPECT_EQ(result.axis, c.axis);
    }
}

TEST(SeparatingNormalOneway, UsesOtherBoxRotation) {
    // Box 2 (half extents 1 × 0.25 × 0.25) turned 90° about y stands upright: its long axis now
    // runs along z, so along z its lowest point is 1 below its centre.
    const Cuboid box1(Vec3::repeat(0.5f));
    const Cuboid box2(Vec3(1.0f, 0.25f, 0.25f));
    const Pose pos12(Quat::from_axis_angle(Vec3::y_axis(), PI / 2.0f), Vec3(0.0f, 0.0f, 2.0f));
    const SeparatingAxis result = cuboid_cuboid_find_local_separating_normal_oneway(box1, box2, pos12);
    EXPECT_NEAR(result.separation, 0.5f, 1e-6f);
    EXPECT_EQ(result.axis, Vec3::z_axis());
}

TEST(SeparatingNormalOneway, MatchesBruteForceOnRandomPoses) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 500; ++iter) {
        const Vec3 h1 = random_half_extents(rng);
        const Vec3 h2 = random_half_extents(rng);
        const Pose pos12 = random_pose(rng, 2.0f);
        const SeparatingAxis result = cuboid_cuboid_find_local_separating_normal_oneway(Cuboid(h1), Cuboid(h2), pos12);

        double best = -INFINITY;
        for (int k = 0; k < 3; ++k) {
            const Vec3 axis = Vec3::axis(k) * std::copysign(1.0f, pos12.translation[k]);
            best = std::max(best, brute_separation(h1, h2, pos12, axis));
        }
        EXPECT_NEAR(result.separation, best, 1e-5) << "iteration " << iter;
        // The returned axis is a signed unit axis whose separation is the one reported.
        EXPECT_NEAR(result.axis.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(brute_separation(h1, h2, pos12, result.axis), result.separation, 1e-5);
    }
}

// The face test one axis at a time, as its steps read: the axis oriented by the translation's sign
// bit, box 2's corner furthest toward box 1, strict improvement from −F32_MAX on and a stop at the
// first improvement beyond `stop_above`.
SeparatingAxis reference_face_test(const Vec3& h1, const Vec3& h2, const Pose& pos12, float stop_above) {
    const Mat3 r = pos12.rotation.to_matrix();
    SeparatingAxis best;
    for (int k = 0; k < 3; ++k) {
        const float sign = std::copysign(1.0f, pos12.translation[k]);
        const Vec3 toward_1 = r.row(k) * -sign;
        const Vec3 corner{std::copysign(std::fabs(h2.x), toward_1.x), std::copysign(std::fabs(h2.y), toward_1.y),
                          std::copysign(std::fabs(h2.z), toward_1.z)};
        const float separation = sign * (r * corner + pos12.translation)[k] - h1[k];
        if (separation > best.separation) {
            best.separation = separation;
            best.axis = Vec3::axis(k) * sign;
            best.candidate = static_cast<uint8_t>(k);
            if (separation > stop_above) break;
        }
    }
    return best;
}

bool same_float(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// The three axes are tested side by side; the result must be the one of the axis-by-axis steps to
// the bit, stops included: random poses, −0.0 translation components, aligned boxes whose axes tie,
// and NaN poses.
TEST(SeparatingNormalOneway, SameBitsAsTheAxisByAxisTest) {
    std::vector<Pose> poses = {
        Pose::from_translation({-0.0f, 0.0f, 1.5f}),
        Pose::from_translation({0.0f, -0.0f, -0.0f}),
        Pose::from_translation({1.0f, 1.0f, 1.0f}),
        Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0.7f, 0.7f, 0.0f)),
        Pose(Quat(NAN, 0.0f, 0.0f, 1.0f), Vec3(0.0f, 0.0f, 1.0f)),
        Pose(Quat::identity(), Vec3(NAN, 0.5f, -0.5f)),
    };
    std::mt19937 rng(77);
    for (int iter = 0; iter < 300; ++iter) poses.push_back(random_pose(rng, 1.5f));
    const float stops[] = {std::numeric_limits<float>::infinity(), 0.02f, 0.0f, -0.3f, -F32_MAX,
                           -std::numeric_limits<float>::infinity()};
    for (std::size_t k = 0; k < poses.size(); ++k) {
        SCOPED_TRACE(k);
        const Vec3 h1 = k % 4 == 0 ? Vec3::repeat(0.5f) : random_half_extents(rng);
        const Vec3 h2 = k % 4 == 0 ? Vec3::repeat(0.5f) : random_half_extents(rng);
        for (const float stop : stops) {
            SCOPED_TRACE(stop);
            const SeparatingAxis got =
                cuboid_cuboid_find_local_separating_normal_oneway(Cuboid(h1), Cuboid(h2), poses[k], stop);
            const SeparatingAxis expected = reference_face_test(h1, h2, poses[k], stop);
            EXPECT_TRUE(same_float(got.separation, expected.separation));
            EXPECT_TRUE(same_float(got.axis.x, expected.axis.x) && same_float(got.axis.y, expected.axis.y) &&
                        same_float(got.axis.z, expected.axis.z));
            EXPECT_EQ(got.candidate, expected.candidate);
        }
    }
}

TEST(SeparatingEdgeTwoway, AlignedBoxesGiveAFaceAxis) {
    // Three of the nine cross products vanish and the others are face axes.
    const Cuboid box(Vec3::repeat(0.5f));
    const SeparatingAxis result =
        cuboid_cuboid_find_local_separating_edge_twoway(box, box, Pose::from_translation({0.3f, 0.2f, 1.5f}));
    EXPECT_FLOAT_EQ(result.separation, 0.5f);
    EXPECT_EQ(result.axis, Vec3::z_axis());
}

TEST(SeparatingEdgeTwoway, NanPoseLeavesTheStartValue) {
    // Every candidate axis is NaN and is skipped, so nothing beats the start value.
    const Cuboid box(Vec3::repeat(0.5f));
    const Pose nan_pose(Quat(NAN, 0.0f, 0.0f, 1.0f), Vec3(0.0f, 0.0f, 1.0f));
    const SeparatingAxis result = cuboid_cuboid_find_local_separating_edge_twoway(box, box, nan_pose);
    EXPECT_EQ(result.separation, -F32_MAX);
    EXPECT_EQ(result.axis, Vec3::zeros());
}

TEST(SeparatingEdgeTwoway, CrossedEdgesSeparateAlongTheirCommonNormal) {
    // Box A turned 45° about x shows an edge along x at its top; box B turned 45° about y shows an
    // edge along y at its bottom, pushed 0.01 into A's. Their common normal is world z.
    const float reach = 0.5f * std::sqrt(2.0f);
    const Pose pose_a = Pose::from_rotation(Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f));
    const Pose pose_b(Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f), Vec3(0.0f, 0.0f, 2.0f * reach - 0.01f));
    const Pose pos12 = pose_a.inv_mul(pose_b);
    const Cuboid box(Vec3::repeat(0.5f));

    const SeparatingAxis edge = cuboid_cuboid_find_local_separating_edge_twoway(box, box, pos12);
    EXPECT_NEAR(edge.separation, -0.01f, 1e-5f);
    const Vec3 world_axis = pose_a.transform_vector(edge.axis);
    EXPECT_NEAR(world_axis.x, 0.0f, 1e-5f);
    EXPECT_NEAR(world_axis.y, 0.0f, 1e-5f);
    EXPECT_NEAR(world_axis.z, 1.0f, 1e-5f);
    // Both face tests find a deeper overlap.
    EXPECT_LT(cuboid_cuboid_find_local_separating_normal_oneway(box, box, pos12).separation, -0.1f);
    EXPECT_LT(cuboid_cuboid_find_local_separating_normal_oneway(box, box, pos12.inverse()).separation, -0.1f);
}

TEST(SeparatingEdgeTwoway, MatchesBruteForceOnRandomPoses) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 500; ++iter) {
        const Vec3 h1 = random_half_extents(rng);
        const Vec3 h2 = random_half_extents(rng);
        const Pose pos12 = random_pose(rng, 2.0f);
        const SeparatingAxis result = cuboid_cuboid_find_local_separating_edge_twoway(Cuboid(h1), Cuboid(h2), pos12);

        double best = -INFINITY;
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                Vec3 a = Vec3::axis(i).cross(pos12.transform_vector(Vec3::axis(j)));
                if (a.norm() <= F32_EPSILON) continue;
                a = a.normalize();
                if (std::signbit(pos12.translation.dot(a))) a = -a;
                best = std::max(best, brute_separation(h1, h2, pos12, a));
            }
        }
        EXPECT_NEAR(result.separation, best, 1e-5) << "iteration " << iter;
        EXPECT_NEAR(result.axis.norm(), 1.0f, 1e-5f);
        // The axis points from box 1 toward box 2.
        EXPECT_GE(pos12.translation.dot(result.axis), 0.0f);
    }
}

}  // namespace
}  // namespace fendry3d
