// Behaviour of the bounding-volume hierarchy on small, hand-built trees: slot layout, change
// detection and flags, removal, the binned rebuild, the optimiser and the traversals, including
// the degenerate inputs that used to crash or mislead it.

#include "fendry3d/partitioning/bvh/bvh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fendry3d/panic.hpp"
#include "fendry3d/partitioning/bvh/leaves.hpp"
#include "tests/fendry3d/partitioning/bvh_test_support.hpp"

namespace fendry3d {
namespace {

using bvh_testing::BOTH_FLAGS;
using bvh_testing::box;
using bvh_testing::CHANGED_FLAG;
using bvh_testing::check_structure;
using bvh_testing::Expect;
using bvh_testing::query_tree;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

std::uint32_t flags_of(const Bvh& tree, std::uint32_t id) { return tree.leaf_node(id)->data.bits & BOTH_FLAGS; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_of(const Bvh& tree, BvhWorkspace& ws) {
    bool ok = true;
    auto pairs = bvh_testing::tree_pairs(tree, ws, ok);
    EXPECT_TRUE(ok);
    return pairs;
}

// Leaf ids in depth-first order, left before right.
std::vector<std::uint32_t> leaf_order(const Bvh& tree, std::uint32_t wide = 0) {
    std::vector<BvhNode> leaves;
    tree.collect_leaves(wide, leaves);
    std::vector<std::uint32_t> ids;
    for (const BvhNode& n : leaves) ids.push_back(n.children);
    return ids;
}

// Which root slot (0 left, 1 right) a leaf lies under.
std::uint32_t root_side_of(const Bvh& tree, std::uint32_t id) {
    BvhNodeIndex slot = *tree.leaf_node_indices.get(id);
    while (!slot.is_in_root()) slot = tree.parents[slot.wide()];
    return slot.side();
}

// Some leaf that does not sit in the root wide node, so that it has ancestors.
std::uint32_t deep_leaf(const Bvh& tree) {
    const auto& entries = tree.leaf_node_indices.entries();
    for (std::uint32_t id = 0; id < entries.size(); ++id) {
        if (entries[id].present != 0 && !entries[id].value.is_in_root()) return id;
    }
    ADD_FAILURE() << "every leaf sits in the root";
    return 0;
}

// Longest root-to-leaf path, in wide nodes.
std::size_t depth_of(const Bvh& tree) {
    std::size_t deepest = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 1}};
    while (!stack.empty()) {
        const auto [w, d] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, d);
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& s = tree.nodes[w].slot(side);
            if (s.is_internal()) stack.push_back({s.children, d + 1});
        }
    }
    return deepest;
}

// A tree built by hand as a left-deep chain: wide node w holds the rest of the chain on the left
// and leaf w on the right (the last wide node holds the last two leaves). Every leaf is new.
Bvh left_chain(std::uint32_t n, Aabb (*leaf_box)(std::uint32_t)) {
    Bvh tree;
    tree.nodes.resize(n - 1);
    tree.parents.resize(n - 1);
    for (std::uint32_t i = 0; i < n; ++i) tree.leaf_node_indices.insert(i, BvhNodeIndex{0});
    const std::uint32_t last = n - 2;
    tree.nodes[last] = {BvhNode::leaf(leaf_box(n - 2), n - 2), BvhNode::leaf(leaf_box(n - 1), n - 1)};
    *tree.leaf_node_indices.get_mut(n - 2) = BvhNodeIndex::left(last);
    *tree.leaf_node_indices.get_mut(n - 1) = BvhNodeIndex::right(last);
    for (std::uint32_t w = last; w-- > 0;) {
        const BvhNodeWide& below = tree.nodes[w + 1];
        tree.nodes[w] = {BvhNode::internal(below.left, below.right, w + 1), BvhNode::leaf(leaf_box(w), w)};
        tree.parents[w + 1] = BvhNodeIndex::left(w);
        *tree.leaf_node_indices.get_mut(w) = BvhNodeIndex::right(w);
    }
    return tree;
}

std::string panic_text(auto&& action) {
    try {
        action();
    } catch (const Panic& p) {
        return p.what();
    }
    return "";
}

TEST(Bvh, FirstLeavesFillTheRootBeforeANewWideNode) {
    Bvh tree;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 7);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].left.children, 7u);
    EXPECT_EQ(tree.nodes[0].left.data.bits, 0xc0000001u);
    EXPECT_EQ(tree.nodes[0].right, BvhNode::zeros());
    EXPECT_EQ(tree.leaf_node_indices.get(7)->value, 0u);

    tree.insert_new_unchecked(box({5, 0, 0}, 1), 3);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].right.children, 3u);
    EXPECT_EQ(tree.leaf_node_indices.get(3)->value, 1u);

    tree.insert_new_unchecked(box({9, 0, 0}, 1), 4);
    EXPECT_EQ(tree.nodes.size(), 2u);
    EXPECT_EQ(tree.leaf_count(), 3u);
    EXPECT_TRUE(check_structure(tree, Expect{}));
}

TEST(Bvh, InsertionDescendsTowardsTheNearCluster) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 0);
    tree.insert_new_unchecked(box({100, 0, 0}, 1), 1);
    tree.insert_new_unchecked(box({1, 0, 0}, 1), 2);
    tree.insert_new_unchecked(box({101, 0, 0}, 1), 3);
    tree.insert_new_unchecked(box({0.5f, 1, 0}, 1), 4);
    tree.insert_new_unchecked(box({100.5f, 1, 0}, 1), 5);
    ASSERT_TRUE(check_structure(tree, Expect{}));
    EXPECT_EQ(root_side_of(tree, 0), root_side_of(tree, 2));
    EXPECT_EQ(root_side_of(tree, 0), root_side_of(tree, 4));
    EXPECT_EQ(root_side_of(tree, 1), root_side_of(tree, 3));
    EXPECT_EQ(root_side_of(tree, 1), root_side_of(tree, 5));
    EXPECT_NE(root_side_of(tree, 0), root_side_of(tree, 1));
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
}

TEST(Bvh, UpdateWithinTheLoosenedBoxChangesNothing) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_with_change_detection(box({0, 0, 0}, 1), 1, 0.05f);
    tree.insert_with_change_detection(box({3, 0, 0}, 1), 2, 0.05f);
    tree.insert_with_change_detection(box({6, 0, 0}, 1), 3, 0.05f);
    tree.refit(ws);
    tree.refit(ws);
    ASSERT_EQ(flags_of(tree, 3), 0u);
    const std::vector<BvhNodeWide> before = tree.nodes;

    // Stored box is the first box exactly (it was inserted, not updated); a shrunken box is inside.
    tree.insert_with_change_detection(box({6, 0, 0}, 0.9f), 3, 0.05f);
    EXPECT_EQ(tree.nodes, before);
    EXPECT_EQ(flags_of(tree, 3), 0u);
    tree.insert_or_update_partially(box({6, 0, 0}, 0.9f), 3, 0.05f);
    EXPECT_EQ(tree.nodes, before);
}

TEST(Bvh, UpdatePokingOutStoresTheLoosenedBoxAndMarksTheLeaf) {
    struct Case {
        const char* name;
        bool partial;
    };
    for (const Case c : {Case{"with change detection", false}, Case{"partially", true}}) {
        SCOPED_TRACE(c.name);
        Bvh tree;
        BvhWorkspace ws;
        for (std::uint32_t i = 0; i < 5; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
        tree.refit(ws);
        tree.refit(ws);
        // Every box spans y in [-1, 1]; the moved leaf pokes out above by 0.001.
        const std::uint32_t id = deep_leaf(tree);
        const Aabb old_box = tree.leaf_node(id)->aabb();
        const Aabb moved(old_box.mins + Vec3(0, 0.001f, 0), old_box.maxs + Vec3(0, 0.001f, 0));
        if (c.partial) {
            tree.insert_or_update_partially(moved, id, 0.05f);
        } else {
            tree.insert_with_change_detection(moved, id, 0.05f);
        }
        const BvhNode& leaf = *tree.leaf_node(id);
        EXPECT_EQ(leaf.aabb(), Aabb(moved.mins - Vec3::repeat(0.05f), moved.maxs + Vec3::repeat(0.05f)));
        EXPECT_EQ(leaf.data.bits & BOTH_FLAGS, BOTH_FLAGS);
        for (std::uint32_t i = 0; i < 5; ++i) {
            if (i != id) {
                EXPECT_EQ(flags_of(tree, i), 0u);
            }
        }
        // Only the full update keeps the ancestors enclosing before the refit.
        EXPECT_EQ(static_cast<bool>(check_structure(tree, Expect{true, false})), !c.partial);
        tree.refit(ws);
        EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    }
}

TEST(Bvh, UpdateWithoutMarginStoresTheExactBoxAndKeepsTheFlags) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 4; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
    tree.refit(ws);
    tree.refit(ws);
    for (const float margin : {0.0f, -1.0f, NaN}) {
        const Aabb smaller = box({3, 0, 0}, 0.25f);
        tree.insert_with_change_detection(smaller, 1, margin);
        EXPECT_EQ(tree.leaf_node(1)->aabb(), smaller);
        EXPECT_EQ(flags_of(tree, 1), 0u);
        EXPECT_TRUE(check_structure(tree, Expect{}));
    }
}

TEST(Bvh, RefitAgesTheChangeFlags) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 6; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(flags_of(tree, i), BOTH_FLAGS);
    tree.refit(ws);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(flags_of(tree, i), CHANGED_FLAG);
    EXPECT_TRUE(tree.leaf_node(2)->is_changed());
    tree.refit(ws);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(flags_of(tree, i), 0u);

    tree.insert_with_change_detection(box({30, 0, 0}, 1), 2, 0.1f);
    tree.refit(ws);
    EXPECT_EQ(flags_of(tree, 2), CHANGED_FLAG);
    EXPECT_EQ(flags_of(tree, 3), 0u);
    // The root slot above the moved leaf is changed too; the other root slot only if it holds it.
    EXPECT_TRUE(tree.nodes[0].slot(root_side_of(tree, 2)).is_changed());
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
}

TEST(Bvh, RefitCompactsAndRenumbersAfterRemovals) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 40; ++i) tree.insert_new_unchecked(box({1.5f * i, 0.3f * (i % 7), 0}, 1), i);
    for (std::uint32_t i = 0; i < 40; i += 3) tree.remove(i);
    EXPECT_TRUE(check_structure(tree, Expect{}));
    EXPECT_GT(tree.nodes.size(), tree.leaf_count() - 1);  // unreachable wide nodes linger
    tree.refit(ws);
    EXPECT_EQ(tree.nodes.size(), tree.leaf_count() - 1);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
}

TEST(Bvh, RemovingTheLastLeafEmptiesTheTree) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 5);
    tree.remove(5);
    EXPECT_TRUE(tree.nodes.empty());
    EXPECT_TRUE(tree.parents.empty());
    EXPECT_TRUE(tree.is_empty());
    tree.refit(ws);
    tree.optimize_incremental(ws);
    EXPECT_TRUE(query_tree(tree, box({0, 0, 0}, 10)).empty());
    tree.remove(5);   // absent
    tree.remove(99);  // beyond the map
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 5);
    EXPECT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(check_structure(tree, Expect{}));
}

TEST(Bvh, RemovingOneOfTwoRootLeavesKeepsTheOtherOnTheLeft) {
    for (const std::uint32_t removed : {10u, 20u}) {
        SCOPED_TRACE(removed);
        Bvh tree;
        tree.insert_new_unchecked(box({0, 0, 0}, 1), 10);
        tree.insert_new_unchecked(box({4, 0, 0}, 1), 20);
        tree.remove(removed);
        const std::uint32_t kept = removed == 10 ? 20 : 10;
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_EQ(tree.nodes[0].left.children, kept);
        EXPECT_EQ(tree.nodes[0].right, BvhNode::zeros());
        EXPECT_EQ(tree.leaf_node_indices.get(kept)->value, 0u);
        EXPECT_TRUE(check_structure(tree, Expect{}));
    }
}

TEST(Bvh, RemovingARootLeafPullsItsSiblingsWideNodeUp) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 0);
    tree.insert_new_unchecked(box({50, 0, 0}, 1), 1);
    tree.insert_new_unchecked(box({52, 0, 0}, 1), 2);
    tree.insert_new_unchecked(box({54, 0, 0}, 1), 3);
    tree.refit(ws);
    const std::uint32_t lone_side = root_side_of(tree, 0);
    ASSERT_TRUE(tree.nodes[0].slot(lone_side).is_leaf());
    tree.remove(0);
    EXPECT_TRUE(check_structure(tree, Expect{}));
    EXPECT_EQ(tree.nodes[0].leaf_count(), 3u);
    EXPECT_EQ(query_tree(tree, Aabb({-100, -100, -100}, {100, 100, 100})).size(), 3u);
}

TEST(Bvh, TouchingLeavesArePairedUnchangedOnesAreNot) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(Aabb({0, 0, 0}, {1, 1, 1}), 1);
    tree.insert_new_unchecked(Aabb({1, 0, 0}, {2, 1, 1}), 2);         // shares a face with 1
    tree.insert_new_unchecked(Aabb({2.5f, 0, 0}, {3.5f, 1, 1}), 3);  // apart
    tree.refit(ws);
    EXPECT_EQ(pairs_of(tree, ws), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}));
    tree.refit(ws);
    EXPECT_TRUE(pairs_of(tree, ws).empty());

    // One changed leaf is enough: 3 moves onto 2, which did not move.
    tree.insert_with_change_detection(Aabb({1.5f, 0, 0}, {2.5f, 1, 1}), 3, 0.01f);
    tree.refit(ws);
    EXPECT_EQ(pairs_of(tree, ws), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 3}}));
}

TEST(Bvh, SplitSelfIntersectionReportsThePairsInTheTraversalsOrder) {
    // A clustered field of boxes, some of them moved: the split traversal, cut at any size, must
    // give exactly the pairs of the whole traversal, in the same order.
    Bvh tree;
    BvhWorkspace ws;
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    };
    for (std::uint32_t id = 0; id < 400; ++id) {
        tree.insert_new_unchecked(box({next() * 20.0f, next() * 4.0f, next() * 20.0f}, 0.6f), id);
    }
    tree.refit(ws);
    tree.refit(ws);
    for (std::uint32_t id = 0; id < 400; id += 7) {
        tree.insert_with_change_detection(box({next() * 20.0f, next() * 4.0f, next() * 20.0f}, 0.6f), id, 0.01f);
    }
    tree.refit(ws);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> whole;
    tree.self_intersect(ws, [&](std::uint32_t a, std::uint32_t b) { whole.emplace_back(a, b); });
    ASSERT_GT(whole.size(), 50u);

    // Self-intersections cut at `leaves`, pairs of two subtrees at `pair_leaves`.
    struct Cut {
        std::uint32_t leaves;
        std::uint32_t pair_leaves;
    };
    for (const Cut cut : {Cut{1, 1}, Cut{2, 2}, Cut{2, 8}, Cut{7, 7}, Cut{7, 28}, Cut{64, 64}, Cut{64, 256}, Cut{1000, 1000}}) {
        std::vector<BvhSplitItem> items;
        tree.split_self_intersection(ws, cut.leaves, cut.pair_leaves, items);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> split;
        std::vector<BvhTraversalTask> stack;
        std::vector<std::uint32_t> subtrees;
        for (const BvhSplitItem& item : items) {
            if (!item.is_task) {
                split.emplace_back(item.leaf1, item.leaf2);
                continue;
            }
            tree.run_split_task(item.task, stack, subtrees,
                                [&](std::uint32_t a, std::uint32_t b) { split.emplace_back(a, b); });
        }
        EXPECT_EQ(split, whole) << "cut at " << cut.leaves << " leaves, pairs at " << cut.pair_leaves;

        // The same split into a span of limited room lists the rest of the walk in larger pieces
        // once the room runs short, and publishes every item as it is written.
        for (const std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{9}, std::size_t{40}, items.size()}) {
            std::vector<BvhSplitItem> into(std::max<std::size_t>(room, 1));
            std::atomic<std::size_t> published{0};
            const std::size_t count = tree.split_self_intersection_into(ws, cut.leaves, cut.pair_leaves, into, published);
            EXPECT_LE(count, into.size());
            EXPECT_EQ(published.load(), count);
            std::vector<std::pair<std::uint32_t, std::uint32_t>> limited;
            for (std::size_t i = 0; i < count; ++i) {
                if (!into[i].is_task) {
                    limited.emplace_back(into[i].leaf1, into[i].leaf2);
                    continue;
                }
                tree.run_split_task(into[i].task, stack, subtrees,
                                    [&](std::uint32_t a, std::uint32_t b) { limited.emplace_back(a, b); });
            }
            EXPECT_EQ(limited, whole) << "cut at " << cut.leaves << " leaves, pairs at " << cut.pair_leaves << ", room "
                                      << room;
        }
    }
}

TEST(Bvh, SingleLeafTreeAnswersQueriesAroundTheOrigin) {
    // The empty right slot of a one-leaf root is all zero; a query around the origin meets its box
    // but must neither report it nor loop back into the root.
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(box({5, 5, 5}, 1), 4);
    EXPECT_TRUE(query_tree(tree, box({0, 0, 0}, 1)).empty());
    EXPECT_EQ(query_tree(tree, box({0, 0, 0}, 10)), std::vector<std::uint32_t>{4});
    tree.refit(ws);
    EXPECT_TRUE(pairs_of(tree, ws).empty());
    int calls = 0;
    tree.self_intersect_node(ws, 0, [&](std::uint32_t, std::uint32_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Bvh, LeavesSpillsItsStackOnALeftDeepTree) {
    // Every box holds the query point, so each level pushes its right slot: the stack grows far
    // past its inline part.
    Bvh tree = left_chain(500, [](std::uint32_t) { return box({0, 0, 0}, 1); });
    ASSERT_TRUE(check_structure(tree, Expect{}));
    std::vector<std::uint32_t> found = query_tree(tree, box({0, 0, 0}, 0));
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 500u);
    for (std::uint32_t i = 0; i < 500; ++i) EXPECT_EQ(found[i], i);
}

TEST(Bvh, VeryDeepTreeSurvivesEveryOperation) {
    // Two hundred thousand levels: nothing may recurse once per level. Leaves are disjoint unit
    // boxes along x, so the traversal walks the whole chain without reporting a pair.
    const std::uint32_t n = 200000;
    Bvh tree = left_chain(n, [](std::uint32_t i) { return Aabb({1.0f * i, 0, 0}, {1.0f * i + 0.5f, 1, 1}); });
    BvhWorkspace ws;
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    EXPECT_TRUE(pairs_of(tree, ws).empty());
    EXPECT_EQ(query_tree(tree, Aabb({-1, 0, 0}, {1e7f, 1, 1})).size(), n);
    for (int call = 0; call < 3; ++call) tree.optimize_incremental(ws);
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    // A removal walks up to the root, so only a few (spread over the depths) are affordable.
    for (std::uint32_t i = 0; i < n; i += 1000) tree.remove(i);
    EXPECT_TRUE(check_structure(tree, Expect{}));
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    EXPECT_EQ(query_tree(tree, Aabb({-1, 0, 0}, {1e7f, 1, 1})).size(), n - n / 1000);
}

TEST(BvhBinnedRebuild, CoincidingCentroidsSplitInTheMiddleInInputOrder) {
    Bvh tree;
    for (std::uint32_t i = 0; i < 5; ++i) tree.insert_new_unchecked(box({0, 0, 0}, 1.0f + static_cast<float>(i)), i);
    std::vector<BvhNode> reordered;
    for (const std::uint32_t id : {3u, 0u, 4u, 2u, 1u}) reordered.push_back(*tree.leaf_node(id));
    tree.rebuild_range_binned(0, reordered);
    EXPECT_EQ(leaf_order(tree), (std::vector<std::uint32_t>{3, 0, 4, 2, 1}));
    EXPECT_EQ(tree.nodes[0].left.leaf_count(), 2u);
    EXPECT_EQ(tree.nodes[0].right.leaf_count(), 3u);
    EXPECT_TRUE(check_structure(tree, Expect{}));
}

TEST(BvhBinnedRebuild, TwoItemsWithOneCentroidKeepInputOrder) {
    // Boxes of different sizes about one centre, in either order; and a NaN box beside a finite one.
    const Aabb big = box({1, 2, 3}, 2.0f);
    const Aabb small = box({1, 2, 3}, 0.5f);
    const Aabb odd({NaN, 1.5f, 2.5f}, {NaN, 2.5f, 3.5f});
    const std::pair<Aabb, Aabb> cases[] = {{big, small}, {small, big}, {odd, small}, {small, odd}};
    for (const auto& [first, second] : cases) {
        Bvh tree;
        tree.insert_new_unchecked(first, 1);
        tree.insert_new_unchecked(second, 2);
        std::vector<BvhNode> items{*tree.leaf_node(2), *tree.leaf_node(1)};
        tree.rebuild_range_binned(0, items);
        EXPECT_EQ(leaf_order(tree), (std::vector<std::uint32_t>{2, 1}));
        EXPECT_TRUE(check_structure(tree, Expect{}));
    }
}

TEST(BvhBinnedRebuild, SplitAxisIsTheWidestCentroidSpreadTiesFavouringXThenY) {
    // Two items; P has the smaller centroid only on the expected axis, so the item that ends up
    // on the left tells which axis was split.
    struct Case {
        const char* name;
        Vec3 p;
        Vec3 q;
    };
    const Case cases[] = {
        {"all equal: x", {0, 1, 1}, {1, 0, 0}},
        {"x widest", {0, 1, 1}, {2, 0, 0}},
        {"y and z tie above x: y", {1, 0, 2}, {0, 2, 0}},
        {"z widest", {1, 1, 0}, {0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bvh tree;
        tree.insert_new_unchecked(box(c.q, 0.1f), 1);
        tree.insert_new_unchecked(box(c.p, 0.1f), 2);
        std::vector<BvhNode> items{*tree.leaf_node(1), *tree.leaf_node(2)};
        tree.rebuild_range_binned(0, items);
        EXPECT_EQ(tree.nodes[0].left.children, 2u);
        EXPECT_TRUE(check_structure(tree, Expect{}));
    }
}

TEST(BvhBinnedRebuild, SplitsAtTheCheapestPlane) {
    // Two far clusters along x: the cut falls between them whatever the input order.
    Bvh tree;
    std::vector<BvhNode> items;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const float x = (i % 2 == 0) ? 0.2f * static_cast<float>(i) : 100.0f + 0.2f * static_cast<float>(i);
        tree.insert_new_unchecked(box({x, 0, 0}, 0.5f), i);
    }
    tree.collect_leaves(0, items);
    tree.rebuild_range_binned(0, items);
    ASSERT_TRUE(check_structure(tree, Expect{}));
    EXPECT_EQ(tree.nodes[0].left.leaf_count(), 4u);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(root_side_of(tree, i), i % 2) << i;
}

TEST(BvhBinnedRebuild, SubnormalCentroidSpreadFallsBackToTheMiddleSplit) {
    // A centroid spread of one subnormal step makes the bin scale infinite; the items then all go
    // to the first bin as with a zero spread, instead of past the last bin.
    const float tiny = std::numeric_limits<float>::denorm_min();
    Bvh tree;
    const float xs[] = {0, tiny, 0, tiny};
    for (std::uint32_t i = 0; i < 4; ++i) tree.insert_new_unchecked(Aabb({xs[i], 0, 0}, {xs[i], 0, 0}), i);
    std::vector<BvhNode> items;
    tree.collect_leaves(0, items);
    const std::vector<std::uint32_t> input = leaf_order(tree);
    tree.rebuild_range_binned(0, items);
    EXPECT_EQ(leaf_order(tree), input);
    EXPECT_EQ(tree.nodes[0].left.leaf_count(), 2u);
    EXPECT_TRUE(check_structure(tree, Expect{}));
}

TEST(BvhBinnedRebuild, NonFiniteItemsStillGiveAValidTree) {
    const Aabb cases[] = {
        Aabb({NaN, 0, 0}, {NaN, 1, 1}),
        Aabb({-INF, -INF, -INF}, {INF, INF, INF}),
        Aabb({INF, 0, 0}, {INF, 1, 1}),
        Aabb({-F32_MAX, 0, 0}, {F32_MAX, 1, 1}),
    };
    for (const Aabb& odd : cases) {
        Bvh tree;
        for (std::uint32_t i = 0; i < 6; ++i) tree.insert_new_unchecked(box({2.0f * i, 0, 0}, 1), i);
        tree.insert_new_unchecked(odd, 6);
        tree.insert_new_unchecked(odd, 7);
        std::vector<BvhNode> items;
        tree.collect_leaves(0, items);
        tree.rebuild_range_binned(0, items);
        EXPECT_TRUE(check_structure(tree, Expect{}));
        EXPECT_EQ(tree.leaf_count(), 8u);
        std::vector<std::uint32_t> order = leaf_order(tree);
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    }
}

TEST(BvhBinnedRebuild, BinIndexConversionSaturates) {
    struct Case {
        float value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0.0f, 0u},           {-0.0f, 0u},         {-3.5f, 0u},          {NaN, 0u},
        {-INF, 0u},           {0.999f, 0u},        {7.99992f, 7u},       {8.5f, 8u},
        {4294967040.0f, 4294967040u}, {4294967296.0f, 0xFFFFFFFFu}, {1e30f, 0xFFFFFFFFu}, {INF, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(saturating_f32_to_u32(c.value), c.expected) << c.value;
}

TEST(BvhBinnedRebuild, FewerThanTwoItemsFail) {
    Bvh tree;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 0);
    std::vector<BvhNode> one{*tree.leaf_node(0)};
    EXPECT_EQ(panic_text([&] { tree.rebuild_range_binned(0, one); }), "assertion failed: leaves.len() > 1");
}

TEST(Bvh, InconsistentLeafMapStopsWithKeyNotPresent) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 5; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
    tree.leaf_node_indices.remove(deep_leaf(tree));  // the tree still holds that leaf
    EXPECT_EQ(panic_text([&] { tree.refit(ws); }), "key not present");
}

TEST(Bvh, SplitBoxStoreCountsTheListedIdsItFoundLeavesOf) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 9; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
    tree.remove(4);
    tree.refit(ws);
    // Leaf 0 moves out of its box, id 4 has no leaf, leaf 6 is listed without a box, and id 40 lies
    // beyond every leaf id.
    const std::vector<std::optional<Aabb>> boxes{box({0, 0.5f, 0}, 1), box({12, 0, 0}, 1), std::nullopt, box({0, 9, 0}, 1)};
    ws.begin_box_store(tree.leaf_node_indices.entries().size());
    for (const auto& [id, position] : {std::pair{0u, 0u}, std::pair{4u, 1u}, std::pair{6u, 2u}, std::pair{40u, 3u}}) {
        ASSERT_TRUE(ws.list_stored_box(id, position));
    }
    EXPECT_FALSE(ws.list_stored_box(6, 3));
    const BvhNode six = *tree.leaf_node(6);
    tree.split_store_boxes(ws, 1);
    ASSERT_FALSE(ws.growth_pieces.empty());
    for (std::size_t piece = 0; piece < ws.growth_pieces.size(); ++piece) tree.store_piece_boxes(ws, boxes, 0.1f, piece);
    EXPECT_EQ(tree.finish_store_boxes(ws, boxes, 0.1f), 2u);
    EXPECT_EQ(tree.leaf_node(0)->mins, Vec3(-1.1f, -0.6f, -1.1f));
    EXPECT_EQ(*tree.leaf_node(6), six);
    EXPECT_TRUE(check_structure(tree, Expect{}));
}

TEST(BvhOptimize, TwoLeavesOnlyAdvanceTheFrame) {
    Bvh tree;
    BvhWorkspace ws;
    tree.insert_new_unchecked(box({0, 0, 0}, 1), 0);
    tree.insert_new_unchecked(box({5, 0, 0}, 1), 1);
    const std::vector<BvhNodeWide> before = tree.nodes;
    for (std::uint32_t call = 1; call <= 4; ++call) {
        tree.optimize_incremental(ws);
        EXPECT_EQ(ws.optimization_frame, call);
        EXPECT_EQ(tree.nodes, before);
    }
}

TEST(BvhOptimize, OneLeafWithLeftoverWideNodes) {
    // Removals leave unreachable wide nodes until the refit; the top rebuild must not take the
    // one-leaf root's empty slot for an item.
    for (const std::uint32_t frame : {0u, 2u}) {
        SCOPED_TRACE(frame);
        Bvh tree;
        BvhWorkspace ws;
        // The kept leaf lies away from the origin, where the empty slot's zero box sits.
        for (std::uint32_t i = 0; i < 3; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
        tree.remove(0);
        tree.remove(1);
        ASSERT_GE(tree.nodes.size(), 2u);
        ws.optimization_frame = frame;
        tree.optimize_incremental(ws);
        EXPECT_TRUE(check_structure(tree, Expect{}));
        EXPECT_EQ(query_tree(tree, box({6, 0, 0}, 1)), std::vector<std::uint32_t>{2});
        tree.refit(ws);
        EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    }
}

TEST(BvhOptimize, FindOptimizationRootsTakesDisjointMidSizedSubtrees) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        tree.insert_new_unchecked(box({static_cast<float>(i % 10), static_cast<float>(i / 10 % 10), static_cast<float>(i / 100)}, 0.4f), i);
    }
    tree.refit(ws);
    std::uint32_t cursor = 0;
    tree.find_optimization_roots(ws, 0, cursor, 3, 0, 127);
    ASSERT_EQ(ws.optimization_roots.size(), 3u);
    std::set<std::uint32_t> leaves_seen;
    std::uint32_t total = 0;
    for (const std::uint32_t root : ws.optimization_roots) {
        const BvhNode& slot = tree.node(tree.parents[root]);
        EXPECT_EQ(slot.data.bits & BOTH_FLAGS, BOTH_FLAGS);
        EXPECT_GE(slot.leaf_count(), 3u);
        EXPECT_LT(slot.leaf_count(), 127u);
        total += slot.leaf_count();
        for (const std::uint32_t id : leaf_order(tree, root)) EXPECT_TRUE(leaves_seen.insert(id).second);
    }
    EXPECT_EQ(cursor, total);
}

TEST(BvhOptimize, CursorSweepsTheWholeTreeAndStartsOver) {
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        tree.insert_new_unchecked(box({static_cast<float>(i % 10), static_cast<float>(i / 10 % 10), static_cast<float>(i / 100)}, 0.4f), i);
    }
    tree.refit(ws);
    bool wrapped = false;
    std::uint32_t previous = ws.root_cursor;
    for (int call = 0; call < 400; ++call) {
        tree.optimize_incremental(ws);
        tree.refit(ws);
        ASSERT_LT(ws.root_cursor, 1000u);
        if (ws.root_cursor < previous) wrapped = true;
        previous = ws.root_cursor;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
}

TEST(Bvh, NonFiniteLeafDoesNotHideItsNeighbours) {
    // A leaf whose box went NaN can meet nothing, but the leaves around it must still be found:
    // its ancestors' boxes stay numeric.
    for (const bool nan_first : {true, false}) {
        SCOPED_TRACE(nan_first);
        Bvh tree;
        BvhWorkspace ws;
        const Aabb nan_box({NaN, NaN, NaN}, {NaN, NaN, NaN});
        if (nan_first) tree.insert_new_unchecked(nan_box, 0);
        for (std::uint32_t i = 1; i <= 6; ++i) tree.insert_new_unchecked(box({1.5f * i, 0, 0}, 1), i);
        if (!nan_first) tree.insert_new_unchecked(nan_box, 0);
        tree.refit(ws);
        ASSERT_TRUE(check_structure(tree, Expect{true, true}));
        const auto pairs = pairs_of(tree, ws);
        EXPECT_EQ(pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}));
        std::vector<std::uint32_t> found = query_tree(tree, box({5, 0, 0}, 100));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    }
}

TEST(Bvh, MergedBoundsPreferNumbersOverNaNAndKeepTheFirstOnTies) {
    // The union of two boxes per bound: a number beats a NaN whichever side it is on, and of two
    // equal bounds (+0 and -0 among them) the first is kept, so a refit gives the same bits as the
    // merges that built the boxes.
    struct Case {
        float a, b, min, max;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 1.0f, 2.0f},   {2.0f, 1.0f, 1.0f, 2.0f},   {NaN, 3.0f, 3.0f, 3.0f},
        {3.0f, NaN, 3.0f, 3.0f},    {-INF, INF, -INF, INF},     {0.0f, -0.0f, 0.0f, 0.0f},
        {-0.0f, 0.0f, -0.0f, -0.0f}, {-5.0f, NaN, -5.0f, -5.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(bvh_min(c.a, c.b)), std::bit_cast<std::uint32_t>(c.min));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(bvh_max(c.a, c.b)), std::bit_cast<std::uint32_t>(c.max));
    }
    EXPECT_TRUE(std::isnan(bvh_min(NaN, NaN)));
    EXPECT_TRUE(std::isnan(bvh_max(NaN, NaN)));
}

TEST(Bvh, AllNaNBoxesGiveAConsistentTree) {
    // NaN boxes make every cost NaN, so insertion always descends right: a chain as deep as the
    // tree is large.
    Bvh tree;
    BvhWorkspace ws;
    const Aabb nan_box({NaN, NaN, NaN}, {NaN, NaN, NaN});
    const std::uint32_t n = 1500;
    for (std::uint32_t i = 0; i < n; ++i) tree.insert_new_unchecked(nan_box, i);
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    EXPECT_TRUE(pairs_of(tree, ws).empty());
    EXPECT_TRUE(query_tree(tree, box({0, 0, 0}, 1e30f)).empty());
    for (int call = 0; call < 4; ++call) tree.optimize_incremental(ws);
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    for (std::uint32_t i = 0; i < n; i += 2) tree.remove(i);
    tree.refit(ws);
    EXPECT_TRUE(check_structure(tree, Expect{true, true}));
    EXPECT_EQ(tree.leaf_count(), n / 2);
}

TEST(Bvh, DegenerateBoxesKeepTheTreeConsistent) {
    // Identical boxes (every cost ties), flat boxes (every volume is zero) and infinite boxes.
    struct Case {
        const char* name;
        Aabb (*make)(std::uint32_t);
        std::size_t expected_pairs;
    };
    const std::uint32_t n = 64;
    const Case cases[] = {
        {"identical", [](std::uint32_t) { return box({1, 2, 3}, 0.5f); }, n * (n - 1) / 2},
        {"flat", [](std::uint32_t i) { return Aabb({2.0f * i, 0, 0}, {2.0f * i + 1, 1, 0}); }, 0},
        {"infinite", [](std::uint32_t) { return Aabb({-INF, -INF, -INF}, {INF, INF, INF}); }, n * (n - 1) / 2},
        {"points", [](std::uint32_t i) { return Aabb({1.0f * i, 0, 0}, {1.0f * i, 0, 0}); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bvh tree;
        BvhWorkspace ws;
        bvh_testing::BvhModel model;
        for (std::uint32_t i = 0; i < n; ++i) {
            tree.insert_new_unchecked(c.make(i), i);
            model.insert_new(i, c.make(i));
        }
        EXPECT_TRUE(check_structure(tree, Expect{}));
        for (int call = 0; call < 6; ++call) tree.optimize_incremental(ws);
        tree.refit(ws);
        model.refit();
        EXPECT_TRUE(check_structure(tree, Expect{true, true}));
        EXPECT_EQ(pairs_of(tree, ws).size(), c.expected_pairs);
        EXPECT_TRUE(bvh_testing::pairs_match(tree, ws, model));
        EXPECT_TRUE(bvh_testing::queries_match(tree, model, {box({1, 2, 3}, 0.1f), box({10, 0.5f, 0}, 1.5f)}));
        // Tied costs send insertions towards the smaller count, so the tree stays balanced.
        if (std::string(c.name) == "identical") {
            EXPECT_LE(depth_of(tree), 12u);
        }
    }
}

TEST(Bvh, FullUpdateKeepsBoxQueriesExactBeforeTheRefit) {
    // Continuous collision stores swept boxes with change detection and queries the tree at once:
    // a query that meets only the loosening margin of a moved leaf must still find it.
    Bvh tree;
    BvhWorkspace ws;
    for (std::uint32_t i = 0; i < 32; ++i) tree.insert_new_unchecked(box({3.0f * i, 0, 0}, 1), i);
    tree.refit(ws);
    const std::uint32_t id = deep_leaf(tree);
    const Aabb moved({200, 0, 0}, {201, 1, 1});
    tree.insert_with_change_detection(moved, id, 0.5f);
    EXPECT_TRUE(check_structure(tree, Expect{}));
    const Aabb margin_only({201.2f, 0, 0}, {201.4f, 1, 1});
    EXPECT_EQ(query_tree(tree, margin_only), std::vector<std::uint32_t>{id});
}

}  // namespace
}  // namespace fendry3d
