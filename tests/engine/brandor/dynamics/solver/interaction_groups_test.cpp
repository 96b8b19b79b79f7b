#include "engine/brandor/dynamics/solver/interaction_groups.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using fendry3d::Vec3;
using test_support::panic_message;

// A body reference in the cases below: 0 … 19 are dynamic bodies of the solved island, FIXED + k
// fixed bodies, OTHER + k dynamic bodies of another island, NONE no body.
constexpr int FIXED = 100;
constexpr int OTHER = 200;
constexpr int NONE = -1;

// Twenty dynamic bodies in one island, five fixed bodies and five dynamic bodies in a second island.
struct GroupingWorld {
    RigidBodySet bodies;
    IslandManager islands;
    std::vector<RigidBodyHandle> dynamic, fixed, other;
    uint64_t island_id = 0;

    GroupingWorld() {
        for (int i = 0; i < 20; ++i) dynamic.push_back(add(RigidBodyBuilder::dynamic()));
        for (int i = 0; i < 5; ++i) fixed.push_back(bodies.insert(RigidBodyBuilder::fixed()));
        island_id = bodies.index(dynamic[0]).island_id;
        // A full island forces the next bodies into a new one.
        islands.set_merge_size(20);
        for (int i = 0; i < 5; ++i) other.push_back(add(RigidBodyBuilder::dynamic()));
    }

    RigidBodyHandle add(const RigidBodyBuilder& builder) {
        const RigidBodyHandle h = bodies.insert(builder);
        islands.add_rigid_body(bodies, h);
        return h;
    }

    std::optional<RigidBodyHandle> body(int ref) const {
        if (ref == NONE) return std::nullopt;
        if (ref >= OTHER) return other[ref - OTHER];
        if (ref >= FIXED) return fixed[ref - FIXED];
        return dynamic[ref];
    }
};

// A manifold between two body references with `contacts` solver contacts.
struct ManifoldCase {
    int body1, body2;
    std::size_t contacts;
};

struct GroupingCase {
    std::string name;
    std::vector<ManifoldCase> manifolds;
    std::vector<std::size_t> grouped;
    std::vector<std::size_t> rest;
};

void PrintTo(const GroupingCase& c, std::ostream* os) { *os << c.name; }

class ManifoldGrouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(ManifoldGrouping, GroupsAndRestFollowTheConflictRules) {
    const GroupingCase& c = GetParam();
    GroupingWorld w;
    ASSERT_NE(w.island_id, w.bodies.index(w.other[0]).island_id);
    ASSERT_EQ(w.islands.island(w.island_id).len(), 20u);

    std::vector<ContactManifold> storage(c.manifolds.size());
    std::vector<ContactManifold*> refs;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < c.manifolds.size(); ++i) {
        storage[i].data.rigid_body1 = w.body(c.manifolds[i].body1);
        storage[i].data.rigid_body2 = w.body(c.manifolds[i].body2);
        storage[i].data.solver_contacts.resize(c.manifolds[i].contacts);
        refs.push_back(&storage[i]);
        indices.push_back(i);
    }

    InteractionGroups groups;
    groups.group_manifolds(w.island_id, w.islands, w.bodies, refs, indices);
    EXPECT_EQ(groups.grouped_interactions, c.grouped);
    EXPECT_EQ(groups.nongrouped_interactions, c.rest);
    EXPECT_TRUE(groups.is_clean());

    // No group may move one body twice.
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
        std::vector<RigidBodyHandle> moved;
        for (std::size_t k = 0; k < 4; ++k) {
            const ContactManifold& m = storage[groups.grouped_interactions[4 * g + k]];
            for (const auto& h : {m.data.rigid_body1, m.data.rigid_body2}) {
                if (!h || island_solver_index(w.bodies.index(*h), w.island_id) == SOLVER_INDEX_FIXED) continue;
                for (const RigidBodyHandle seen : moved) EXPECT_NE(seen, *h) << "group " << g;
                moved.push_back(*h);
            }
        }
    }
}

std::vector<ManifoldCase> pairs(int count, std::size_t contacts) {
    std::vector<ManifoldCase> out;
    for (int i = 0; i < count; ++i) out.push_back({2 * i, 2 * i + 1, contacts});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifoldGrouping,
    ::testing::Values(
        GroupingCase{"OneBodyAgainstFourFixed",
                     {{0, FIXED, 2}, {0, FIXED + 1, 2}, {0, FIXED + 2, 2}, {0, FIXED + 3, 2}},
                     {},
                     {0, 1, 2, 3}},
        GroupingCase{"FourDisjointPairs", pairs(4, 2), {0, 1, 2, 3}, {}},
        GroupingCase{"FiveDisjointPairs", pairs(5, 2), {0, 1, 2, 3}, {4}},
        GroupingCase{"NoMovingBody", {{FIXED, FIXED + 1, 2}, {NONE, NONE, 1}, {FIXED, NONE, 3}}, {}, {}},
        GroupingCase{"ZeroContactsGetNoConstraint", {{0, 1, 0}, {2, 3, 0}}, {}, {}},
        // Pass 1 takes the one-contact manifolds, pass 2 the two-contact ones; neither fills a bucket.
        GroupingCase{"ContactCountsNeverMix", {{0, 1, 1}, {2, 3, 2}, {4, 5, 1}, {6, 7, 2}}, {}, {0, 2, 1, 3}},
        // Manifold 1 shares body 1 with manifold 0 and opens bucket 1; the others fill bucket 0.
        GroupingCase{"SharedBodyOpensANewBucket", {{0, 1, 1}, {1, 2, 1}, {3, 4, 1}, {5, 6, 1}, {7, 8, 1}},
                     {0, 2, 3, 4}, {1}},
        // Counts above four take passes of their own too, in count order after the lower ones.
        GroupingCase{"CountsAboveFourGetTheirOwnPasses",
                     {{0, 1, 6}, {2, 3, 5}, {4, 5, 5}, {6, 7, 2}, {8, 9, 5}, {10, 11, 5}, {12, 13, 6}},
                     {1, 2, 4, 5},
                     {3, 0, 6}},
        // Eight disjoint pairs with three contacts: two full groups.
        GroupingCase{"EightPairsMakeTwoGroups", pairs(8, 3), {0, 1, 2, 3, 4, 5, 6, 7}, {}},
        // A body of another island takes no part in this island's grouping: body 0 against four
        // bodies of another island behaves as against four fixed bodies, and bodies 1, 2 may share a
        // group with a manifold whose only other side is that foreign island.
        GroupingCase{"OtherIslandSideCountsAsFixed",
                     {{0, OTHER, 1}, {OTHER, 1, 1}, {OTHER + 1, 2, 1}, {3, OTHER, 1}, {OTHER + 2, OTHER + 3, 1}},
                     {0, 1, 2, 3},
                     {}}),
    [](const ::testing::TestParamInfo<GroupingCase>& info) { return info.param.name; });

TEST(InteractionGroups, AllBucketsTakenSendsTheNextInteractionToTheRest) {
    // 129 manifolds on one body: each opens a bucket until all 128 are occupied; the 129th goes
    // straight to the rest list, then the 128 partial buckets follow in bucket order.
    GroupingWorld w;
    std::vector<ContactManifold> storage(129);
    std::vector<ContactManifold*> refs;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        storage[i].data.rigid_body1 = w.dynamic[0];
        storage[i].data.rigid_body2 = w.fixed[0];
        storage[i].data.solver_contacts.resize(1);
        refs.push_back(&storage[i]);
        indices.push_back(i);
    }
    InteractionGroups groups;
    groups.group_manifolds(w.island_id, w.islands, w.bodies, refs, indices);
    EXPECT_TRUE(groups.grouped_interactions.empty());
    ASSERT_EQ(groups.nongrouped_interactions.size(), 129u);
    EXPECT_EQ(groups.nongrouped_interactions[0], 128u);
    for (std::size_t b = 0; b < 128; ++b) EXPECT_EQ(groups.nongrouped_interactions[b + 1], b);
    EXPECT_TRUE(groups.is_clean());
}

TEST(InteractionGroups, AGroupFillsUpPastTheFirstSixtyFourBuckets) {
    // 64 pairs of manifolds, (0, 1) and (2, 3), leave buckets 0 … 63 each with two manifolds that
    // move bodies 0 … 3. Then bodies 0, 1, 2 and 3 each against a fixed body: each conflicts with
    // every low bucket, so the first opens bucket 64 and the other three fill it to a group.
    GroupingWorld w;
    std::vector<std::pair<int, int>> sides;
    for (int i = 0; i < 64; ++i) {
        sides.emplace_back(0, 1);
        sides.emplace_back(2, 3);
    }
    for (int body = 0; body < 4; ++body) sides.emplace_back(body, FIXED);
    std::vector<ContactManifold> storage(sides.size());
    std::vector<ContactManifold*> refs;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        storage[i].data.rigid_body1 = w.body(sides[i].first);
        storage[i].data.rigid_body2 = w.body(sides[i].second);
        storage[i].data.solver_contacts.resize(1);
        refs.push_back(&storage[i]);
        indices.push_back(i);
    }
    InteractionGroups groups;
    groups.group_manifolds(w.island_id, w.islands, w.bodies, refs, indices);
    EXPECT_EQ(groups.grouped_interactions, (std::vector<std::size_t>{128, 129, 130, 131}));
    // The partial buckets in bucket order, two manifolds each.
    ASSERT_EQ(groups.nongrouped_interactions.size(), 128u);
    for (std::size_t j = 0; j < 128; ++j) EXPECT_EQ(groups.nongrouped_interactions[j], j);
    EXPECT_TRUE(groups.is_clean());
}

TEST(InteractionGroups, GatheredSidesPastTheIslandStayInsideTheMasks) {
    // Records handed in directly may name sides past the island's twenty bodies: the masks cover
    // every side the records name, so these group like any other bodies.
    GroupingWorld w;
    ASSERT_EQ(w.islands.island(w.island_id).len(), 20u);
    std::vector<InteractionGroups::ManifoldSides> sides(5);
    for (uint32_t j = 0; j < sides.size(); ++j) {
        sides[j].contacts = 1;
        sides[j].group1 = 25 + j;
    }
    sides[4].group2 = 25;
    const std::vector<std::size_t> indices{10, 11, 12, 13, 14};
    InteractionGroups groups;
    groups.group_gathered_manifolds(w.island_id, w.islands, sides, indices);
    EXPECT_EQ(groups.grouped_interactions, (std::vector<std::size_t>{10, 11, 12, 13}));
    EXPECT_EQ(groups.nongrouped_interactions, (std::vector<std::size_t>{14}));
    EXPECT_TRUE(groups.is_clean());
}

// Gathered records with the given contact counts and sides (NO_GROUP_SIDE: a side that takes no
// part); each side moved as it is grouped.
std::vector<InteractionGroups::ManifoldSides> records(const std::vector<std::array<uint32_t, 3>>& rows) {
    std::vector<InteractionGroups::ManifoldSides> out;
    for (const auto& [contacts, side1, side2] : rows) {
        InteractionGroups::ManifoldSides m;
        m.contacts = contacts;
        m.group1 = side1;
        m.group2 = side2;
        m.moved1 = side1 == InteractionGroups::NO_GROUP_SIDE ? SOLVER_INDEX_FIXED : side1;
        m.moved2 = side2 == InteractionGroups::NO_GROUP_SIDE ? SOLVER_INDEX_FIXED : side2;
        out.push_back(m);
    }
    return out;
}

std::vector<std::size_t> list_of(std::size_t count) {
    std::vector<std::size_t> indices(count);
    for (std::size_t j = 0; j < count; ++j) indices[j] = 100 + j;
    return indices;
}

TEST(InteractionGroups, ColouredGroupingColoursInListOrderAndGroupsEachColourByLowestSide) {
    GroupingWorld w;
    constexpr uint32_t NO = InteractionGroups::NO_GROUP_SIDE;
    // Manifold 3 shares side 1 with manifold 1, listed before it: 3 takes colour 1 although its
    // lowest side is the lowest of all. Colour 0 holds the rest, whose one-contact manifolds make
    // one group of eight in the order of their lowest sides (1 before 0), and whose two two-contact
    // manifolds wait for a group in vain.
    std::vector<std::array<uint32_t, 3>> rows{{1, 5, 6}, {1, 1, 7}, {2, 2, 3}, {1, 0, 1}};
    for (uint32_t k = 0; k < 6; ++k) rows.push_back({1, 10 + 2 * k, 11 + 2 * k});
    rows.push_back({2, 4, NO});
    const std::vector<InteractionGroups::ManifoldSides> sides = records(rows);
    const std::vector<std::size_t> indices = list_of(sides.size());
    InteractionGroups groups;
    groups.group_gathered_manifolds_in_colours(w.island_id, w.islands, sides, indices);
    EXPECT_EQ(groups.grouped_positions, (std::vector<uint32_t>{1, 0, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(groups.nongrouped_positions, (std::vector<uint32_t>{2, 10, 3}));
    ASSERT_EQ(groups.colour_ends.size(), 2u);
    EXPECT_EQ(groups.colour_ends[0].groups, 2u);
    EXPECT_EQ(groups.colour_ends[0].rest, 2u);
    EXPECT_EQ(groups.colour_ends[1].groups, 2u);
    EXPECT_EQ(groups.colour_ends[1].rest, 3u);
    EXPECT_EQ(groups.grouped_interactions.front(), 101u);
    EXPECT_EQ(groups.nongrouped_interactions.back(), 103u);
    EXPECT_TRUE(groups.is_clean());

    // The plain grouping of the same records, by the same object, has no colours: manifold 3 (of colour 1
    // above) shares a group with manifolds of colour 0.
    groups.clear_groups();
    groups.group_gathered_manifolds(w.island_id, w.islands, sides, indices);
    EXPECT_EQ(groups.grouped_positions, (std::vector<uint32_t>{0, 1, 4, 5, 3, 6, 7, 8}));
    EXPECT_TRUE(groups.colour_ends.empty());
    EXPECT_TRUE(groups.is_clean());
}

TEST(InteractionGroups, ColouredGroupingSendsWhatFindsNoColourToASerialColourGroupedByConflicts) {
    // Sides 0 … 3 each carry 64 manifolds, which take colours 0 … 63, four to a colour, one group
    // each. Five manifolds more on those sides find every colour taken: the serial colour groups
    // four of them, which share no side, and leaves the fifth, which shares side 0 with the first.
    GroupingWorld w;
    std::vector<std::array<uint32_t, 3>> rows;
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t c = 0; c < 64; ++c) rows.push_back({1, h, 1000 + 64 * h + c});
    }
    for (uint32_t k = 0; k < 5; ++k) rows.push_back({1, k % 4, 2000 + k});
    const std::vector<InteractionGroups::ManifoldSides> sides = records(rows);
    const std::vector<std::size_t> indices = list_of(sides.size());
    InteractionGroups groups;
    groups.group_gathered_manifolds_in_colours(w.island_id, w.islands, sides, indices);
    ASSERT_EQ(groups.colour_ends.size(), std::size_t{InteractionGroups::PARALLEL_COLOURS} + 1);
    for (uint32_t c = 0; c < InteractionGroups::PARALLEL_COLOURS; ++c) {
        EXPECT_EQ(groups.colour_ends[c].groups, c + 1) << "colour " << c;
        EXPECT_EQ(groups.colour_ends[c].rest, 0u) << "colour " << c;
        // Its group: the c-th manifold of each side, lowest side first.
        for (uint32_t h = 0; h < 4; ++h) EXPECT_EQ(groups.grouped_positions[4 * c + h], 64 * h + c) << "colour " << c;
    }
    EXPECT_EQ(groups.colour_ends.back().groups, InteractionGroups::PARALLEL_COLOURS + 1);
    EXPECT_EQ(groups.colour_ends.back().rest, 1u);
    const std::vector<uint32_t> serial(groups.grouped_positions.end() - 4, groups.grouped_positions.end());
    EXPECT_EQ(serial, (std::vector<uint32_t>{256, 257, 258, 259}));
    EXPECT_EQ(groups.nongrouped_positions, (std::vector<uint32_t>{260}));
    EXPECT_TRUE(groups.is_clean());
}

TEST(InteractionGroups, ColouredGroupingStopsForASideToMoveWithoutABody) {
    GroupingWorld w;
    std::vector<InteractionGroups::ManifoldSides> sides = records({{1, 0, 1}, {1, 2, 3}});
    sides[1].moved2 = InteractionGroups::MISSING_SIDE;
    InteractionGroups groups;
    EXPECT_EQ(panic_message([&] {
                  groups.group_gathered_manifolds_in_colours(w.island_id, w.islands, sides, list_of(sides.size()));
              }),
              "a contact side the solver must move has no body");
    // The next grouping starts clean.
    sides[1].moved2 = 3;
    groups.clear_groups();
    groups.group_gathered_manifolds_in_colours(w.island_id, w.islands, sides, list_of(sides.size()));
    EXPECT_EQ(groups.nongrouped_positions, (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(groups.is_clean());
}

TEST(InteractionGroups, FailuresNameTheMissingIslandAndBody) {
    GroupingWorld w;
    InteractionGroups groups;
    std::vector<ContactManifold*> none;
    std::vector<std::size_t> empty;
    try {
        groups.group_manifolds(999, w.islands, w.bodies, none, empty);
        FAIL() << "no panic";
    } catch (const fendry3d::Panic& p) {
        EXPECT_STREQ(p.what(), "key not present");
    }

    ContactManifold stale;
    stale.data.rigid_body1 = RigidBodyHandle::from_raw_parts(500, 0);
    stale.data.solver_contacts.resize(1);
    std::vector<ContactManifold*> refs{&stale};
    std::vector<std::size_t> indices{0};
    try {
        groups.group_manifolds(w.island_id, w.islands, w.bodies, refs, indices);
        FAIL() << "no panic";
    } catch (const fendry3d::Panic& p) {
        EXPECT_STREQ(p.what(), "No element at index");
    }
}

// Joints between body references, with their kinds.
enum class JointKind { Fixed, Revolute, Limited, Motorised };

struct JointCase {
    std::string name;
    std::vector<std::tuple<int, int, JointKind>> joints;
    std::vector<std::size_t> grouped;
    std::vector<std::size_t> rest;
};

void PrintTo(const JointCase& c, std::ostream* os) { *os << c.name; }

class JointGrouping : public ::testing::TestWithParam<JointCase> {};

TEST_P(JointGrouping, GroupsShareOneLockedMaskAndHaveNoLimitsOrMotors) {
    const JointCase& c = GetParam();
    GroupingWorld w;
    ImpulseJointSet joints;
    std::vector<std::size_t> indices;
    for (const auto& [a, b, kind] : c.joints) {
        GenericJoint data = FixedJoint().build();
        if (kind != JointKind::Fixed) data = RevoluteJointBuilder(Vec3::z_axis()).build();
        if (kind == JointKind::Limited) data.set_limits(JointAxis::AngX, -0.5f, 0.5f);
        if (kind == JointKind::Motorised) data.set_motor_velocity(JointAxis::AngX, 1.0f, 1.0f);
        const auto h1 = w.body(a);
        const auto h2 = w.body(b);
        joints.insert(*h1, *h2, data);
        indices.push_back(indices.size());
    }

    InteractionGroups groups;
    groups.group_joints(w.island_id, w.islands, w.bodies, joints.joint_storage(), indices);
    EXPECT_EQ(groups.grouped_interactions, c.grouped);
    EXPECT_EQ(groups.nongrouped_interactions, c.rest);
    EXPECT_TRUE(groups.is_clean());
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
        const auto mask = joints.joint_storage()[groups.grouped_interactions[4 * g]].weight.data.locked_axes;
        for (std::size_t k = 1; k < 4; ++k) {
            EXPECT_EQ(joints.joint_storage()[groups.grouped_interactions[4 * g + k]].weight.data.locked_axes, mask);
        }
    }
}

std::vector<std::tuple<int, int, JointKind>> joint_pairs(int first, int count, JointKind kind) {
    std::vector<std::tuple<int, int, JointKind>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(first + 2 * i, first + 2 * i + 1, kind);
    return out;
}

std::vector<std::tuple<int, int, JointKind>> concat(std::vector<std::tuple<int, int, JointKind>> a,
                                                    const std::vector<std::tuple<int, int, JointKind>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JointGrouping,
    ::testing::Values(
        JointCase{"FourFixedJoints", joint_pairs(0, 4, JointKind::Fixed), {0, 1, 2, 3}, {}},
        JointCase{"LimitsAndMotorsNeverGroup",
                  concat(joint_pairs(0, 2, JointKind::Limited), joint_pairs(4, 2, JointKind::Motorised)),
                  {},
                  {0, 1, 2, 3}},
        // Fixed and revolute joints alternate between disjoint bodies: the conflict masks keep them in
        // separate buckets, so each kind fills its own group.
        JointCase{"LockedMasksNeverShareAGroup",
                  {{0, 1, JointKind::Fixed}, {2, 3, JointKind::Revolute}, {4, 5, JointKind::Fixed},
                   {6, 7, JointKind::Revolute}, {8, 9, JointKind::Fixed}, {10, 11, JointKind::Revolute},
                   {12, 13, JointKind::Fixed}, {14, 15, JointKind::Revolute}},
                  {0, 2, 4, 6, 1, 3, 5, 7},
                  {}},
        // A full group leaves its bucket, which then takes joints of another mask.
        JointCase{"AFlushedBucketTakesAnotherMask",
                  concat(joint_pairs(0, 4, JointKind::Fixed), joint_pairs(8, 5, JointKind::Revolute)),
                  {0, 1, 2, 3, 4, 5, 6, 7},
                  {8}},
        JointCase{"BetweenFixedBodiesDropped", {{FIXED, FIXED + 1, JointKind::Fixed}}, {}, {}},
        JointCase{"AgainstFixedBodiesStillGroup",
                  {{0, FIXED, JointKind::Fixed}, {FIXED, 1, JointKind::Fixed}, {2, FIXED + 1, JointKind::Fixed},
                   {3, FIXED + 2, JointKind::Fixed}},
                  {0, 1, 2, 3},
                  {}},
        // A chain shares bodies: 0-1 and 1-2 conflict; the partial buckets end in the rest list.
        JointCase{"ChainSharesBodies",
                  {{0, 1, JointKind::Fixed}, {1, 2, JointKind::Fixed}, {2, 3, JointKind::Fixed}},
                  {},
                  {0, 2, 1}},
        // A side of another island is fixed here: it neither conflicts nor takes bucket bits.
        JointCase{"OtherIslandSideCountsAsFixed",
                  {{0, OTHER, JointKind::Fixed}, {OTHER, 1, JointKind::Fixed}, {2, OTHER, JointKind::Fixed},
                   {OTHER, 3, JointKind::Fixed}, {OTHER, OTHER + 1, JointKind::Fixed}},
                  {0, 1, 2, 3},
                  {}}),
    [](const ::testing::TestParamInfo<JointCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brandor
