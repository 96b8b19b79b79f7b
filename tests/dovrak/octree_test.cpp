#include "dovrak/src/octree.hpp"

#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

// The block octree through what its readers see: the block id each cell holds, found by walking
// the node encoding, and the shape of the node array (leaves at the bottom, every freed block on the
// free list, no empty subtree left standing).

namespace dovrak {
namespace {

using test_support::panic_message;

using Cell = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// The block id held at cell (x, y, z), 0 when empty: a reader's walk of the encoding.
std::int32_t block_at(const SubLevelOctree& tree, std::int32_t x, std::int32_t y, std::int32_t z) {
    std::int32_t node = tree.nodes.at(0);
    for (std::int32_t s = tree.depth - 1; s >= 0 && node > 0; --s) {
        node = tree.nodes.at(static_cast<std::size_t>(node + SubLevelOctree::child_number(x, y, z, s)));
    }
    if (node > 0) ADD_FAILURE() << "the walk ended on an internal node";
    return node < 0 ? ~node : 0;
}

// Checks the node array's structure: leaves sit only at the bottom, no internal node has eight
// empty children, reachable blocks and the free list are disjoint, and together they account for
// every block handed out from `next_free`.
void expect_well_formed(const SubLevelOctree& tree) {
    std::set<std::int32_t> reachable;
    std::vector<std::pair<std::int32_t, std::int32_t>> stack{{0, 0}};  // node index, level
    while (!stack.empty()) {
        const auto [index, level] = stack.back();
        stack.pop_back();
        const std::int32_t node = tree.nodes.at(static_cast<std::size_t>(index));
        if (node < 0) {
            EXPECT_EQ(level, tree.depth) << "a leaf above the bottom at node " << index;
        }
        if (node <= 0) continue;
        ASSERT_LT(level, tree.depth) << "an internal node at the bottom";
        ASSERT_TRUE(reachable.insert(node).second) << "block " << node << " is used twice";
        bool any = false;
        for (std::int32_t i = 0; i < 8; ++i) {
            any |= tree.nodes.at(static_cast<std::size_t>(node + i)) != 0;
            stack.emplace_back(node + i, level + 1);
        }
        EXPECT_TRUE(any) << "node " << index << " has eight empty children and was not merged";
    }
    std::set<std::int32_t> freed;
    for (std::int32_t head = tree.free_head; head != -1;) {
        const std::int32_t first = head - 1;
        ASSERT_TRUE(freed.insert(first).second) << "the free list loops";
        EXPECT_FALSE(reachable.contains(first)) << "block " << first << " is both used and free";
        for (std::int32_t i = 1; i < 8; ++i) EXPECT_EQ(tree.nodes.at(static_cast<std::size_t>(first + i)), 0);
        head = tree.nodes.at(static_cast<std::size_t>(first));
    }
    EXPECT_EQ(static_cast<std::int32_t>(reachable.size() + freed.size()) * 8 + 1, tree.next_free);
    EXPECT_LE(static_cast<std::size_t>(tree.next_free), tree.nodes.size());
}

TEST(SubLevelOctree, StartsEmptyWith256Nodes) {
    const SubLevelOctree tree(6);
    EXPECT_EQ(tree.nodes.size(), 256u);
    EXPECT_EQ(tree.depth, 6);
    EXPECT_EQ(tree.next_free, 1);
    EXPECT_EQ(tree.free_head, -1);
    EXPECT_EQ(block_at(tree, 0, 0, 0), 0);
    EXPECT_EQ(block_at(tree, 63, 63, 63), 0);
}

TEST(SubLevelOctree, DepthZeroIsASingleCell) {
    SubLevelOctree tree(0);
    EXPECT_TRUE(tree.insert(0, 0, 0, 7));
    EXPECT_EQ(block_at(tree, 0, 0, 0), 7);
    // Every coordinate names the one cell.
    EXPECT_EQ(block_at(tree, 5, -3, 12), 7);
    EXPECT_TRUE(tree.insert(0, 0, 0, 7));
    EXPECT_TRUE(tree.insert(9, 9, 9, -1));
    EXPECT_EQ(tree.nodes[0], 0);
    EXPECT_TRUE(tree.insert(0, 0, 0, -1));  // the root is written even when already empty
    EXPECT_EQ(tree.next_free, 1);
}

TEST(SubLevelOctree, CellsHoldWhatWasLastWrittenThere) {
    SubLevelOctree tree(4);
    EXPECT_TRUE(tree.insert(1, 2, 3, 5));
    EXPECT_TRUE(tree.insert(15, 0, 15, 9));
    EXPECT_TRUE(tree.insert(1, 2, 4, 5));
    EXPECT_EQ(block_at(tree, 1, 2, 3), 5);
    EXPECT_EQ(block_at(tree, 15, 0, 15), 9);
    EXPECT_EQ(block_at(tree, 1, 2, 4), 5);
    EXPECT_EQ(block_at(tree, 2, 2, 3), 0);
    EXPECT_TRUE(tree.insert(1, 2, 3, 6));  // overwritten with another id
    EXPECT_EQ(block_at(tree, 1, 2, 3), 6);
    expect_well_formed(tree);
}

TEST(SubLevelOctree, RewritingABlockReportsAChangeAndRemovingFromEmptySpaceDoesNot) {
    SubLevelOctree tree(3);
    EXPECT_TRUE(tree.insert(2, 3, 4, 8));
    EXPECT_TRUE(tree.insert(2, 3, 4, 8));  // the bottom node is not compared
    const std::vector<std::int32_t> before = tree.nodes;
    const std::int32_t next_free = tree.next_free;
    // A cell whose whole octant is empty stops at the first empty node.
    EXPECT_FALSE(tree.insert(7, 7, 7, -1));
    // The empty sibling of the block shares its parent, so the walk reaches the bottom and reports
    // a change, though nothing changes.
    EXPECT_TRUE(tree.insert(2, 3, 5, -1));
    EXPECT_EQ(block_at(tree, 2, 3, 4), 8);
    SubLevelOctree empty(3);
    EXPECT_FALSE(empty.insert(1, 1, 1, -1));
    EXPECT_EQ(empty.next_free, 1);
    EXPECT_EQ(tree.nodes, before);
    EXPECT_EQ(tree.next_free, next_free);
}

TEST(SubLevelOctree, CoordinatesWrapOntoTheCube) {
    SubLevelOctree tree(6);
    struct Case {
        Cell written;
        Cell read;
    };
    const Case cases[] = {
        {{-1, -1, -1}, {63, 63, 63}},
        {{64, 65, 130}, {0, 1, 2}},
        {{-64, 0, -63}, {0, 0, 1}},
    };
    std::int32_t id = 1;
    for (const Case& c : cases) {
        const auto [x, y, z] = c.written;
        const auto [rx, ry, rz] = c.read;
        ASSERT_TRUE(tree.insert(x, y, z, id));
        EXPECT_EQ(block_at(tree, rx, ry, rz), id) << x << " " << y << " " << z;
        ++id;
    }
    expect_well_formed(tree);
}

TEST(SubLevelOctree, RemovingEveryBlockEmptiesTheRootAndRefillingReusesTheFreedBlocks) {
    SubLevelOctree tree(5);
    std::vector<Cell> cells;
    for (std::int32_t i = 0; i < 40; ++i) cells.emplace_back(i % 32, (i * 7) % 32, (i * 13) % 32);
    for (const auto& [x, y, z] : cells) tree.insert(x, y, z, 3);
    const std::int32_t used = tree.next_free;
    const std::size_t length = tree.nodes.size();

    for (const auto& [x, y, z] : cells) tree.insert(x, y, z, -1);
    EXPECT_EQ(tree.nodes[0], 0);
    EXPECT_NE(tree.free_head, -1);
    expect_well_formed(tree);  // every block handed out is now on the free list

    for (const auto& [x, y, z] : cells) tree.insert(x, y, z, 4);
    EXPECT_EQ(tree.next_free, used);
    EXPECT_EQ(tree.nodes.size(), length);
    for (const auto& [x, y, z] : cells) EXPECT_EQ(block_at(tree, x, y, z), 4);
    expect_well_formed(tree);
}

TEST(SubLevelOctree, TheThirtySecondSplitGrowsTheArrayByHalf) {
    // One insertion into an empty tree splits once per level.
    SubLevelOctree thirty_one(31);
    thirty_one.insert(0, 0, 0, 1);
    EXPECT_EQ(thirty_one.nodes.size(), 256u);

    SubLevelOctree thirty_two(32);
    thirty_two.insert(-1, 0, -1, 1);
    EXPECT_EQ(thirty_two.nodes.size(), 384u);
    EXPECT_EQ(block_at(thirty_two, -1, 0, -1), 1);
    expect_well_formed(thirty_two);
}

TEST(SubLevelOctree, GrowthIsOneAndAHalfTimesUntilTheBufferIsFull) {
    const std::pair<std::int64_t, std::int64_t> steps[] = {
        {256, 384}, {384, 576}, {576, 864}, {864, 1296}, {1'000'000'000, 1'500'000'000}, {3, 5},
    };
    for (const auto& [from, to] : steps) EXPECT_EQ(SubLevelOctree::grown_length(from), to) << from;
    for (const std::int64_t full : {std::int64_t{1'500'000'000}, SubLevelOctree::MAX_NODES}) {
        EXPECT_EQ(panic_message([&] { SubLevelOctree::grown_length(full); }), "Octree buffer is full") << full;
    }
}

TEST(SubLevelOctree, GrowingKeepsEveryBlock) {
    SubLevelOctree tree(6);
    std::map<Cell, std::int32_t> model;
    for (std::int32_t x = 0; x < 64; x += 3) {
        for (std::int32_t z = 0; z < 64; z += 5) {
            const std::int32_t id = 1 + (x * 64 + z) % 100;
            tree.insert(x, (x + z) % 64, z, id);
            model[{x, (x + z) % 64, z}] = id;
        }
    }
    EXPECT_GT(tree.nodes.size(), 256u);
    for (const auto& [cell, id] : model) {
        const auto [x, y, z] = cell;
        EXPECT_EQ(block_at(tree, x, y, z), id);
    }
    expect_well_formed(tree);
}

// Random insertions and removals against a map of cells: the tree answers like the map after every
// change, and stays well formed.
TEST(SubLevelOctree, MatchesAMapUnderRandomChurn) {
    for (const std::int32_t depth : {1, 3, 6}) {
        SubLevelOctree tree(depth);
        std::map<Cell, std::int32_t> model;
        std::mt19937 random(1234u + static_cast<unsigned>(depth));
        const std::int32_t size = 1 << depth;
        std::uniform_int_distribution<std::int32_t> coordinate(0, size - 1);
        std::uniform_int_distribution<std::int32_t> action(0, 2);  // one change in three is a removal
        std::uniform_int_distribution<std::int32_t> block_id(1, 5);
        for (int round = 0; round < 3000; ++round) {
            const Cell cell{coordinate(random), coordinate(random), coordinate(random)};
            const auto [x, y, z] = cell;
            const std::int32_t id = action(random) == 0 ? -1 : block_id(random);
            const bool was_empty = !model.contains(cell);
            const bool changed = tree.insert(x, y, z, id);
            if (id == -1) {
                model.erase(cell);
                // A removal from an empty cell may stop early; a removal of a block never does.
                if (!was_empty) {
                    EXPECT_TRUE(changed);
                }
            } else {
                model[cell] = id;
                EXPECT_TRUE(changed);
            }
            ASSERT_EQ(block_at(tree, x, y, z), id == -1 ? 0 : id);
        }
        for (std::int32_t x = 0; x < size; ++x) {
            for (std::int32_t y = 0; y < size; ++y) {
                for (std::int32_t z = 0; z < size; ++z) {
                    const auto found = model.find({x, y, z});
                    ASSERT_EQ(block_at(tree, x, y, z), found == model.end() ? 0 : found->second);
                }
            }
        }
        expect_well_formed(tree);
    }
}

TEST(SubLevelOctree, MergeCollapsesOnlyInternalNodesWithEightEmptyChildren) {
    SubLevelOctree tree(2);
    tree.insert(0, 0, 0, 5);
    tree.insert(3, 3, 3, 6);
    const std::vector<std::int32_t> before = tree.nodes;
    tree.merge(0);  // children are occupied
    const std::int32_t first = tree.nodes[0];
    tree.merge(first + SubLevelOctree::child_number(0, 0, 0, 1));  // one occupied leaf below
    EXPECT_EQ(tree.nodes, before);
    // A leaf has nothing below it.
    const std::int32_t child = tree.nodes[static_cast<std::size_t>(first)];
    tree.merge(child + SubLevelOctree::child_number(0, 0, 0, 0));
    EXPECT_EQ(tree.nodes, before);
    expect_well_formed(tree);
}

TEST(SubLevelOctree, RejectsWhatWouldCorruptTheNodeArray) {
    EXPECT_EQ(panic_message([] { SubLevelOctree tree(33); }), "Octree depth out of range");
    EXPECT_EQ(panic_message([] { SubLevelOctree tree(-1); }), "Octree depth out of range");
    SubLevelOctree tree(3);
    tree.insert(1, 1, 1, 2);
    const std::vector<std::int32_t> before = tree.nodes;
    for (const std::int32_t value : {-2, -100, INT32_MIN}) {
        EXPECT_EQ(panic_message([&] { tree.insert(1, 1, 1, value); }), "Invalid octree block id") << value;
    }
    for (const std::int32_t index : {-1, 256, INT32_MAX}) {
        EXPECT_EQ(panic_message([&] { tree.merge(index); }), "Octree node index out of range") << index;
    }
    EXPECT_EQ(tree.nodes, before);
}

TEST(OctreeChunkSection, HoldsTwoEmptyRegionOctreesOf64Cells) {
    const OctreeChunkSection region;
    for (const SubLevelOctree* tree : {&region.solid, &region.fluid}) {
        EXPECT_EQ(tree->depth, 6);
        EXPECT_EQ(tree->nodes.size(), 256u);
        EXPECT_EQ(tree->nodes[0], 0);
    }
}

}  // namespace
}  // namespace dovrak
