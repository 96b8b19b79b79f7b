#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/level_like_shape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace fendry3d {
namespace {

using test_support::expect_vec_near;

// Stand-ins for the engine's records: the geometry layer must create them with their defaults
// and carry the per-contact one across steps.
struct TestContactData {
    float impulse = 0.0f;
    int tag = 0;
};
struct TestManifoldData {
    int marker = 0;
};
using Manifold = ContactManifold<TestManifoldData, TestContactData>;
using Contact = Manifold::Contact;

// The invariants every full computation keeps: each distance is the points' gap along the normal,
// the second normal is the first one reversed in box 2's frame, and each point lies on its box.
void expect_consistent(const Manifold& m, const Pose& pos12, const Cuboid& box1, const Cuboid& box2) {
    EXPECT_NEAR(m.local_normal1.norm(), 1.0f, 1e-5f);
    expect_vec_near(pos12.transform_vector(m.local_normal2), -m.local_normal1, 1e-5f);
    for (const Contact& c : m.points) {
        EXPECT_NEAR(c.dist, (pos12.transform_point(c.point2) - c.point1).dot(m.local_normal1), 1e-4f);
        EXPECT_NEAR(box1.distance_to_local_point(c.point1, false), 0.0f, 1e-4f);
        EXPECT_NEAR(box2.distance_to_local_point(c.point2, false), 0.0f, 1e-4f);
    }
}

std::size_t count_within(const Manifold& m, float prediction) {
    std::size_t n = 0;
    for (const Contact& c : m.points) n += c.dist <= prediction ? 1 : 0;
    return n;
}

// Gives every contact a distinct tag and impulse, as the solver would leave them.
void stamp(Manifold& m) {
    for (std::size_t k = 0; k < m.points.size(); ++k) {
        m.points[k].data.tag = int(k) + 1;
        m.points[k].data.impulse = 0.5f * float(k + 1);
    }
}

struct FaceFaceCase {
    const char* name;
    Vec3 h1, h2;
    Pose pos12;
    std::size_t count;
    Vec3 normal1;
    Vec3 normal2;
    float dist;
};

TEST(CuboidManifold, FaceFaceTable) {
    const Quat turn30 = Quat::from_axis_angle(Vec3::z_axis(), PI / 6.0f);
    const FaceFaceCase cases[] = {
        // Equal faces: each corner twice, once from each box.
        {"equal_stacked", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose::from_translation({0, 0, 0.9f}), 8,
         {0, 0, 1}, {0, 0, -1}, -0.1f},
        {"equal_below", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose::from_translation({0, 0, -0.9f}), 8,
         {0, 0, -1}, {0, 0, 1}, -0.1f},
        // A small box on a large one: its four corners.
        {"small_on_large", Vec3::repeat(0.5f), Vec3::repeat(0.3f), Pose::from_translation({0.1f, 0, 0.79f}), 4,
         {0, 0, 1}, {0, 0, -1}, -0.01f},
        {"small_turned_on_large", Vec3(1.0f, 1.0f, 0.5f), Vec3::repeat(0.3f), Pose(turn30, Vec3(0.2f, 0.1f, 0.79f)),
         4, {0, 0, 1}, {0, 0, -1}, -0.01f},
        // Box 2's own face decides when box 2 lies on its side: its local +x points down.
        {"large_on_small_side", Vec3::repeat(0.3f), Vec3(0.5f, 1.0f, 1.0f),
         Pose(Quat::from_axis_angle(Vec3::y_axis(), PI / 2.0f), Vec3(0, 0, 0.79f)), 4, {0, 0, 1}, {1, 0, 0}, -0.01f},
    };
    for (const FaceFaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Cuboid box1(c.h1), box2(c.h2);
        Manifold m;
        contact_manifold_cuboid_cuboid(c.pos12, box1, box2, 0.02f, m);
        EXPECT_EQ(m.points.size(), c.count);
        expect_vec_near(m.local_normal1, c.normal1, 1e-6f);
        expect_vec_near(m.local_normal2, c.normal2, 1e-6f);
        for (const Contact& p : m.points) {
            EXPECT_NEAR(p.dist, c.dist, 1e-5f);
            EXPECT_EQ(p.data.tag, 0);
        }
        expect_consistent(m, c.pos12, box1, box2);
        EXPECT_EQ(m.data.marker, 0);
        EXPECT_EQ(m.subshape1, 0u);
        EXPECT_EQ(m.subshape2, 0u);
        EXPECT_FALSE(m.subshape_pose1.has_value());
    }
}

TEST(CuboidManifold, EdgeEdgeGivesOneContactAtTheCrossing) {
    // Box A turned 45° about x shows an edge along x at its top; box B turned 45° about y shows an
    // edge along y at its bottom, 0.01 into A's. They touch where the edges cross, on the z axis.
    const float reach = 0.5f * std::sqrt(2.0f);
    const Pose pose_a = Pose::from_rotation(Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f));
    const Pose pose_b(Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f), Vec3(0, 0, 2.0f * reach - 0.01f));
    const Pose pos12 = pose_a.inv_mul(pose_b);
    const Cuboid box(Vec3::repeat(0.5f));
    const float prediction = 0.005f;

    Manifold m;
    contact_manifold_cuboid_cuboid(pos12, box, box, prediction, m);
    expect_vec_near(pose_a.transform_vector(m.local_normal1), Vec3::z_axis(), 1e-5f);
    expect_consistent(m, pos12, box, box);
    // The other clipped contacts lie on the far sides of the tilted faces.
    ASSERT_EQ(count_within(m, prediction), 1u);
    for (const Contact& c : m.points) {
        if (c.dist > prediction) {
            EXPECT_GT(c.dist, 0.1f);
            continue;
        }
        EXPECT_NEAR(c.dist, -0.01f, 1e-5f);
        EXPECT_TRUE(c.feature1.is_edge());
        EXPECT_TRUE(c.feature2.is_edge());
        expect_vec_near(pose_a.transform_point(c.point1), Vec3(0, 0, reach), 1e-5f);
        expect_vec_near(pose_b.transform_point(c.point2), Vec3(0, 0, reach - 0.01f), 1e-5f);
    }
}

TEST(CuboidManifold, VertexFaceGivesOneContactAtTheVertex) {
    // A small box balanced on a corner, 0.01 into the top of a large one.
    const Cuboid large(Vec3(1.0f, 1.0f, 0.5f));
    const Cuboid small(Vec3::repeat(0.2f));
    const Vec3 corner = Vec3::repeat(-0.2f);
    const Quat tilt = Quat::rotation_between(corner.normalize(), -Vec3::z_axis());
    const float reach = 0.2f * std::sqrt(3.0f);
    const Pose pos12(tilt, Vec3(0.1f, -0.05f, 0.5f + reach - 0.01f));
    const float prediction = 0.005f;

    Manifold m;
    contact_manifold_cuboid_cuboid(pos12, large, small, prediction, m);
    expect_vec_near(m.local_normal1, Vec3::z_axis(), 1e-5f);
    expect_consistent(m, pos12, large, small);
    ASSERT_EQ(count_within(m, prediction), 1u);
    for (const Contact& c : m.points) {
        if (c.dist > prediction) continue;
        EXPECT_NEAR(c.dist, -0.01f, 1e-5f);
        EXPECT_EQ(c.feature1, large.support_feature(Vec3::z_axis()).face_id);
        EXPECT_TRUE(c.feature2.is_vertex());
        expect_vec_near(c.point2, corner, 1e-6f);
        expect_vec_near(c.point1, Vec3(0.1f, -0.05f, 0.5f), 1e-5f);
    }
}

TEST(CuboidManifold, SeparatedWithinAndBeyondPrediction) {
    const Cuboid box(Vec3::repeat(0.5f));
    // Touching first, so the manifold holds points and normals.
    Manifold m;
    contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, 0.99f}), box, box, 0.01f, m);
    ASSERT_EQ(m.points.size(), 8u);

    // 0.02 apart: beyond a prediction of 0.01 the points go and the normals stay.
    const Pose apart = Pose::from_translation({0, 0, 1.02f});
    contact_manifold_cuboid_cuboid(apart, box, box, 0.01f, m);
    EXPECT_TRUE(m.points.empty());
    EXPECT_EQ(m.local_normal1, Vec3::z_axis());
    EXPECT_EQ(m.local_normal2, -Vec3::z_axis());

    // Within a prediction of 0.03 the whole set comes back, all at positive distance.
    contact_manifold_cuboid_cuboid(apart, box, box, 0.03f, m);
    ASSERT_EQ(m.points.size(), 8u);
    for (const Contact& c : m.points) {
        EXPECT_NEAR(c.dist, 0.02f, 1e-6f);
        EXPECT_EQ(c.data.tag, 0);
    }
    expect_consistent(m, apart, box, box);
}

TEST(CuboidManifold, SeparatedAlongAnEdgeAxisEmptiesThePoints) {
    // The crossed-edges pair of the edge–edge test lifted 0.05 apart: only the edge axis shows it.
    const float reach = 0.5f * std::sqrt(2.0f);
    const Pose pose_a = Pose::from_rotation(Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f));
    const Pose pose_b(Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f), Vec3(0, 0, 2.0f * reach + 0.05f));
    const Cuboid box(Vec3::repeat(0.5f));
    Manifold m;
    Contact stale;
    stale.dist = -1.0f;
    m.points.push_back(stale);
    contact_manifold_cuboid_cuboid(pose_a.inv_mul(pose_b), box, box, 0.01f, m);
    EXPECT_TRUE(m.points.empty());
}

TEST(CuboidManifold, ShapesThatAreNotBothCuboidsLeaveTheManifoldUntouched) {
    // A stand-in for the library's other shape kind.
    using NotACuboid = test_support::LevelLike;
    const NotACuboid other;
    const Cuboid box(Vec3::repeat(0.5f));
    const Pose touching = Pose::from_translation({0, 0, 0.9f});

    Manifold empty;
    contact_manifold_cuboid_cuboid_shapes(touching, box, other, 0.1f, empty);
    EXPECT_TRUE(empty.points.empty());
    EXPECT_EQ(empty.local_normal1, Vec3::zeros());

    Manifold kept;
    Contact c;
    c.dist = 0.25f;
    c.data.tag = 3;
    kept.points.push_back(c);
    kept.local_normal1 = Vec3::x_axis();
    contact_manifold_cuboid_cuboid_shapes(touching, other, box, 0.1f, kept);
    ASSERT_EQ(kept.points.size(), 1u);
    EXPECT_EQ(kept.points[0].dist, 0.25f);
    EXPECT_EQ(kept.points[0].data.tag, 3);
    EXPECT_EQ(kept.local_normal1, Vec3::x_axis());

    // Two cuboids through the same interface are served.
    Manifold served;
    contact_manifold_cuboid_cuboid_shapes(touching, box, box, 0.1f, served);
    EXPECT_EQ(served.points.size(), 8u);
}

TEST(CuboidManifold, UnchangedPoseKeepsEverything) {
    const Cuboid box1(Vec3::repeat(0.5f)), box2(Vec3(0.4f, 0.3f, 0.5f));
    const Pose pos12(Quat::from_axis_angle(Vec3::z_axis(), 0.4f), Vec3(0.05f, 0.02f, 0.99f));
    Manifold m;
    contact_manifold_cuboid_cuboid(pos12, box1, box2, 0.01f, m);
    ASSERT_FALSE(m.points.empty());
    stamp(m);
    const Manifold before = m;

    for (int step = 0; step < 3; ++step) contact_manifold_cuboid_cuboid(pos12, box1, box2, 0.01f, m);
    ASSERT_EQ(m.points.size(), before.points.size());
    for (std::size_t k = 0; k < m.points.size(); ++k) {
        expect_vec_near(m.points[k].point1, before.points[k].point1, 1e-6f);
        EXPECT_EQ(m.points[k].point2, before.points[k].point2);
        EXPECT_NEAR(m.points[k].dist, before.points[k].dist, 1e-6f);
        EXPECT_EQ(m.points[k].feature1, before.points[k].feature1);
        EXPECT_EQ(m.points[k].feature2, before.points[k].feature2);
        EXPECT_EQ(m.points[k].data.tag, before.points[k].data.tag);
        EXPECT_EQ(m.points[k].data.impulse, before.points[k].data.impulse);
    }
    EXPECT_EQ(m.local_normal1, before.local_normal1);
    EXPECT_EQ(m.local_normal2, before.local_normal2);
}

// Whether the last call re-projected the old contacts or clipped afresh, told apart by the contact
// on box 1's +x+y corner: the clipping puts its first point exactly on the corner, the
// re-projection carries it along with box 2.
struct PathCase {
    const char* name;
    float start_z;
    float end_z;
    float dx;
    bool fast;
};

TEST(CuboidManifold, FastPathRulesTable) {
    const PathCase cases[] = {
        {"small_slide", 0.99f, 0.99f, 0.0005f, true},
        {"slide_beyond_drift", 0.99f, 0.99f, 0.002f, false},
        // The distance goes from −0.01 to +0.01.
        {"sign_change", 0.99f, 1.01f, 0.0005f, false},
        // From exactly 0 to −0.01: a product of 0 passes.
        {"from_touching", 1.0f, 0.99f, 0.0005f, true},
    };
    const Cuboid box(Vec3::repeat(0.5f));
    const PolygonalFeature top = box.support_feature(Vec3::z_axis());
    const Vec3 corner = top.vertices[0];  // (+0.5, +0.5, +0.5)
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        Manifold m;
        contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, c.start_z}), box, box, 0.05f, m);
        ASSERT_EQ(m.points.size(), 8u);
        stamp(m);
        const Pose moved = Pose::from_translation({c.dx, 0, c.end_z});
        contact_manifold_cuboid_cuboid(moved, box, box, 0.05f, m);

        const Contact* on_corner = nullptr;
        for (const Contact& p : m.points) {
            if (p.feature1 == top.vertex_ids[0]) on_corner = &p;
        }
        ASSERT_NE(on_corner, nullptr);
        EXPECT_NEAR(on_corner->dist, c.end_z - 1.0f, 1e-6f);
        if (c.fast) {
            EXPECT_EQ(m.points.size(), 8u);
            expect_vec_near(on_corner->point1, corner + Vec3(c.dx, 0, 0), 1e-6f);
        } else {
            EXPECT_EQ(on_corner->point1, corner);
            expect_consistent(m, moved, box, box);
        }
        // Either way the corner contact keeps its engine data.
        EXPECT_EQ(on_corner->data.tag, 1);
    }
}

TEST(CuboidManifold, StoredNormalsMoreThanOneDegreeApartAreRecomputed) {
    const Cuboid box(Vec3::repeat(0.5f));
    const Pose pos12 = Pose::from_translation({0, 0, 0.99f});
    for (const float degrees : {0.5f, 2.0f}) {
        SCOPED_TRACE(degrees);
        Manifold m;
        contact_manifold_cuboid_cuboid(pos12, box, box, 0.01f, m);
        const Vec3 bent = Quat::from_axis_angle(Vec3::x_axis(), degrees * PI / 180.0f).rotate(m.local_normal2);
        m.local_normal2 = bent;
        contact_manifold_cuboid_cuboid(pos12, box, box, 0.01f, m);
        if (degrees < 1.0f) {
            EXPECT_EQ(m.local_normal2, bent);  // re-projected, normals not rewritten
        } else {
            EXPECT_EQ(m.local_normal2, -Vec3::z_axis());
        }
    }
}

TEST(CuboidManifold, WarmStartFollowsFeaturePairs) {
    const Cuboid box(Vec3::repeat(0.5f));
    Manifold m;
    contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, 0.99f}), box, box, 0.01f, m);
    ASSERT_EQ(m.points.size(), 8u);
    stamp(m);
    const Manifold before = m;
    const auto tag_of = [&](const Contact& c) {
        int tag = 0;
        for (const Contact& old : before.points) {
            if (old.feature1 == c.feature1 && old.feature2 == c.feature2) tag = old.data.tag;
        }
        return tag;
    };

    // Moved sideways by 0.002: a full computation; the corners that remain inside the other face
    // are the same feature pairs, and each copy of a doubled corner inherits its own data.
    const Pose slid = Pose::from_translation({0.002f, 0, 0.99f});
    contact_manifold_cuboid_cuboid(slid, box, box, 0.01f, m);
    ASSERT_EQ(m.points.size(), 4u);
    for (const Contact& c : m.points) {
        EXPECT_NE(tag_of(c), 0);
        EXPECT_EQ(c.data.tag, tag_of(c));
        EXPECT_EQ(c.data.impulse, before.points[std::size_t(tag_of(c) - 1)].data.impulse);
    }

    // Turned 45°: only edge crossings, none of which existed before, so all start from scratch.
    contact_manifold_cuboid_cuboid(Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0, 0, 0.99f)), box,
                                   box, 0.01f, m);
    ASSERT_EQ(m.points.size(), 8u);
    for (const Contact& c : m.points) {
        EXPECT_EQ(c.data.tag, 0);
        EXPECT_EQ(c.data.impulse, 0.0f);
    }
}

TEST(CuboidManifold, PersistsFeatureIdsAndImpulsesAcrossManySteps) {
    // A box settling onto another in small steps, as a resting contact does from step to step,
    // with the solver's impulses written back after each.
    const Cuboid box1(Vec3(1.0f, 1.0f, 0.5f)), box2(Vec3::repeat(0.25f));
    Manifold m;
    contact_manifold_cuboid_cuboid(Pose::from_translation({0.1f, 0.1f, 0.749f}), box1, box2, 0.01f, m);
    ASSERT_EQ(m.points.size(), 4u);
    const std::vector<Contact> first = m.points;
    for (int step = 1; step <= 50; ++step) {
        for (Contact& c : m.points) c.data.impulse += 1.0f;
        // Slowly creeping and sinking, crossing the drift threshold several times.
        const Pose pos12 = Pose::from_translation({0.1f + 0.0003f * float(step), 0.1f, 0.749f - 0.00002f * float(step)});
        contact_manifold_cuboid_cuboid(pos12, box1, box2, 0.01f, m);
        ASSERT_EQ(m.points.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(m.points[k].feature1, first[k].feature1);
            EXPECT_EQ(m.points[k].feature2, first[k].feature2);
            EXPECT_EQ(m.points[k].data.impulse, float(step));
            // Box 2's corners are the contacts; their points on box 2 stay put.
            expect_vec_near(m.points[k].point2, first[k].point2, 1e-6f);
        }
    }
}

TEST(CuboidManifold, SeparatingAndTouchingAgainStartsWithoutWarmStart) {
    const Cuboid box(Vec3::repeat(0.5f));
    Manifold m;
    contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, 0.99f}), box, box, 0.01f, m);
    stamp(m);
    contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, 1.5f}), box, box, 0.01f, m);
    EXPECT_TRUE(m.points.empty());
    contact_manifold_cuboid_cuboid(Pose::from_translation({0, 0, 0.99f}), box, box, 0.01f, m);
    ASSERT_EQ(m.points.size(), 8u);
    for (const Contact& c : m.points) EXPECT_EQ(c.data.tag, 0);
}

// Regression: the re-projection measured each contact's drift against where the previous step had
// left it, so a box sliding by less than 0.001 per step was never re-clipped. Its corners kept
// being supported after they had slid past the edge of the box below, and it never tipped.
TEST(CuboidManifold, SlowSlideDoesNotKeepPhantomSupportPastAnEdge) {
    const Cuboid table(Vec3::repeat(0.5f));
    const Cuboid slider(Vec3(0.5f, 0.3f, 0.5f));
    // The slider's leading corners start 0.0005 inside the table's +x edge and move 0.0004 per
    // step (0.024 m/s at 60 steps per second).
    const float start_x = -0.0005f;
    const float per_step = 0.0004f;
    Manifold m;
    for (int step = 0; step <= 20; ++step) {
        SCOPED_TRACE(step);
        const Pose pos12 = Pose::from_translation({start_x + per_step * float(step), 0, 0.99f});
        contact_manifold_cuboid_cuboid(pos12, table, slider, 0.01f, m);
        ASSERT_FALSE(m.points.empty());
        for (const Contact& c : m.points) {
            // No support beyond the table's edge, up to the drift the re-projection allows.
            EXPECT_LE(c.point1.x, 0.5f + 0.001f);
        }
    }
    // At the end the leading side rests on the edge itself: its foremost contacts are the crossings
    // of the slider's sides with the table's edge, not the slider's corners.
    float leading = -1.0f;
    for (const Contact& c : m.points) leading = std::fmax(leading, c.point1.x);
    for (const Contact& c : m.points) {
        if (c.point1.x < leading - 1e-5f) continue;
        EXPECT_TRUE(c.feature1.is_edge());
        EXPECT_TRUE(c.feature2.is_edge());
    }
}

// Regression: small twisted boxes found no edge crossings and sank into each other.
TEST(CuboidManifold, ShortEdgesStillReportTheirCrossing) {
    const float h = 0.005f;
    const Cuboid box(Vec3::repeat(h));
    const Pose pos12(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0, 0, 2.0f * h - 0.0002f));
    Manifold m;
    contact_manifold_cuboid_cuboid(pos12, box, box, 0.001f, m);
    ASSERT_EQ(m.points.size(), 8u);
    expect_vec_near(m.local_normal1, Vec3::z_axis(), 1e-6f);
    for (const Contact& c : m.points) {
        EXPECT_NEAR(c.dist, -0.0002f, 1e-7f);
        EXPECT_TRUE(c.feature1.is_edge());
        EXPECT_TRUE(c.feature2.is_edge());
    }
}

TEST(CuboidManifold, RandomOverlapsKeepTheInvariants) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.05f, 0.8f);
    int with_contacts = 0;
    for (int iter = 0; iter < 400; ++iter) {
        SCOPED_TRACE(iter);
        const Cuboid box1(Vec3(size(rng), size(rng), size(rng)));
        const Cuboid box2(Vec3(size(rng), size(rng), size(rng)));
        const Quat q = Quat(unit(rng), unit(rng), unit(rng), unit(rng)).normalize();
        const Pose pos12(q, Vec3(unit(rng), unit(rng), unit(rng)) * 1.2f);
        Manifold m;
        contact_manifold_cuboid_cuboid(pos12, box1, box2, 0.0f, m);
        if (m.points.empty()) continue;
        ++with_contacts;
        expect_consistent(m, pos12, box1, box2);
        ASSERT_LE(m.points.size(), FeatureContacts::CAPACITY);
    }
    EXPECT_GT(with_contacts, 100);
}

// A manifold remembers which axis kept its boxes apart and tries it first next time. Whatever it
// remembers, right, stale or wrong, the result must be the one a fresh manifold gets.
TEST(CuboidManifold, RememberedSeparatingAxisNeverChangesTheResult) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> size(0.05f, 0.8f);
    const float prediction = 0.02f;
    int apart = 0;
    int touching = 0;
    for (int iter = 0; iter < 300; ++iter) {
        SCOPED_TRACE(iter);
        const Cuboid box1(Vec3(size(rng), size(rng), size(rng)));
        const Cuboid box2(Vec3(size(rng), size(rng), size(rng)));
        const Quat q = Quat(unit(rng), unit(rng), unit(rng), unit(rng)).normalize();
        const Pose pos12(q, Vec3(unit(rng), unit(rng), unit(rng)) * 1.6f);
        Manifold fresh;
        contact_manifold_cuboid_cuboid(pos12, box1, box2, prediction, fresh);
        (fresh.points.empty() ? apart : touching) += 1;
        for (int remembered = 0; remembered <= 15; ++remembered) {
            SCOPED_TRACE(remembered);
            Manifold m;
            m.separating_axis = remembered == 15 ? 0xFF : static_cast<std::uint8_t>(remembered);
            contact_manifold_cuboid_cuboid(pos12, box1, box2, prediction, m);
            ASSERT_EQ(m.points.size(), fresh.points.size());
            for (std::size_t k = 0; k < m.points.size(); ++k) {
                EXPECT_EQ(m.points[k].point1, fresh.points[k].point1);
                EXPECT_EQ(m.points[k].point2, fresh.points[k].point2);
                EXPECT_EQ(m.points[k].dist, fresh.points[k].dist);
                EXPECT_EQ(m.points[k].feature1, fresh.points[k].feature1);
                EXPECT_EQ(m.points[k].feature2, fresh.points[k].feature2);
            }
            EXPECT_EQ(m.local_normal1, fresh.local_normal1);
            // What it remembers now settles the same pose again in one axis test.
            if (m.points.empty()) {
                EXPECT_TRUE(cuboid_cuboid_axis_separates(box1, box2, pos12, m.separating_axis, prediction));
            }
        }
    }
    EXPECT_GT(apart, 50);
    EXPECT_GT(touching, 50);
}

}  // namespace
}  // namespace fendry3d
