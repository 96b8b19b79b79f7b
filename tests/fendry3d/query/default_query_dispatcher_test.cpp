/*
 * Checks which shape pairs DefaultQueryDispatcher answers, what those answers hold, and how a
 * QueryDispatcherChain hands a query on. Cuboid pairs are placed by hand-computed poses, where
 * pos12 puts shape 2 in shape 1's frame, while pairs with a LevelLike shape must come back
 * unsupported. The caller owns the manifold vector and the workspace and passes them into
 * contact_manifolds, so the tests also look at what a call leaves in them, even when it declines.
 * LevelFirst stands at the front of the chain and counts the queries it gets, which shows that it
 * was asked before the default dispatcher answered.
 */
#include "fendry3d/query/default_query_dispatcher.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fendry3d/panic.hpp"
#include "fendry3d/query/query_dispatcher_chain.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/support/level_like_shape.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;
// Stand-ins for the engine's records: a new manifold must start with their defaults.
struct TestContactData {
    float impulse = 0.0f;
};
// The non-zero default tells a manifold built from its defaults apart from one whose data was
// zeroed or written by a test: 7 is fresh, while 3, 9 and 42 are set below.
struct TestManifoldData {
    int marker = 7;
};
using Dispatcher = PersistentQueryDispatcher<TestManifoldData, TestContactData>;
using Default = DefaultQueryDispatcher<TestManifoldData, TestContactData>;
using Chain = QueryDispatcherChain<TestManifoldData, TestContactData>;
using Manifold = ContactManifold<TestManifoldData, TestContactData>;

using test_support::LevelLike;

// Counts only the points at or below the prediction distance, so a manifold may hold farther
// points without upsetting an expected count. Penetrating points have a negative dist and are
// counted.
std::size_t count_within(const Manifold& m, float prediction) {
    std::size_t n = 0;
    for (const auto& c : m.points) n += c.dist <= prediction ? 1 : 0;
    return n;
}

TEST(Unsupported, MessageAndPrintedForm) {
    EXPECT_EQ(Unsupported{}.message(), "query not supported between these shapes");
    std::ostringstream out;
    out << Unsupported{};
    EXPECT_EQ(out.str(), "Unsupported");

    // Unsupported converts implicitly to any QueryResult used here, which is what lets a
    // dispatcher simply return it.
    const QueryResult<float> unsupported = Unsupported{};
    EXPECT_TRUE(unsupported.is_unsupported());
    EXPECT_EQ(unsupported.value_or(2.0f), 2.0f);
    // The panic is caught by hand, not with EXPECT_THROW, because its text is compared too: it
    // must be the same sentence that message() gives.
    try {
        (void)unsupported.value();
        ADD_FAILURE() << "an unsupported answer handed out a value";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "query not supported between these shapes");
    }
}

TEST(DefaultQueryDispatcher, IntersectionTestTable) {
    const Cuboid box(Vec3::repeat(0.5f));
    // Distance from the centre of the box to the middle of an edge, about 0.7071. It is how far
    // the box extends along an axis once it is turned 45° about a perpendicular one.
    const float reach = 0.5f * std::sqrt(2.0f);
    const Quat about_x = Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f);
    const Quat about_y = Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f);
    struct Case {
        const char* name;
        Pose pos12;
        bool expected;
    };
    // Both boxes have half extent 0.5, so unturned ones touch at a centre distance of exactly 1.
    // The edge cases are built in a frame where box 1 is turned about x and box 2 about y, with
    // box 2 straight above; multiplying by about_x.inverse() brings that into box 1's frame. Box
    // 1's top edge then runs along x and box 2's bottom edge along y. They meet at height 2 *
    // reach, about 1.4142, so adding or taking 0.01 leaves a gap or an overlap of 0.01.
    const Case cases[] = {
        // Separation exactly 0 counts as touching.
        {"touching_faces", Pose::from_translation({1.0f, 0, 0}), true},
        {"just_apart", Pose::from_translation({1.0001f, 0, 0}), false},
        {"overlapping", Pose::from_translation({0.3f, 0.2f, -0.1f}), true},
        {"apart_below", Pose::from_translation({0, 0, -1.2f}), false},
        // Box 2's own face separates: a box turned 45° about z, 0.01 beyond the reach of its edge.
        {"turned_apart", Pose(Quat::from_axis_angle(Vec3::z_axis(), PI / 4.0f), Vec3(0.5f + reach + 0.01f, 0, 0)),
         false},
        // Crossed edges: separated only along the edge axis.
        {"edges_apart", Pose(about_x.inverse() * about_y, about_x.inverse_rotate(Vec3(0, 0, 2.0f * reach + 0.01f))),
         false},
        {"edges_crossing", Pose(about_x.inverse() * about_y, about_x.inverse_rotate(Vec3(0, 0, 2.0f * reach - 0.01f))),
         true},
    };
    const Default dispatcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QueryResult<bool> answer = dispatcher.intersection_test(c.pos12, box, box);
        // A fatal check, because value() panics on an unsupported answer.
        ASSERT_TRUE(answer.is_ok());
        EXPECT_EQ(answer.value(), c.expected);
    }
}

TEST(DefaultQueryDispatcher, PairsWithALevelColliderAreUnsupported) {
    const Default dispatcher;
    const Cuboid box(Vec3::repeat(0.5f));
    const LevelLike level;
    const Pose pose = Pose::from_translation({0.2f, 0, 0});
    // The level shape is tried on each side, since a check of only one of the two shapes would let
    // the other order through.
    EXPECT_TRUE(dispatcher.intersection_test(pose, box, level).is_unsupported());
    EXPECT_TRUE(dispatcher.intersection_test(pose, level, box).is_unsupported());
    EXPECT_TRUE(dispatcher.distance(pose, level, box).is_unsupported());

    Manifold manifold;
    // This entry point writes into a single manifold given by the caller, so the two checks after
    // it make sure that declining leaves no points and no normal behind.
    EXPECT_TRUE(dispatcher.contact_manifold_convex_convex(pose, box, level, nullptr, nullptr, 0.1f, manifold)
                    .is_unsupported());
    EXPECT_TRUE(manifold.points.empty());
    EXPECT_EQ(manifold.local_normal1, Vec3::zeros());
}

TEST(DefaultQueryDispatcher, NewPairGetsExactlyOneManifold) {
    const Default dispatcher;
    const Cuboid box(Vec3::repeat(0.5f));
    // The half extents add up to 1 along z, so the boxes overlap there by 0.01, against 0.9 along
    // x and 1 along y. The shallowest axis is z, which fixes the expected normal as +z.
    const Pose pos12 = Pose::from_translation({0.1f, 0, 0.99f});
    std::vector<Manifold> manifolds;
    std::unique_ptr<ContactManifoldsWorkspace> workspace;

    ASSERT_TRUE(dispatcher.contact_manifolds(pos12, box, box, 0.02f, manifolds, workspace).is_ok());
    ASSERT_EQ(manifolds.size(), 1u);
    // This reference points into the vector. The checks after the second call index manifolds
    // again, because a call that made the vector grow would leave the reference dangling.
    const Manifold& m = manifolds[0];
    EXPECT_FALSE(m.subshape_pose1.has_value());
    EXPECT_FALSE(m.subshape_pose2.has_value());
    EXPECT_EQ(m.subshape1, 0u);
    EXPECT_EQ(m.subshape2, 0u);
    EXPECT_EQ(m.data.marker, 7);  // the engine's initial data
    EXPECT_FALSE(m.points.empty());
    expect_vec_near(m.local_normal1, Vec3::z_axis(), 1e-6f);
    // A pair of cuboids needs no workspace, so the pointer passed in is still null afterwards.
    EXPECT_EQ(workspace, nullptr);

    // A second call refreshes that manifold and pushes nothing.
    manifolds[0].data.marker = 3;
    ASSERT_TRUE(dispatcher.contact_manifolds(pos12, box, box, 0.02f, manifolds, workspace).is_ok());
    // The size shows that nothing was pushed, and the marker that the existing manifold was
    // updated in place: a replaced one would be back at 7. Data that the engine stores on a
    // manifold therefore lasts from one call to the next.
    ASSERT_EQ(manifolds.size(), 1u);
    EXPECT_EQ(manifolds[0].data.marker, 3);
}

// An unsupported pair must leave the manifold array as it found it: an empty manifold pushed before
// the answer would be taken over by the next dispatcher of a chain.
TEST(DefaultQueryDispatcher, ContactManifoldsChecksSupportBeforeChangingTheManifolds) {
    const Default dispatcher;
    const Cuboid box(Vec3::repeat(0.5f));
    const LevelLike level;
    const Pose pos12 = Pose::from_translation({0, 0, 0.9f});
    std::unique_ptr<ContactManifoldsWorkspace> workspace;

    // The same vector serves both shape orders, so a manifold left by the first call would also
    // fail the second check.
    std::vector<Manifold> empty;
    EXPECT_TRUE(dispatcher.contact_manifolds(pos12, box, level, 0.1f, empty, workspace).is_unsupported());
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(dispatcher.contact_manifolds(pos12, level, box, 0.1f, empty, workspace).is_unsupported());
    EXPECT_TRUE(empty.empty());

    // Starts from manifolds that are already filled, to catch a call that clears or resizes the
    // array before it declines. The second entry carries the marks, so dropping the tail or
    // resetting entries would both show.
    std::vector<Manifold> kept(2);
    kept[1].data.marker = 9;
    kept[1].points.resize(3);
    EXPECT_TRUE(dispatcher.contact_manifolds(pos12, level, level, 0.1f, kept, workspace).is_unsupported());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].data.marker, 9);
    EXPECT_EQ(kept[1].points.size(), 3u);
}

TEST(DefaultQueryDispatcher, ContactKindsGiveTheirCountsAndNormals) {
    // Smaller than the 0.01 by which each case below overlaps. The wanted points lie at a dist of
    // about -0.01 and count, while corners standing well clear of the other box do not.
    const float prediction = 0.005f;
    const float reach2 = 0.5f * std::sqrt(2.0f);
    // Distance from the centre of a box with half extent 0.2 to its corner, about 0.3464.
    const float reach3 = 0.2f * std::sqrt(3.0f);
    const Quat about_x = Quat::from_axis_angle(Vec3::x_axis(), PI / 4.0f);
    const Quat about_y = Quat::from_axis_angle(Vec3::y_axis(), PI / 4.0f);
    const Vec3 corner = Vec3::repeat(-0.2f);
    // Turns the box so that its corner (-0.2, -0.2, -0.2) points straight down. With the centre at
    // height 0.5 + 0.3464 - 0.01 that corner lies at 0.49, just under box 1's top face at 0.5. The
    // next corners are about 0.23 higher and stay outside the prediction distance.
    const Quat balanced = Quat::rotation_between(corner.normalize(), -Vec3::z_axis());
    struct Case {
        const char* name;
        Vec3 h1, h2;
        Pose pos12;
        std::size_t within;
        Vec3 normal1;
    };
    // For face_face the half extents along z add up to 0.8 and the centres are 0.79 apart. The
    // small box covers x from -0.2 to 0.4, well inside the large face, so only its own four
    // corners count.
    const Case cases[] = {
        // A small box lying flat on a large one: its four corners.
        {"face_face", Vec3(1.0f, 1.0f, 0.5f), Vec3::repeat(0.3f), Pose::from_translation({0.1f, 0, 0.79f}), 4,
         Vec3::z_axis()},
        // Equal faces: every corner once from each box.
        {"equal_faces", Vec3::repeat(0.5f), Vec3::repeat(0.5f), Pose::from_translation({0, 0, 0.99f}), 8,
         Vec3::z_axis()},
        // Crossed edges: the crossing, with the normal along both edges' cross product.
        {"edge_edge", Vec3::repeat(0.5f), Vec3::repeat(0.5f),
         Pose(about_x.inverse() * about_y, about_x.inverse_rotate(Vec3(0, 0, 2.0f * reach2 - 0.01f))), 1,
         about_x.inverse_rotate(Vec3::z_axis())},
        // A box balanced on a corner: that corner.
        {"vertex_face", Vec3(1.0f, 1.0f, 0.5f), Vec3::repeat(0.2f),
         Pose(balanced, Vec3(0.1f, -0.05f, 0.5f + reach3 - 0.01f)), 1, Vec3::z_axis()},
    };
    const Default dispatcher;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cuboid box1(c.h1), box2(c.h2);
        std::vector<Manifold> manifolds;
        std::unique_ptr<ContactManifoldsWorkspace> workspace;
        ASSERT_TRUE(dispatcher.contact_manifolds(c.pos12, box1, box2, prediction, manifolds, workspace).is_ok());
        ASSERT_EQ(manifolds.size(), 1u);
        EXPECT_EQ(count_within(manifolds[0], prediction), c.within);
        expect_vec_near(manifolds[0].local_normal1, c.normal1, 1e-5f);
        // local_normal2 is expressed in box 2's frame. Rotated into box 1's frame it must be
        // exactly opposite to the first normal, which would go unnoticed if only unturned boxes
        // were tested.
        expect_vec_near(c.pos12.transform_vector(manifolds[0].local_normal2), -c.normal1, 1e-5f);
    }
}

// A first dispatcher that serves only pairs whose first shape is the level-like one, writing one
// marked manifold, and counts what it is asked.
class LevelFirst final : public Dispatcher {
public:
    // Mutable because the query methods are const. Each override raises it before deciding
    // anything, so declined queries count as well.
    mutable int asked = 0;

    QueryResult<bool> intersection_test(const Pose&, const Shape& s1, const Shape&) const override {
        ++asked;
        // Only the first shape is looked at, so a pair with the level-like shape in second place
        // is declined. The chain test needs such a pair, which neither member serves.
        if (s1.shape_type() != ShapeType::Custom) return Unsupported{};
        return true;
    }
    QueryResult<float> distance(const Pose&, const Shape&, const Shape&) const override {
        ++asked;
        return Unsupported{};
    }
    QueryResult<std::optional<Contact>> contact(const Pose&, const Shape&, const Shape&,
                                                        float) const override {
        ++asked;
        return Unsupported{};
    }
    QueryResult<ClosestPoints> closest_points(const Pose&, const Shape&, const Shape&,
                                                      float) const override {
        ++asked;
        return Unsupported{};
    }
    QueryResult<std::optional<ShapeCastHit>> cast_shapes(const Pose&, const Vec3&, const Shape&,
                                                                 const Shape&,
                                                                 const CastOptions&) const override {
        ++asked;
        return Unsupported{};
    }
    QueryResult<std::optional<ShapeCastHit>> cast_shapes_nonlinear(const NonlinearRigidMotion&,
                                                                           const Shape&,
                                                                           const NonlinearRigidMotion&,
                                                                           const Shape&, float, float,
                                                                           bool) const override {
        ++asked;
        return Unsupported{};
    }
    QueryResult<void> contact_manifolds(const Pose&, const Shape& s1, const Shape&, float, std::vector<Manifold>& ms,
                                        std::unique_ptr<ContactManifoldsWorkspace>&) const override {
        ++asked;
        // The check comes before ms is touched, because the next dispatcher in a chain receives
        // the same vector.
        if (s1.shape_type() != ShapeType::Custom) return Unsupported{};
        ms.assign(1, Manifold{});
        ms[0].data.marker = 42;
        // An empty initializer makes a successful QueryResult<void>.
        return {};
    }
    QueryResult<void> contact_manifold_convex_convex(const Pose&, const Shape&, const Shape&, const NormalConstraints*,
                                                     const NormalConstraints*, float, Manifold&) const override {
        ++asked;
        return Unsupported{};
    }
};

TEST(QueryDispatcherChain, FallsThroughOnlyOnUnsupported) {
    // Kept as a shared pointer to the concrete type, so that the counter can still be read after
    // the chain has taken its own share.
    auto first = std::make_shared<LevelFirst>();
    const Chain chain(first, std::make_shared<Default>());
    const Cuboid box(Vec3::repeat(0.5f));
    const LevelLike level;
    const Pose pos12 = Pose::from_translation({0, 0, 0.99f});
    std::unique_ptr<ContactManifoldsWorkspace> workspace;

    // Served by the first member: the second never sees it.
    std::vector<Manifold> level_pair;
    ASSERT_TRUE(chain.contact_manifolds(pos12, level, box, 0.01f, level_pair, workspace).is_ok());
    ASSERT_EQ(level_pair.size(), 1u);
    // The marker tells who answered: 42 is written by LevelFirst, while the default dispatcher
    // leaves a new manifold at 7.
    EXPECT_EQ(level_pair[0].data.marker, 42);
    // The default dispatcher does not support this pair, so value() would panic here if the first
    // member had not answered.
    EXPECT_TRUE(chain.intersection_test(pos12, level, box).value());

    // Two cuboids fall through to the default dispatcher.
    std::vector<Manifold> boxes;
    ASSERT_TRUE(chain.contact_manifolds(pos12, box, box, 0.01f, boxes, workspace).is_ok());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].data.marker, 7);
    EXPECT_FALSE(boxes[0].points.empty());
    EXPECT_TRUE(chain.intersection_test(pos12, box, box).value());
    Manifold single;
    EXPECT_TRUE(chain.contact_manifold_convex_convex(pos12, box, box, nullptr, nullptr, 0.01f, single).is_ok());
    EXPECT_FALSE(single.points.empty());

    // Served by neither: unsupported, and the array is untouched.
    std::vector<Manifold> neither;
    EXPECT_TRUE(chain.contact_manifolds(pos12, box, level, 0.01f, neither, workspace).is_unsupported());
    EXPECT_TRUE(neither.empty());
    // Six chain calls so far: two with the level shape first, three with two boxes, and one with
    // the level shape second. Each asked the first member exactly once, whether or not it served
    // the pair.
    EXPECT_EQ(first->asked, 6);

    // The one-shot queries fall through as well: two unit boxes 3 apart are 2 apart.
    EXPECT_FLOAT_EQ(chain.distance(Pose::from_translation({3, 0, 0}), box, box).value(), 2.0f);
    EXPECT_EQ(first->asked, 7);

    // A null member is refused when the chain is built, not at the first query that would reach
    // it.
    EXPECT_THROW(Chain(nullptr, std::make_shared<Default>()), Panic);
}

}  // namespace
}  // namespace fendry3d
