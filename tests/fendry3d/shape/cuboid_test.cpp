/*
 * Checks one box shape against hand-worked values and brute-force searches: support points, faces
 * and edges, feature numbering, point and ray queries, mass and bounds. The tests share two
 * constant boxes and a table of poses, and keep no other state, so they can run in any order.
 * Local queries are pinned down first with exact numbers. Posed ones are then checked by moving
 * the same local set-up into the world and comparing within a tolerance. Feature identifiers link
 * the sections, since projections and ray hits are both checked through the normal of the feature
 * they report.
 */
#include "fendry3d/shape/cuboid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
using test_support::panic_message;

// The eight corners of a box of half extents h.
std::array<Vec3, 8> corners(const Vec3& h) { return Aabb(-h, h).vertices(); }

// With half extents of 1, a clamped coordinate is just its sign, so expected projections can be
// read off the input.
const Cuboid UNIT(Vec3(1, 1, 1));
// Three different half extents make a mixed-up axis show in the result, which a cube would hide.
const Cuboid BOX_123(Vec3(1, 2, 3));

// Identity comes first as the plain case. The last pose rotates by a negative angle without
// moving, so a rotation error can't be blamed on the translation.
const Pose POSES[] = {
    Pose::identity(),
    Pose(Quat::from_axis_angle(Vec3::z_axis(), 0.4f), Vec3(1, -2, 3)),
    Pose(Quat::from_axis_angle(Vec3(1, 1, 1).normalize(), 2.0f), Vec3(-3, 0, 5)),
    Pose(Quat::from_axis_angle(Vec3(0.3f, -1, 0.2f).normalize(), -1.1f), Vec3(0, 0, 0)),
};

// ---- Support points -----------------------------------------------------------------------------

TEST(Cuboid, LocalSupportPointTakesTheSignOfEachComponent) {
    struct Case {
        Vec3 dir, expected;
    };
    // The expected corner copies signs only, never sizes: (-1, 0.5, -7) gives (-1, 2, -3),
    // although z dominates the direction.
    const Case cases[] = {
        {Vec3(1, 1, 1), Vec3(1, 2, 3)},
        {Vec3(-1, 0.5f, -7), Vec3(-1, 2, -3)},
        // −0.0 counts as negative, +0.0 as positive.
        {Vec3(0, -0.0f, 5), Vec3(1, -2, 3)},
        {Vec3(-0.0f, 0, -0.0f), Vec3(-1, 2, -3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BOX_123.local_support_point(c.dir), c.expected);
        EXPECT_EQ(BOX_123.local_support_point_toward(c.dir), c.expected);
    }
    // The magnitudes of the half extents are used.
    EXPECT_EQ(Cuboid(Vec3(-1, -2, 3)).local_support_point(Vec3(1, 1, -1)), Vec3(1, 2, -3));
}

// The comparison is by reach along the direction rather than by corner, so rounding in the pose
// can't fail the test through a tiny difference in position.
TEST(Cuboid, PosedSupportPointIsTheFurthestMovedCorner) {
    const Vec3 dirs[] = {Vec3(1, 0.2f, -0.3f), Vec3(-0.5f, 2, 1), Vec3(0.1f, -0.1f, -3)};
    for (const Pose& pose : POSES) {
        for (const Vec3& d : dirs) {
            // Start below any reachable dot product, so that the first corner replaces it.
            float best = -F32_MAX;
            for (const Vec3& corner : corners(BOX_123.half_extents)) {
                best = std::max(best, pose.transform_point(corner).dot(d));
            }
            const Vec3 support = BOX_123.support_point(pose, d);
            EXPECT_NEAR(support.dot(d), best, 1e-4f);
            // Normalizing changes the direction's length but not which corner is furthest, so the
            // dot product with the original d must still equal the same best value.
            EXPECT_NEAR(BOX_123.support_point_toward(pose, d.normalize()).dot(d), best, 1e-4f);
            // And it is a corner of the moved box.
            expect_vec_near(pose.inverse_transform_point(support).abs(), BOX_123.half_extents, 1e-4f);
        }
    }
}

// ---- Faces --------------------------------------------------------------------------------------

TEST(Cuboid, SupportFaceOfTheDocumentedDirection) {
    // The direction has length 2 on purpose: choosing a face needs no unit vector.
    const PolygonalFeature face = BOX_123.support_face(Vec3(0, 0, -2));
    ASSERT_EQ(face.vertex_count, 4u);
    const std::array<Vec3, 4> vertices{Vec3(1, 2, -3), Vec3(1, -2, -3), Vec3(-1, -2, -3), Vec3(-1, 2, -3)};
    // Codes are twice a 3-bit corner pattern. On this face the patterns are 0, 2, 6 and 4: 2
    // stands for negative y and 4 for negative x.
    const std::array<std::uint32_t, 4> vertex_codes{0, 4, 12, 8};
    // Edge k joins vertex k to the next one. For k = 1 the patterns are 2 and 6, so the code is
    // 192 + 6 * 8 + 2 = 242.
    const std::array<std::uint32_t, 4> edge_codes{208, 242, 244, 224};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(face.vertices[k], vertices[k]);
        // The top two bits of a packed id hold its kind: 01 for a vertex, 10 for an edge and 11
        // for a face. Equal codes of different kinds therefore stay different ids.
        EXPECT_EQ(face.vertex_ids[k].value, vertex_codes[k] | 0x4000'0000u);
        EXPECT_EQ(face.edge_ids[k].value, edge_codes[k] | 0x8000'0000u);
    }
    EXPECT_EQ(face.face_id.value, 12u | 0xC000'0000u);
    // The other two entry points must give the same face, as callers may reach it through any of
    // them.
    EXPECT_EQ(BOX_123.support_feature(Vec3(0, 0, -2)).face_id, face.face_id);
    EXPECT_EQ(BOX_123.local_support_feature(Vec3(0, 0, -2)).vertices, face.vertices);
}

TEST(Cuboid, SupportFacePicksTheFaceClosestToTheDirection) {
    struct Case {
        Vec3 dir;
        int axis;
        float sign;
        std::uint32_t face_code;
    };
    // The axis is the component of largest magnitude and its sign picks the side. Face codes are
    // 10 + axis on the negative side and 13 + axis on the positive one, so (0.1, -0.9, 0.5) gives
    // 10 + 1 = 11.
    const Case cases[] = {
        {Vec3(3, 1, -2), 0, 1, 13},
        {Vec3(-3, 1, -2), 0, -1, 10},
        {Vec3(0.1f, 0.9f, 0.5f), 1, 1, 14},
        {Vec3(0.1f, -0.9f, 0.5f), 1, -1, 11},
        {Vec3(0.1f, 0.2f, 0.3f), 2, 1, 15},
        {Vec3(0.1f, 0.2f, -0.3f), 2, -1, 12},
        // Ties go to the lower axis.
        {Vec3(1, 1, 0), 0, 1, 13},
        {Vec3(-1, 1, 1), 0, -1, 10},
        {Vec3(0, -1, 1), 1, -1, 11},
        // A zero direction counts by its sign bit.
        {Vec3(0, 0, 0), 0, 1, 13},
        {Vec3(-0.0f, 0, 0), 0, -1, 10},
        // A NaN component never wins the axis.
        {Vec3(std::numeric_limits<float>::quiet_NaN(), 1, 2), 2, 1, 15},
    };
    for (const Case& c : cases) {
        const PolygonalFeature face = BOX_123.support_face(c.dir);
        EXPECT_EQ(face.face_id.value, c.face_code | 0xC000'0000u) << c.dir.x << " " << c.dir.y << " " << c.dir.z;
        // Every vertex is a corner of the box lying on the chosen face's plane, so the face's
        // outward normal is sign · e_axis.
        for (std::uint32_t k = 0; k < face.vertex_count; ++k) {
            // Exact equality holds because corners are half extents with signs applied, with no
            // arithmetic that could round.
            EXPECT_EQ(face.vertices[k].abs(), BOX_123.half_extents);
            EXPECT_EQ(face.vertices[k][c.axis], c.sign * BOX_123.half_extents[c.axis]);
        }
        // The four corners are distinct and their winding makes a rectangle.
        const Vec3 normal = (face.vertices[1] - face.vertices[0]).cross(face.vertices[2] - face.vertices[1]);
        // Two successive sides lie in the face's plane, so their cross product has a component on
        // the chosen axis alone. The absolute value leaves the winding direction open, which may
        // differ from face to face.
        EXPECT_FLOAT_EQ(std::fabs(normal[c.axis]), normal.norm());
        // Opposite corners with equal sums share a midpoint, which makes the outline a
        // parallelogram.
        EXPECT_EQ(face.vertices[0] + face.vertices[2], face.vertices[1] + face.vertices[3]);
    }
}

TEST(Cuboid, SupportFaceOutwardNormalIsTheBestAlignedOfTheSix) {
    const Vec3 dirs[] = {Vec3(0.3f, -0.2f, 0.1f), Vec3(-2, 5, 1), Vec3(0.01f, 0.02f, -1), Vec3(-4, -1, 3.9f)};
    for (const Vec3& d : dirs) {
        const PolygonalFeature face = BOX_123.support_face(d);
        // The average of the four corners is the face's centre, which lies on the chosen axis.
        // Normalizing it gives the outward normal without relying on the winding.
        const Vec3 center = (face.vertices[0] + face.vertices[1] + face.vertices[2] + face.vertices[3]) * 0.25f;
        const Vec3 outward = center.normalize();
        EXPECT_GT(outward.dot(d), 0.0f);
        for (int axis = 0; axis < 3; ++axis) {
            // A signed unit axis has a dot product of at most |d[axis]| with d, so reaching the
            // largest of the three proves the choice. For (-4, -1, 3.9) the -x face gives 4, just
            // ahead of 3.9 for +z.
            EXPECT_GE(outward.dot(d), std::fabs(d[axis]));
        }
    }
}

TEST(Cuboid, FaceIdentifiersFollowTheCornerPatterns) {
    const Vec3 dirs[] = {Vec3(-1, 0, 0), Vec3(1, 0, 0), Vec3(0, -1, 0), Vec3(0, 1, 0), Vec3(0, 0, -1), Vec3(0, 0, 1)};
    // Listed in the order of dirs, negative side before positive, which is why the codes alternate
    // between the 10 and 13 series.
    const std::uint32_t face_codes[] = {10, 13, 11, 14, 12, 15};
    for (int f = 0; f < 6; ++f) {
        const PolygonalFeature face = BOX_123.support_face(dirs[f]);
        EXPECT_EQ(face.face_id, PackedFeatureId::face(face_codes[f]));
        for (int k = 0; k < 4; ++k) {
            ASSERT_TRUE(face.vertex_ids[k].is_vertex());
            ASSERT_TRUE(face.edge_ids[k].is_edge());
            // Each edge code is 0b11000000 | larger << 3 | smaller of its ends' 3-bit patterns.
            const std::uint32_t a = face.vertex_ids[k].code() / 2;
            // The index wraps so that the last edge closes the outline back to vertex 0.
            const std::uint32_t b = face.vertex_ids[(k + 1) % 4].code() / 2;
            // Vertex codes are even, so the halving above loses nothing.
            EXPECT_EQ(face.vertex_ids[k].code() % 2, 0u);
            // Putting the larger pattern first makes the code independent of the direction in
            // which the edge is walked, so two faces that give its ends the same patterns also
            // give it the same code.
            EXPECT_EQ(face.edge_ids[k].code(), 0b1100'0000u | std::max(a, b) << 3 | std::min(a, b));
        }
    }
    // One corner carries a different code on each face it belongs to.
    EXPECT_EQ(BOX_123.support_face(Vec3(1, 0, 0)).vertex_ids[0], PackedFeatureId::vertex(8));
    EXPECT_EQ(BOX_123.support_face(Vec3(0, 1, 0)).vertex_ids[0], PackedFeatureId::vertex(4));
    EXPECT_EQ(BOX_123.support_face(Vec3(0, 0, 1)).vertex_ids[0], PackedFeatureId::vertex(2));
    // These three lines show that slot 0 is the same corner (1, 2, 3) on all three faces, though
    // its codes there are 8, 4 and 2. A vertex id thus can't be matched across faces by corner.
    EXPECT_EQ(BOX_123.support_face(Vec3(1, 0, 0)).vertices[0], Vec3(1, 2, 3));
    EXPECT_EQ(BOX_123.support_face(Vec3(0, 1, 0)).vertices[0], Vec3(1, 2, 3));
    EXPECT_EQ(BOX_123.support_face(Vec3(0, 0, 1)).vertices[0], Vec3(1, 2, 3));
}

// ---- Edges and feature normals ------------------------------------------------------------------

TEST(Cuboid, SupportEdgeSegmentIsTheMostAlignedEdge) {
    struct Case {
        Vec3 dir;
        Segment expected;
    };
    // The edge runs along the axis where the direction is weakest, and the other two coordinates
    // take the direction's signs. For (-1, 0.1, 1) that is y, giving x = -1, z = 3 and ends at y =
    // 2 and y = -2. Expected segments start at the positive end.
    const Case cases[] = {
        {Vec3(1, 1, 0.1f), {Vec3(1, 2, 3), Vec3(1, 2, -3)}},
        {Vec3(-1, 0.1f, 1), {Vec3(-1, 2, 3), Vec3(-1, -2, 3)}},
        {Vec3(0.1f, -1, -1), {Vec3(1, -2, -3), Vec3(-1, -2, -3)}},
        // Ties: y is not below x, so the edge runs along x.
        {Vec3(0.5f, 0.5f, 1), {Vec3(1, 2, 3), Vec3(-1, 2, 3)}},
        {Vec3(1, 0.5f, 0.5f), {Vec3(1, 2, 3), Vec3(1, -2, 3)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BOX_123.local_support_edge_segment(c.dir), c.expected);
    }
    // On a cube, no edge has a midpoint further along the direction.
    const Vec3 dirs[] = {Vec3(0.2f, 0.7f, -0.1f), Vec3(-3, 1, 2), Vec3(0.5f, -0.4f, 0.6f)};
    const auto box_corners = corners(UNIT.half_extents);
    for (const Vec3& d : dirs) {
        const Segment edge = UNIT.local_support_edge_segment(d);
        // The midpoint is 0 on the edge's own axis, so its reach is the sum of the other two h *
        // |d| terms. With equal half extents, dropping the smallest |d| is best. On the 1, 2, 3
        // box it need not be: for (0.5, 0.3, 0.25) the z edge reaches 1.1 but the x edge 1.35.
        const float reach = ((edge.a + edge.b) * 0.5f).dot(d);
        for (int i = 0; i < 8; ++i) {
            for (int bit = 1; bit < 8; bit <<= 1) {
                // Visit each pair of indices once, from the one whose bit is clear.
                if (i & bit) continue;
                const Vec3 mid = (box_corners[i] + box_corners[i | bit]) * 0.5f;
                EXPECT_LE(mid.dot(d), reach + 1e-5f);
            }
        }
    }
}

TEST(Cuboid, FeatureNormals) {
    // The float values nearest 1/√2 and 1/√3, written out because the normals are compared exactly
    // below.
    const float s2 = 0.70710677f;
    const float s3 = 0.57735026f;
    struct Case {
        FeatureId feature;
        Vec3 normal;
    };
    // Faces 0 to 2 are +x, +y, +z and 3 to 5 their opposites. An edge id holds its axis in the low
    // two bits and a sign mask above them. A vertex id is the sign mask alone, so 5 = 0b101 is
    // negative on x and z.
    const Case cases[] = {
        {FeatureId::face(0), Vec3(1, 0, 0)},   {FeatureId::face(1), Vec3(0, 1, 0)},
        {FeatureId::face(2), Vec3(0, 0, 1)},   {FeatureId::face(3), Vec3(-1, 0, 0)},
        {FeatureId::face(4), Vec3(0, -1, 0)},  {FeatureId::face(5), Vec3(0, 0, -1)},
        // 20 = 0b101_00: along x, negative on x (ignored) and on z.
        {FeatureId::edge(20), Vec3(0, s2, -s2)},
        {FeatureId::edge(1), Vec3(s2, 0, s2)},
        {FeatureId::edge((0b011 << 2) | 2), Vec3(-s2, -s2, 0)},
        {FeatureId::vertex(0), Vec3(s3, s3, s3)},
        {FeatureId::vertex(5), Vec3(-s3, s3, -s3)},
        {FeatureId::vertex(7), Vec3(-s3, -s3, -s3)},
    };
    for (const Case& c : cases) {
        const auto normal = Cuboid::feature_normal(c.feature);
        ASSERT_TRUE(normal.has_value());
        EXPECT_EQ(*normal, c.normal);
        EXPECT_NEAR(normal->norm(), 1.0f, 1e-6f);
        // The point is far from every feature on purpose: the normal depends on the feature alone.
        EXPECT_EQ(BOX_123.feature_normal_at_point(c.feature, Vec3(9, 9, 9)), normal);
    }
    // An unknown feature is an ordinary empty answer, while a face number past 5 is a caller's
    // error and panics.
    EXPECT_FALSE(Cuboid::feature_normal(FeatureId::unknown()).has_value());
    EXPECT_EQ(panic_message([] { (void)Cuboid::feature_normal(FeatureId::face(6)); }), "index out of bounds");
}

// ---- Point queries ------------------------------------------------------------------------------

TEST(Cuboid, ProjectLocalPointAndGetFeature) {
    struct Case {
        Vec3 p;
        Vec3 point;
        bool inside;
        FeatureId feature;
    };
    // Outside, the number of clamped coordinates decides the feature: one gives a face, two an
    // edge along the free axis, three a vertex. For (-2, 0, 2), x and z are clamped, so the axis
    // is 1 and the mask 0b001 for negative x, giving edge 5. Inside, the smallest gap wins: (0.1,
    // 0.2, -0.75) has gaps 0.9, 0.8 and 0.25, hence face 5.
    const Case cases[] = {
        {Vec3(2, 0, 0), Vec3(1, 0, 0), false, FeatureId::face(0)},
        {Vec3(0.3f, -5, 0.2f), Vec3(0.3f, -1, 0.2f), false, FeatureId::face(4)},
        {Vec3(0, 0, 1.5f), Vec3(0, 0, 1), false, FeatureId::face(2)},
        {Vec3(-3, 0.5f, 0), Vec3(-1, 0.5f, 0), false, FeatureId::face(3)},
        {Vec3(2, 2, 0.5f), Vec3(1, 1, 0.5f), false, FeatureId::edge(2)},
        {Vec3(0.5f, -2, -2), Vec3(0.5f, -1, -1), false, FeatureId::edge((0b110 << 2) | 0)},
        {Vec3(-2, 0, 2), Vec3(-1, 0, 1), false, FeatureId::edge((0b001 << 2) | 1)},
        {Vec3(-2, -2, -2), Vec3(-1, -1, -1), false, FeatureId::vertex(7)},
        {Vec3(2, -3, 4), Vec3(1, -1, 1), false, FeatureId::vertex(2)},
        // Inside: the nearest face.
        {Vec3(0.5f, 0, 0), Vec3(1, 0, 0), true, FeatureId::face(0)},
        {Vec3(0.1f, 0.2f, -0.75f), Vec3(0.1f, 0.2f, -1), true, FeatureId::face(5)},
        // On the boundary.
        {Vec3(1, 0.25f, 0), Vec3(1, 0.25f, 0), true, FeatureId::face(0)},
        {Vec3(0.5f, -1, 0.5f), Vec3(0.5f, -1, 0.5f), true, FeatureId::face(4)},
    };
    for (const Case& c : cases) {
        const auto [proj, feature] = UNIT.project_local_point_and_get_feature(c.p);
        EXPECT_EQ(proj.point, c.point) << c.p.x << " " << c.p.y << " " << c.p.z;
        EXPECT_EQ(proj.inside, c.inside);
        EXPECT_EQ(feature, c.feature) << feature;
        // Off the box, the feature's normal points from the projection toward the point.
        if (!c.inside) {
            // This is limited to outside points because from inside, the vector from the
            // projection to the point runs against the outward normal.
            const auto normal = Cuboid::feature_normal(feature);
            ASSERT_TRUE(normal.has_value());
            EXPECT_GT(normal->dot(c.p - proj.point), 0.0f);
        }
    }
}

// Points exactly on a face of a large box used to get no face at all: the fixed machine epsilon
// vanished next to half extents of 4 and more.
TEST(Cuboid, BoundaryFaceToleranceScalesWithTheHalfExtent) {
    // Sizes are mixed within one box, so a tolerance taken from the wrong axis would show. Floats
    // from 65536 upward are about 0.0078 apart, far more than machine epsilon.
    const Vec3 half_extents_cases[] = {Vec3(4, 5, 6), Vec3(2.5f, 100, 3), Vec3(1000, 0.25f, 65536)};
    for (const Vec3& h : half_extents_cases) {
        const Cuboid box(h);
        // Listed in face-id order, so index k is also the expected face. The other two coordinates
        // stay at a half or a quarter of their extents, which keeps the point away from edges.
        const Vec3 on_face[] = {Vec3(h.x, 0.5f * h.y, 0.25f * h.z), Vec3(0.5f * h.x, h.y, 0.25f * h.z),
                                Vec3(0.5f * h.x, 0.25f * h.y, h.z), Vec3(-h.x, 0.5f * h.y, 0.25f * h.z),
                                Vec3(0.5f * h.x, -h.y, 0.25f * h.z), Vec3(0.5f * h.x, 0.25f * h.y, -h.z)};
        for (std::uint32_t k = 0; k < 6; ++k) {
            const auto [proj, feature] = box.project_local_point_and_get_feature(on_face[k]);
            EXPECT_TRUE(proj.inside);
            EXPECT_EQ(proj.point, on_face[k]);
            EXPECT_EQ(feature, FeatureId::face(k)) << "half extents " << h.x << " " << h.y << " " << h.z;
        }
    }
}

TEST(Cuboid, ProjectLocalPointSolidAndHollow) {
    const Vec3 inside(0.25f, -0.5f, 0.125f);
    // A solid box returns an inside point unchanged. The hollow case moves it to the nearest face:
    // the gaps are 0.75, 0.5 and 0.875, so y goes to -1 while inside stays true.
    EXPECT_EQ(UNIT.project_local_point(inside, true), (PointProjection{inside, true}));
    EXPECT_EQ(UNIT.project_local_point(inside, false), (PointProjection{Vec3(0.25f, -1, 0.125f), true}));
    EXPECT_EQ(UNIT.project_local_point(Vec3(0, 3, 0), true), (PointProjection{Vec3(0, 1, 0), false}));

    // The max distance is inclusive.
    EXPECT_TRUE(UNIT.project_local_point_with_max_dist(Vec3(3, 0, 0), true, 2.0f).has_value());
    // The point is exactly 2 away. Beyond the limit the answer is empty, not a projection cut
    // short.
    EXPECT_FALSE(UNIT.project_local_point_with_max_dist(Vec3(3, 0, 0), true, 1.999f).has_value());
}

TEST(Cuboid, DistanceToLocalPoint) {
    struct Case {
        Vec3 p;
        bool solid;
        float distance;
    };
    // Inside, a hollow box gives minus the gap to the nearest face and a solid one gives 0.
    // Outside, the flag makes no difference: (3, 0, 4) is off by 2 in x and 3 in z, hence √13 both
    // times.
    const Case cases[] = {
        {Vec3(0.5f, 0, 0), false, -0.5f},
        {Vec3(0.5f, 0, 0), true, 0.0f},
        {Vec3(0.25f, 0.9f, -0.5f), false, -0.1f},
        {Vec3(3, 0, 4), false, std::sqrt(13.0f)},
        {Vec3(3, 0, 4), true, std::sqrt(13.0f)},
        {Vec3(-1.5f, 0, 0), true, 0.5f},
        {Vec3(1, 0.5f, 0), true, 0.0f},
        {Vec3(1, 0.5f, 0), false, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(UNIT.distance_to_local_point(c.p, c.solid), c.distance, 1e-6f) << c.p.x << " " << c.solid;
    }
}

TEST(Cuboid, ContainsLocalPointIsClosed) {
    EXPECT_TRUE(BOX_123.contains_local_point(Vec3(0, 0, 0)));
    EXPECT_TRUE(BOX_123.contains_local_point(Vec3(1, -2, 3)));
    EXPECT_TRUE(BOX_123.contains_local_point(Vec3(-1, 0.5f, -3)));
    // The very next float above the half extent is already outside, so this test has no tolerance,
    // unlike the boundary face lookup.
    EXPECT_FALSE(BOX_123.contains_local_point(Vec3(std::nextafter(1.0f, 2.0f), 0, 0)));
    EXPECT_FALSE(BOX_123.contains_local_point(Vec3(0, 0, -3.001f)));
    // NaN must count as outside. Since comparisons with NaN are false, a check that merely rejects
    // coordinates beyond the bounds would let it in.
    EXPECT_FALSE(BOX_123.contains_local_point(Vec3(std::numeric_limits<float>::quiet_NaN(), 0, 0)));
}

TEST(Cuboid, PosedPointQueriesAnswerInTheCallersFrame) {
    for (const Pose& pose : POSES) {
        const Vec3 local(2.5f, -0.5f, 1);
        const Vec3 world = pose.transform_point(local);
        const PointProjection proj = BOX_123.project_point(pose, world, true);
        EXPECT_FALSE(proj.inside);
        // The local point is 1.5 beyond the +x face, so just its x is clamped, from 2.5 to 1. A
        // rigid pose keeps that distance in the world.
        expect_vec_near(proj.point, pose.transform_point(Vec3(1, -0.5f, 1)), 1e-4f);
        EXPECT_NEAR(BOX_123.distance_to_point(pose, world, true), 1.5f, 1e-4f);
        EXPECT_FALSE(BOX_123.contains_point(pose, world));
        EXPECT_TRUE(BOX_123.contains_point(pose, pose.transform_point(Vec3(0.5f, 1, -2))));
        const auto [featured, feature] = BOX_123.project_point_and_get_feature(pose, world);
        // Feature ids stay in the box's own numbering, whatever way the pose turns the face.
        EXPECT_EQ(feature, FeatureId::face(0));
        expect_vec_near(featured.point, proj.point, 1e-4f);
        // The limits 1 and 2 lie well to either side of the true 1.5, so rounding in the pose
        // can't flip the outcome.
        EXPECT_FALSE(BOX_123.project_point_with_max_dist(pose, world, true, 1.0f).has_value());
        EXPECT_TRUE(BOX_123.project_point_with_max_dist(pose, world, true, 2.0f).has_value());
    }
}

// ---- Ray casts ----------------------------------------------------------------------------------

TEST(Cuboid, RayCastHitsAndMisses) {
    struct Case {
        Ray ray;
        float max_time;
        std::optional<float> time;
    };
    // Times count in lengths of the direction vector, which needn't be a unit: from y = 10 to the
    // face at 2 with speed 2 takes 8 / 2 = 4. The diagonal ray misses because at x = -1 it has
    // already climbed to y = 4, above the half extent of 2.
    const Case cases[] = {
        {Ray(Vec3(-5, 0, 0), Vec3(1, 0, 0)), 10, 4.0f},
        {Ray(Vec3(0, 10, 1), Vec3(0, -2, 0)), 10, 4.0f},
        {Ray(Vec3(0.5f, 0.5f, -9), Vec3(0, 0, 3)), 10, 2.0f},
        {Ray(Vec3(-5, 0, 0), Vec3(1, 0, 0)), 3.5f, std::nullopt},
        {Ray(Vec3(-5, 0, 0), Vec3(-1, 0, 0)), 10, std::nullopt},
        {Ray(Vec3(-5, 2.5f, 0), Vec3(1, 0, 0)), 10, std::nullopt},
        {Ray(Vec3(-5, 0, 0), Vec3(1, 1, 0)), 10, std::nullopt},
    };
    for (const Case& c : cases) {
        // The origins are outside the box, so the solid flag must not change the result.
        for (const bool solid : {true, false}) {
            EXPECT_EQ(BOX_123.cast_local_ray(c.ray, c.max_time, solid), c.time);
            const auto hit = BOX_123.cast_local_ray_and_get_normal(c.ray, c.max_time, solid);
            // Stop on a mismatch here, because the expected time is dereferenced below.
            ASSERT_EQ(hit.has_value(), c.time.has_value());
            if (hit) {
                EXPECT_FLOAT_EQ(hit->time_of_impact, *c.time);
            }
        }
        EXPECT_EQ(BOX_123.intersects_local_ray(c.ray, c.max_time), c.time.has_value());
    }
}

// The ray cast used to name the face opposite to its normal: a ray entering through the −x face
// was reported as having hit face 0 (+x).
TEST(Cuboid, RayCastNamesTheFaceItsNormalPointsOutOf) {
    struct Case {
        Vec3 origin, dir;
        float time;
        Vec3 normal;
        FeatureId face;
    };
    // Origins are off centre by 0.5 so that hits stay clear of edges. The slanted last ray reaches
    // z = 3 after time 1 at x = 0.75, and its normal is still the face's, not the reversed ray.
    const Case cases[] = {
        {Vec3(-5, 0.5f, 0.5f), Vec3(1, 0, 0), 4, Vec3(-1, 0, 0), FeatureId::face(3)},
        {Vec3(5, 0.5f, 0.5f), Vec3(-1, 0, 0), 4, Vec3(1, 0, 0), FeatureId::face(0)},
        {Vec3(0.5f, -6, 0.5f), Vec3(0, 2, 0), 2, Vec3(0, -1, 0), FeatureId::face(4)},
        {Vec3(0.5f, 6, 0.5f), Vec3(0, -1, 0), 4, Vec3(0, 1, 0), FeatureId::face(1)},
        {Vec3(0.5f, 0.5f, -4), Vec3(0, 0, 1), 1, Vec3(0, 0, -1), FeatureId::face(5)},
        {Vec3(0.5f, 0.5f, 4), Vec3(0.25f, 0, -1), 1, Vec3(0, 0, 1), FeatureId::face(2)},
    };
    for (const Case& c : cases) {
        const auto hit = BOX_123.cast_local_ray_and_get_normal(Ray(c.origin, c.dir), 10, true);
        ASSERT_TRUE(hit.has_value());
        EXPECT_FLOAT_EQ(hit->time_of_impact, c.time);
        EXPECT_EQ(hit->normal, c.normal);
        EXPECT_EQ(hit->feature, c.face) << hit->feature;
        EXPECT_EQ(Cuboid::feature_normal(hit->feature), hit->normal);
        // The hit point lies on the face that was named.
        const Vec3 point = Ray(c.origin, c.dir).point_at(hit->time_of_impact);
        // Point projection must agree with the ray cast on the face, which ties the two numberings
        // together.
        const auto [proj, feature] = BOX_123.project_local_point_and_get_feature(point);
        EXPECT_EQ(feature, c.face);
    }
}

TEST(Cuboid, RayCastFromInside) {
    const Ray ray(Vec3(0.5f, 0, 0), Vec3(1, 0, 0));
    const auto solid = BOX_123.cast_local_ray_and_get_normal(ray, 10, true);
    ASSERT_TRUE(solid.has_value());
    EXPECT_EQ(solid->time_of_impact, 0.0f);
    // Starting inside a solid box is a hit at time 0 with no surface crossed, so the normal is
    // zero and callers can't treat it as a unit vector.
    EXPECT_EQ(solid->normal, Vec3::zeros());
    EXPECT_EQ(BOX_123.cast_local_ray(ray, 10, true), 0.0f);

    // A hollow box is hit where the ray leaves it; the normal opposes the ray and the feature agrees with it.
    const auto hollow = BOX_123.cast_local_ray_and_get_normal(ray, 10, false);
    ASSERT_TRUE(hollow.has_value());
    EXPECT_FLOAT_EQ(hollow->time_of_impact, 0.5f);
    EXPECT_EQ(hollow->normal, Vec3(-1, 0, 0));
    // The ray leaves at x = 1, yet the feature is the one whose normal is -x. It follows the
    // reported normal, not the wall at the exit point.
    EXPECT_EQ(Cuboid::feature_normal(hollow->feature), hollow->normal);
    EXPECT_EQ(BOX_123.cast_local_ray(ray, 10, false), 0.5f);
    // The exit at 0.5 lies past the limit of 0.25, and being inside a hollow box is no hit in
    // itself.
    EXPECT_FALSE(BOX_123.cast_local_ray(ray, 0.25f, false).has_value());
    EXPECT_FALSE(BOX_123.cast_local_ray_and_get_normal(ray, 0.25f, false).has_value());
}

TEST(Cuboid, PosedRayCastReturnsTheNormalInTheCallersFrame) {
    for (const Pose& pose : POSES) {
        // A ray aimed at the +y face from outside, built in the box's frame and moved to the world.
        const Ray local(Vec3(0.5f, 7, -1), Vec3(0, -1, 0));
        // A rigid move keeps the direction's length, so the local time, 7 - 2 = 5 at unit speed,
        // holds in the world too.
        const Ray world = local.transform_by(pose);
        const auto time = BOX_123.cast_ray(pose, world, 10, true);
        ASSERT_TRUE(time.has_value());
        EXPECT_NEAR(*time, 5.0f, 1e-4f);
        const auto hit = BOX_123.cast_ray_and_get_normal(pose, world, 10, true);
        ASSERT_TRUE(hit.has_value());
        EXPECT_NEAR(hit->time_of_impact, 5.0f, 1e-4f);
        // A normal is a direction, so the pose rotates it but must not translate it.
        expect_vec_near(hit->normal, pose.transform_vector(Vec3(0, 1, 0)));
        EXPECT_EQ(hit->feature, FeatureId::face(1));
        EXPECT_TRUE(BOX_123.intersects_ray(pose, world, 10));
        EXPECT_FALSE(BOX_123.intersects_ray(pose, world, 4.5f));
    }
}

// ---- Mass properties ----------------------------------------------------------------------------

TEST(Cuboid, MassAndInertiaOfASolidBox) {
    struct Case {
        Vec3 half_extents;
        float density;
    };
    const Case cases[] = {
        {Vec3(0.5f, 0.5f, 0.5f), 1},
        {Vec3(1, 2, 3), 1},
        {Vec3(0.5f, 0.25f, 2), 7.5f},
        {Vec3(4, 0.1f, 1), 1000},
    };
    for (const Case& c : cases) {
        // With full extents a, b, c: m = ρ·abc and I_x = m(b² + c²)/12, and so on.
        const float a = 2 * c.half_extents.x, b = 2 * c.half_extents.y, d = 2 * c.half_extents.z;
        const float mass = c.density * a * b * d;
        // For half extents 1, 2, 3 at density 1 the mass is 2 * 4 * 6 = 48, and the inertias are
        // 48 * 52 / 12 = 208, 48 * 40 / 12 = 160 and 48 * 20 / 12 = 80.
        const Vec3 inertia(mass * (b * b + d * d) / 12, mass * (a * a + d * d) / 12, mass * (a * a + b * b) / 12);
        const MassProperties props = Cuboid(c.half_extents).mass_properties(c.density);
        // The tolerance is relative, since the masses in the table differ by several orders of
        // magnitude.
        EXPECT_NEAR(props.mass(), mass, 1e-5f * mass);
        EXPECT_NEAR(props.inverse_mass, 1 / mass, 1e-5f / mass);
        const Vec3 principal = props.principal_inertia();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(principal[k], inertia[k], 1e-5f * inertia[k]) << k;
        EXPECT_EQ(props.local_center, Vec3::zeros());
        // The box's axes are already its principal axes, so no rotation is needed, even for the
        // cube, where any frame would do.
        EXPECT_EQ(props.principal_frame, Quat::identity());
    }
    const MassProperties unit = Cuboid(Vec3(0.5f, 0.5f, 0.5f)).mass_properties(1);
    EXPECT_FLOAT_EQ(unit.inverse_mass, 1.0f);
    expect_vec_near(unit.principal_inertia(), Vec3::repeat(1.0f / 6.0f), 1e-7f);
}

TEST(Cuboid, MassOfZeroDensityIsAbsent) {
    const MassProperties props = BOX_123.mass_properties(0);
    // A massless body is stored with an inverse of 0, not the infinity that dividing by 0 would
    // give.
    EXPECT_EQ(props.inverse_mass, 0.0f);
    EXPECT_EQ(props.inverse_principal_inertia, Vec3::zeros());
    // A flat box has mass 0 too, and so no inertia.
    EXPECT_EQ(Cuboid(Vec3(1, 0, 1)).mass_properties(1).inverse_mass, 0.0f);
}

// ---- Bounds and the shape interface -------------------------------------------------------------

TEST(Cuboid, BoundsUnderAPose) {
    EXPECT_EQ(BOX_123.compute_local_aabb(), Aabb(Vec3(-1, -2, -3), Vec3(1, 2, 3)));
    const Pose quarter(Quat::from_axis_angle(Vec3::z_axis(), PI / 2), Vec3(10, 0, 0));
    const Aabb moved = BOX_123.compute_aabb(quarter);
    // A quarter turn about z swaps the x and y extents, so x spans 10 ± 2 and y spans ±1.
    expect_vec_near(moved.mins, Vec3(8, -1, -3));
    expect_vec_near(moved.maxs, Vec3(12, 1, 3));

    for (const Pose& pose : POSES) {
        const Aabb box = BOX_123.compute_aabb(pose);
        expect_vec_near(box.center(), pose.translation);
        for (const Vec3& corner : corners(BOX_123.half_extents)) {
            // The small margin absorbs rounding, as a corner may define the very bound it is
            // tested against.
            EXPECT_TRUE(box.loosened(1e-5f).contains_local_point(pose.transform_point(corner)));
        }
        const BoundingSphere sphere = BOX_123.compute_bounding_sphere(pose);
        EXPECT_EQ(sphere.center, pose.translation);
        // The radius is the half diagonal, √(1 + 4 + 9), and no rotation changes it.
        EXPECT_FLOAT_EQ(sphere.radius, std::sqrt(14.0f));
    }
    const Aabb swept = BOX_123.compute_swept_aabb(Pose::identity(), quarter);
    // The swept box is the union of the boxes at the two end poses: here x runs from -1 to 12 and
    // y from -2 to 2.
    EXPECT_EQ(swept, BOX_123.compute_local_aabb().merged(moved));
    EXPECT_EQ(BOX_123.compute_local_bounding_sphere(), (BoundingSphere{Vec3::zeros(), std::sqrt(14.0f)}));
}

TEST(Cuboid, ThroughTheShapeInterface) {
    const Cuboid box(Vec3(0.5f, 0.25f, 1));
    const Shape& shape = box;
    EXPECT_EQ(shape.shape_type(), ShapeType::Cuboid);
    // The downcast must return the very same object, not a copy. The clone further down must do
    // the opposite.
    EXPECT_EQ(shape.as_cuboid(), &box);
    EXPECT_EQ(shape.as_typed_shape().type, ShapeType::Cuboid);
    EXPECT_EQ(shape.as_typed_shape().cuboid, &box);
    // The thickness is the smallest half extent, here y, and not the full width of 0.5.
    EXPECT_FLOAT_EQ(shape.ccd_thickness(), 0.25f);
    EXPECT_EQ(shape.ccd_angular_thickness(), 1.5707964f);
    EXPECT_TRUE(shape.is_convex());

    const SupportMap* support = shape.as_support_map();
    ASSERT_NE(support, nullptr);
    EXPECT_EQ(support->local_support_point(Vec3(-1, 1, -1)), Vec3(-0.5f, 0.25f, -1));

    const auto features = shape.as_polygonal_feature_map();
    ASSERT_TRUE(features.has_value());
    // A plain box has sharp borders, so nothing is added around its polygonal features.
    EXPECT_EQ(features->border_radius, 0.0f);
    EXPECT_FALSE(features->map->is_convex_polyhedron());
    EXPECT_EQ(features->map->local_support_feature(Vec3(0, -1, 0)).face_id, box.support_face(Vec3(0, -1, 0)).face_id);

    const auto copy = shape.clone_box();
    ASSERT_NE(copy->as_cuboid(), nullptr);
    // A different address with equal extents shows that the clone is an object of its own.
    EXPECT_NE(copy->as_cuboid(), &box);
    EXPECT_EQ(copy->as_cuboid()->half_extents, box.half_extents);
    EXPECT_EQ(shape.clone_dyn()->as_cuboid()->half_extents, box.half_extents);
    // Scaling multiplies component by component and keeps signs.
    const auto scaled = shape.scale_dyn(Vec3(2, -4, 0.5f));
    ASSERT_NE(scaled, nullptr);
    // The y extent becomes 0.25 * -4 = -1. Negative extents are kept as they are, which the
    // support points cope with because they use magnitudes.
    EXPECT_EQ(scaled->as_cuboid()->half_extents, Vec3(1, -1, 0.5f));
}

}  // namespace
}  // namespace fendry3d
