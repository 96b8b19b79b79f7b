#include "fendry3d/query/clip.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {
namespace {

struct LineCase {
    const char* name;
    Vec2 a1, b1, a2, b2;
    std::optional<LineParameters> expected;
};

TEST(ClosestPointsLine2d, Table) {
    const LineCase cases[] = {
        {"perpendicular_crossing", {0, 0}, {2, 0}, {1, -1}, {1, 1}, LineParameters{0.5f, 0.5f}},
        {"oblique_crossing_outside_segments", {0, 0}, {1, 1}, {3, 0}, {3, 1}, LineParameters{3.0f, 3.0f}},
        {"parallel", {0, 0}, {1, 0}, {0, 1}, {2, 1}, std::nullopt},
        {"collinear", {0, 0}, {1, 0}, {0.5f, 0}, {2, 0}, std::nullopt},
        // A point as first segment: s = 0 and t = F / E = ((4, 0) · (1, 5)) / 16.
        {"first_is_a_point", {1, 5}, {1, 5}, {0, 0}, {4, 0}, LineParameters{0.0f, 0.25f}},
        // A point as second segment: t = 0 and s = −C / A = −((4, 0) · (−1, −3)) / 16.
        {"second_is_a_point", {0, 0}, {4, 0}, {1, 3}, {1, 3}, LineParameters{0.25f, 0.0f}},
        {"both_points", {1, 1}, {1, 1}, {2, 2}, {2, 2}, LineParameters{0.0f, 0.0f}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<LineParameters> got = closest_points_line2d(c.a1, c.b1, c.a2, c.b2);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_NEAR(got->s, c.expected->s, 1e-6f);
            EXPECT_NEAR(got->t, c.expected->t, 1e-6f);
        }
    }
}

// Regression: the parallel test used an absolute threshold on A·E − B², so two crossing edges
// shorter than about 0.02 were taken for parallel and their crossing was lost.
TEST(ClosestPointsLine2d, ShortEdgesStillReportTheirCrossing) {
    for (const float length : {0.02f, 0.01f, 0.002f}) {
        SCOPED_TRACE(length);
        const float half = length * 0.5f;
        // Perpendicular edges crossing at their midpoints.
        const auto square = closest_points_line2d({0, 0}, {length, 0}, {half, -half}, {half, half});
        ASSERT_TRUE(square.has_value());
        EXPECT_NEAR(square->s, 0.5f, 1e-5f);
        EXPECT_NEAR(square->t, 0.5f, 1e-5f);
        // Edges 30° apart, crossing at a quarter of the first.
        const float c = std::cos(PI / 6.0f) * length, s = std::sin(PI / 6.0f) * length;
        const Vec2 start{length * 0.25f - c * 0.5f, -s * 0.5f};
        const auto oblique = closest_points_line2d({0, 0}, {length, 0}, start, start + Vec2{c, s});
        ASSERT_TRUE(oblique.has_value());
        EXPECT_NEAR(oblique->s, 0.25f, 1e-4f);
        EXPECT_NEAR(oblique->t, 0.5f, 1e-4f);
    }
}

TEST(ClosestPointsLine2d, NearlyParallelLongEdgesAreParallel) {
    // sin² of the angle between the lines is far below ε.
    EXPECT_FALSE(closest_points_line2d({0, 0}, {100, 0}, {0, 1}, {100, 1.0001f}).has_value());
    // Well apart from parallel, the same lengths cross.
    EXPECT_TRUE(closest_points_line2d({0, 0}, {100, 0}, {0, 1}, {100, -1}).has_value());
}

// Box 2 of half extents h2 above box 1 of half extents h1 along z, with its −z face clipped
// against box 1's +z face, as the cuboid manifold does.
struct Stack {
    Cuboid box1;
    Cuboid box2;
    Pose pos12;
    Vec3 n{0.0f, 0.0f, 1.0f};

    PolygonalFeature face1() const { return box1.support_feature(n); }
    PolygonalFeature face2() const { return box2.support_feature(pos12.inverse_transform_vector(-n)); }
    FeatureContacts clip(bool flipped = false) const {
        return clip_polygonal_features(pos12, n, face1(), face2(), flipped);
    }
};

// Every contact's distance is its two points' gap along n, and each point lies on its own face.
void expect_consistent(const Stack& s, const FeatureContacts& contacts) {
    for (const FeatureContact& c : contacts) {
        EXPECT_NEAR(c.dist, (s.pos12.transform_point(c.point2) - c.point1).dot(s.n), 1e-5f);
        EXPECT_NEAR(c.point1.z, s.box1.half_extents.z, 1e-5f);
        EXPECT_NEAR(c.point2.z, -s.box2.half_extents.z, 1e-5f);
    }
}

TEST(ClipPolygonalFeatures, CoincidentSquaresGiveEachCornerTwice) {
    const Stack s{Cuboid(Vec3::repeat(0.5f)), Cuboid(Vec3::repeat(0.5f)), Pose::from_translation({0, 0, 0.9f})};
    const PolygonalFeature f1 = s.face1();
    const PolygonalFeature f2 = s.face2();
    const FeatureContacts contacts = s.clip();
    ASSERT_EQ(contacts.count, 8u);
    expect_consistent(s, contacts);
    for (std::size_t k = 0; k < 4; ++k) {
        // First box 1's corners against box 2's face, then box 2's corners against box 1's face.
        const FeatureContact& mine = contacts.items[k];
        EXPECT_EQ(mine.point1, f1.vertices[k]);
        EXPECT_EQ(mine.feature1, f1.vertex_ids[k]);
        EXPECT_EQ(mine.feature2, f2.face_id);
        EXPECT_NEAR(mine.dist, -0.1f, 1e-6f);
        const FeatureContact& theirs = contacts.items[4 + k];
        EXPECT_EQ(theirs.point2, f2.vertices[k]);
        EXPECT_EQ(theirs.feature1, f1.face_id);
        EXPECT_EQ(theirs.feature2, f2.vertex_ids[k]);
        EXPECT_NEAR(theirs.dist, -0.1f, 1e-6f);
    }
}

TEST(ClipPolygonalFeatures, SquareAndDiamondGiveTheirEightCrossings) {
    const Stack s{Cuboid(Vec3::repeat(0.5f)), Cuboid(Vec3::repeat(0.5f)),
                  Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0, 0, 0.9f))};
    const FeatureContacts contacts = s.clip();
    ASSERT_EQ(contacts.count, 8u);
    expect_consistent(s, contacts);
    // The diamond |x| + |y| = √2/2 meets the square's sides at ±(√2 − 1)/2 from their middles.
    const float off = (std::sqrt(2.0f) - 1.0f) * 0.5f;
    for (const FeatureContact& c : contacts) {
        EXPECT_TRUE(c.feature1.is_edge());
        EXPECT_TRUE(c.feature2.is_edge());
        EXPECT_NEAR(c.dist, -0.1f, 1e-6f);
        const float ax = std::fabs(c.point1.x), ay = std::fabs(c.point1.y);
        const float on_side = std::fmax(ax, ay), across = std::fmin(ax, ay);
        EXPECT_NEAR(on_side, 0.5f, 1e-5f);
        EXPECT_NEAR(across, off, 1e-5f);
    }
}

TEST(ClipPolygonalFeatures, SmallFaceInsideLargeFaceGivesItsFourCorners) {
    const Stack s{Cuboid(Vec3(1.0f, 1.0f, 0.5f)), Cuboid(Vec3::repeat(0.25f)),
                  Pose(Quat::from_axis_angle(Vec3::z_axis(), 0.3f), Vec3(0.2f, -0.1f, 0.74f))};
    const PolygonalFeature f2 = s.face2();
    const FeatureContacts contacts = s.clip();
    ASSERT_EQ(contacts.count, 4u);
    expect_consistent(s, contacts);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(contacts.items[k].feature1, s.face1().face_id);
        EXPECT_EQ(contacts.items[k].feature2, f2.vertex_ids[k]);
        const Vec3 d = contacts.items[k].point2 - f2.vertices[k];
        EXPECT_LT(d.norm(), 1e-6f);
        EXPECT_NEAR(contacts.items[k].dist, -0.01f, 1e-6f);
    }
}

TEST(ClipPolygonalFeatures, FarApartFacesKeepTheirDistance) {
    // No contact is dropped for its distance.
    const Stack s{Cuboid(Vec3::repeat(0.5f)), Cuboid(Vec3::repeat(0.25f)), Pose::from_translation({0, 0, 3.0f})};
    const FeatureContacts contacts = s.clip();
    ASSERT_EQ(contacts.count, 4u);
    for (const FeatureContact& c : contacts) EXPECT_NEAR(c.dist, 2.25f, 1e-6f);
}

TEST(ClipPolygonalFeatures, FlippedSwapsPointsAndIds) {
    const Stack s{Cuboid(Vec3::repeat(0.5f)), Cuboid(Vec3::repeat(0.5f)),
                  Pose(Quat::from_axis_angle(Vec3::z_axis(), 0.2f), Vec3(0.1f, 0, 0.95f))};
    const FeatureContacts plain = s.clip(false);
    const FeatureContacts flipped = s.clip(true);
    ASSERT_EQ(plain.count, flipped.count);
    ASSERT_GT(plain.count, 0u);
    for (std::size_t k = 0; k < plain.count; ++k) {
        EXPECT_EQ(flipped.items[k].point1, plain.items[k].point2);
        EXPECT_EQ(flipped.items[k].point2, plain.items[k].point1);
        EXPECT_EQ(flipped.items[k].feature1, plain.items[k].feature2);
        EXPECT_EQ(flipped.items[k].feature2, plain.items[k].feature1);
        EXPECT_EQ(flipped.items[k].dist, plain.items[k].dist);
    }
}

TEST(ClipPolygonalFeatures, FacesAlongTheNormalContainNothing) {
    // A face whose plane contains the normal cannot receive the other face's vertices.
    const Cuboid box(Vec3::repeat(0.5f));
    const PolygonalFeature side = box.support_feature(Vec3::x_axis());
    const PolygonalFeature top = box.support_feature(Vec3::z_axis());
    const FeatureContacts contacts =
        clip_polygonal_features(Pose::from_translation({0, 0, 0.9f}), Vec3::z_axis(), top, side, false);
    for (const FeatureContact& c : contacts) EXPECT_FALSE(c.feature2.is_face());
}

// Regression: twisted boxes smaller than about 0.02 found none of their edge crossings and sank
// into each other without a single contact.
TEST(ClipPolygonalFeatures, ShortEdgesStillReportTheirCrossing) {
    const float h = 0.005f;
    const Stack s{Cuboid(Vec3::repeat(h)), Cuboid(Vec3::repeat(h)),
                  Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0, 0, 2.0f * h - 0.0002f))};
    const FeatureContacts contacts = s.clip();
    ASSERT_EQ(contacts.count, 8u);
    expect_consistent(s, contacts);
    for (const FeatureContact& c : contacts) {
        EXPECT_TRUE(c.feature1.is_edge());
        EXPECT_TRUE(c.feature2.is_edge());
        EXPECT_NEAR(c.dist, -0.0002f, 1e-7f);
        EXPECT_NEAR(std::fmax(std::fabs(c.point1.x), std::fabs(c.point1.y)), h, 1e-7f);
    }
}

// The clipping one vertex and one edge pair at a time, written out step by step: the plane basis,
// the containment walk, the lifts and drops, and every edge pair through `closest_points_line2d`.
// The library clips four at a time; its contacts must be these, to the bit.
FeatureContacts reference_clip(const Pose& pos12, const Vec3& n, const PolygonalFeature& f1,
                               const PolygonalFeature& f2) {
    FeatureContacts out;
    const std::size_t c1 = std::min<std::size_t>(f1.vertex_count, 4);
    const std::size_t c2 = std::min<std::size_t>(f2.vertex_count, 4);
    const float sz = std::copysign(1.0f, n.z);
    const float a = -1.0f / (sz + n.z);
    const float b = n.x * n.y * a;
    const Vec3 u{1.0f + sz * n.x * n.x * a, sz * b, -sz * n.x};
    const Vec3 v{b, sz + n.y * n.y * a, -n.y};
    std::array<Vec3, 4> x{}, w{};
    std::array<Vec2, 4> p1{}, p2{};
    for (std::size_t i = 0; i < 4; ++i) {
        x[i] = f1.vertices[i];
        w[i] = pos12.transform_point(f2.vertices[i]);
        p1[i] = {x[i].dot(u), x[i].dot(v)};
        p2[i] = {w[i].dot(u), w[i].dot(v)};
    }
    const auto inside = [](const std::array<Vec2, 4>& poly, std::size_t m, const Vec2& q) {
        float sign = (poly[0] - poly[m - 1]).perp(q - poly[m - 1]);
        for (std::size_t k = 1; k < m; ++k) {
            const float d = (poly[k] - poly[k - 1]).perp(q - poly[k - 1]);
            if (sign == 0.0f) {
                sign = d;
            } else if (sign * d < 0.0f) {
                return false;
            }
        }
        return true;
    };
    const auto push = [&](const Vec3& point1, const Vec3& point2, float dist, PackedFeatureId id1,
                          PackedFeatureId id2) {
        FeatureContact& c = out.push();
        c.point1 = point1;
        c.point2 = point2;
        c.dist = dist;
        c.feature1 = id1;
        c.feature2 = id2;
    };
    if (c2 >= 3) {
        const Vec3 normal2 = (w[2] - w[1]).cross(w[0] - w[1]);
        const float denom = normal2.dot(n);
        if (std::fabs(denom) > F32_EPSILON) {
            for (std::size_t i = 0; i < c1; ++i) {
                if (!inside(p2, c2, p1[i])) continue;
                const float dist = (w[0] - x[i]).dot(normal2) / denom;
                push(x[i], pos12.inverse_transform_point(x[i] + n * dist), dist, f1.vertex_ids[i], f2.face_id);
            }
        }
    }
    if (c1 >= 3) {
        const Vec3 normal1 = (x[2] - x[1]).cross(x[0] - x[1]);
        const float denom = normal1.dot(n);
        if (std::fabs(denom) > F32_EPSILON) {
            for (std::size_t j = 0; j < c2; ++j) {
                if (!inside(p1, c1, p2[j])) continue;
                const float dist = (x[0] - w[j]).dot(normal1) / -denom;
                push(w[j] - n * dist, pos12.inverse_transform_point(w[j]), dist, f1.face_id, f2.vertex_ids[j]);
            }
        }
    }
    for (std::size_t j = 0; j < c2; ++j) {
        const std::size_t j1 = (j + 1) % c2;
        for (std::size_t i = 0; i < c1; ++i) {
            const std::size_t i1 = (i + 1) % c1;
            const std::optional<LineParameters> st = closest_points_line2d(p1[i], p1[i1], p2[j], p2[j1]);
            if (!st || !(st->s > 0.0f && st->s < 1.0f && st->t > 0.0f && st->t < 1.0f)) continue;
            const Vec3 on1 = x[i] * (1.0f - st->s) + x[i1] * st->s;
            const Vec3 on2 = w[j] * (1.0f - st->t) + w[j1] * st->t;
            push(on1, pos12.inverse_transform_point(on2), (on2 - on1).dot(n), f1.edge_ids[i], f2.edge_ids[j]);
        }
    }
    return out;
}

// Equal to the bit, any NaN matching any NaN: which NaN an operation returns is not fixed.
bool same_bits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}
bool same_bits(const Vec3& a, const Vec3& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

void expect_same_contacts(const FeatureContacts& got, const FeatureContacts& expected) {
    ASSERT_EQ(got.count, expected.count);
    for (std::size_t k = 0; k < got.count; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(same_bits(got.items[k].point1, expected.items[k].point1));
        EXPECT_TRUE(same_bits(got.items[k].point2, expected.items[k].point2));
        EXPECT_TRUE(same_bits(got.items[k].dist, expected.items[k].dist));
        EXPECT_EQ(got.items[k].feature1, expected.items[k].feature1);
        EXPECT_EQ(got.items[k].feature2, expected.items[k].feature2);
    }
}

// The contacts are the same bits as those of the step-by-step clipping: for resting, tilted,
// twisted and sliding boxes (vertices on the other face's edges, edge pairs a few units in the last
// place from parallel, −0.0 components), for triangular faces, and for a NaN pose. The engine's
// results must not depend on how many vertices the clipping handles at once.
TEST(ClipPolygonalFeatures, ContactsAreThoseOfTheStepByStepClipping) {
    struct Case {
        const char* name;
        Vec3 h1, h2;
        Pose pos12;
        Vec3 n;
    };
    std::vector<Case> cases = {
        {"coincident", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose::from_translation({0, 0, 0.9f}), Vec3::z_axis()},
        {"diamond", Vec3::repeat(0.5f), Vec3::repeat(0.5f),
         Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0, 0, 0.9f)), Vec3::z_axis()},
        {"shared_edge", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose::from_translation({1.0f, 0, 0.99f}),
         Vec3::z_axis()},
        {"negative_zero", Vec3::repeat(0.5f), Vec3(0.5f, 0.25f, 0.5f), Pose::from_translation({-0.0f, 0.3f, 0.95f}),
         Vec3(-0.0f, 0.0f, 1.0f)},
        {"nearly_parallel_edges", Vec3(100.0f, 100.0f, 0.5f), Vec3(100.0f, 100.0f, 0.5f),
         Pose(Quat::from_axis_angle(Vec3::z_axis(), 1.0e-6f), Vec3(3.0f, -2.0f, 0.99f)), Vec3::z_axis()},
        {"nan_pose", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose(Quat(NAN, 0, 0, 1), Vec3(0, 0, 0.9f)),
         Vec3::z_axis()},
    };
    // Equal squares twisted so slightly that their matching edges, which cross at their middles,
    // are about as far from parallel as rounding: some of those crossings are dropped.
    for (const float angle : {2.0e-4f, 3.0e-4f, 4.0e-4f, 5.0e-4f, 6.0e-4f, 8.0e-4f}) {
        cases.push_back({"slight_twist", Vec3::repeat(1.0f), Vec3::repeat(1.0f),
                         Pose(Quat::from_axis_angle(Vec3::z_axis(), angle), Vec3(0, 0, 1.99f)), Vec3::z_axis()});
    }
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.05f, 1.0f);
    for (int k = 0; k < 400; ++k) {
        const Vec3 h1{size(rng), size(rng), size(rng)};
        const Vec3 h2{size(rng), size(rng), size(rng)};
        // Mostly near a face of box 1, some turned far over, some only twisted about the normal.
        const Vec3 n = k % 3 == 0 ? Vec3::z_axis() : Vec3(unit(rng) * 0.3f, unit(rng) * 0.3f, 1.0f).normalize();
        const Quat q = k % 3 == 0 ? Quat::from_axis_angle(Vec3::z_axis(), unit(rng) * PI)
                                  : Quat(unit(rng), unit(rng), unit(rng), unit(rng)).normalize();
        const Vec3 t = Vec3(unit(rng) * h1.x, unit(rng) * h1.y, h1.z + 0.5f * unit(rng) * h2.z + h2.z);
        cases.push_back({"random", h1, h2, Pose(q, t), n});
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(testing::Message() << c.name << " " << k);
        const PolygonalFeature f1 = Cuboid(c.h1).support_feature(c.n);
        const PolygonalFeature f2 = Cuboid(c.h2).support_feature(c.pos12.inverse_transform_vector(-c.n));
        // Squares, then triangles: one face or both with three vertices.
        PolygonalFeature t1 = f1, t2 = f2;
        t1.vertex_count = 3;
        t2.vertex_count = 3;
        const std::pair<const PolygonalFeature*, const PolygonalFeature*> faces[] = {
            {&f1, &f2}, {&t1, &f2}, {&f1, &t2}, {&t1, &t2}};
        for (const auto& [face1, face2] : faces) {
            expect_same_contacts(clip_polygonal_features(c.pos12, c.n, *face1, *face2, false),
                                 reference_clip(c.pos12, c.n, *face1, *face2));
        }
    }
}

struct TestContactData {
    float impulse = 0.0f;
};
struct TestManifoldData {};

TEST(PolygonalFeatureContacts, AppendsWithDefaultDataAfterExistingPoints) {
    const Stack s{Cuboid(Vec3::repeat(0.5f)), Cuboid(Vec3::repeat(0.25f)), Pose::from_translation({0, 0, 0.7f})};
    ContactManifold<TestManifoldData, TestContactData> manifold;
    TrackedContact<TestContactData> existing;
    existing.data.impulse = 7.0f;
    manifold.points.push_back(existing);

    polygonal_feature_contacts(s.pos12, s.n, s.face1(), s.face2(), manifold, false);
    const FeatureContacts expected = s.clip();
    ASSERT_EQ(manifold.points.size(), 1u + expected.count);
    EXPECT_EQ(manifold.points[0].data.impulse, 7.0f);
    for (std::size_t k = 0; k < expected.count; ++k) {
        const auto& p = manifold.points[1 + k];
        EXPECT_EQ(p.point1, expected.items[k].point1);
        EXPECT_EQ(p.point2, expected.items[k].point2);
        EXPECT_EQ(p.dist, expected.items[k].dist);
        EXPECT_EQ(p.feature1, expected.items[k].feature1);
        EXPECT_EQ(p.feature2, expected.items[k].feature2);
        EXPECT_EQ(p.data.impulse, 0.0f);
    }
}

}  // namespace
}  // namespace fendry3d
