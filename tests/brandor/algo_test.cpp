#include "brandor/src/algo.hpp"

#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// The octree pair search against a brute-force scan of every block pair, for sub-levels and for a
// chart's region octrees, at several relative poses; then its edge cases one by one.

namespace vlx_brandor {
namespace {

using dovrak::BlockPos;
using dovrak::OctreeChunkSection;
using dovrak::SubLevelOctree;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;
using test_support::panic_message;

// A block of a test level and the id it holds.
struct Block {
    BlockPos pos;
    std::int32_t id = 1;
};

// A sub-level record over the inclusive bounds min … max with `blocks` in its octree.
ActiveLevelColliderInfo make_level(const BlockPos& min, const BlockPos& max, const std::array<double, 3>& origin,
                                   const std::vector<Block>& blocks) {
    ActiveLevelColliderInfo level(brandor::ColliderHandle::invalid(), 0);
    level.min = min;
    level.max = max;
    level.origin = origin;
    level.octree.emplace(octree_depth(min, max));
    for (const Block& block : blocks) {
        level.octree->insert(block.pos.x - min.x, block.pos.y - min.y, block.pos.z - min.z, block.id);
    }
    return level;
}

// Puts `id` into chart `chart`'s solid (or fluid) region octree at block `pos`.
void put_chart_block(CorvelSceneData& side, std::uint16_t chart, const BlockPos& pos, bool fluid,
                     std::int32_t id = 1) {
    ChartData& data = side.chart_data[chart];
    OctreeChunkSection& region = data.octree_chunks[dovrak::octree_chunk_key(
        dovrak::region_coord(pos.x), dovrak::region_coord(pos.y), dovrak::region_coord(pos.z))];
    SubLevelOctree& tree = fluid ? region.fluid : region.solid;
    tree.insert(dovrak::cell_in_region(pos.x), dovrak::cell_in_region(pos.y), dovrak::cell_in_region(pos.z), id);
}

std::vector<Block> random_blocks(std::mt19937& rng, const BlockPos& min, const BlockPos& max, double fill) {
    std::bernoulli_distribution solid(fill);
    std::uniform_int_distribution<std::int32_t> id(1, 4);
    std::vector<Block> blocks;
    for (std::int32_t x = min.x; x <= max.x; ++x)
        for (std::int32_t y = min.y; y <= max.y; ++y)
            for (std::int32_t z = min.z; z <= max.z; ++z)
                if (solid(rng)) blocks.push_back({{x, y, z}, id(rng)});
    return blocks;
}

// The box of other-level blocks that a block of `a` at `pos` meets, as the search's leaf test
// defines it (blocks whose cell covers the block's bounding sphere), worked out directly for one
// block without any octree.
struct LeafBox {
    std::array<std::int64_t, 3> lo{}, hi{};
    bool contains(const BlockPos& p) const {
        const std::array<std::int64_t, 3> q{p.x, p.y, p.z};
        for (int i = 0; i < 3; ++i)
            if (q[i] < lo[i] || q[i] > hi[i]) return false;
        return true;
    }
};

LeafBox leaf_box(const ActiveLevelColliderInfo& a, const BlockPos& pos, const Pose& pose, float margin,
                 const std::array<double, 3>& b_origin) {
    const Vec3 corner = pose.transform_point({static_cast<float>(a.min->x - (*a.origin)[0]),
                                              static_cast<float>(a.min->y - (*a.origin)[1]),
                                              static_cast<float>(a.min->z - (*a.origin)[2])});
    const Vec3 local{static_cast<float>(pos.x - a.min->x) + 0.5f, static_cast<float>(pos.y - a.min->y) + 0.5f,
                     static_cast<float>(pos.z - a.min->z) + 0.5f};
    const Vec3 c = pose.rotation.rotate(local) + corner;
    const float r = 0.5f * 1.7321f + margin;
    LeafBox box;
    for (int i = 0; i < 3; ++i) {
        box.lo[i] = static_cast<std::int64_t>(std::floor(double(c[i]) - double(r) + b_origin[i]));
        box.hi[i] = static_cast<std::int64_t>(std::floor(double(c[i]) + double(r) + b_origin[i]));
    }
    return box;
}

// Every pair of an A block and a B block whose leaf box holds the B block, sorted.
std::vector<BlockPair> brute_force(const ActiveLevelColliderInfo& a, const std::vector<Block>& a_blocks,
                                   const std::vector<BlockPos>& b_blocks, const Pose& pose, float margin,
                                   const std::array<double, 3>& b_origin) {
    std::vector<BlockPair> pairs;
    for (const Block& block : a_blocks) {
        const LeafBox box = leaf_box(a, block.pos, pose, margin, b_origin);
        for (const BlockPos& b : b_blocks)
            if (box.contains(b)) pairs.emplace_back(b, block.pos);
    }
    std::sort(pairs.begin(), pairs.end(), [](const BlockPair& l, const BlockPair& r) {
        return std::tie(l.first.x, l.first.y, l.first.z, l.second.x, l.second.y, l.second.z) <
               std::tie(r.first.x, r.first.y, r.first.z, r.second.x, r.second.y, r.second.z);
    });
    return pairs;
}

std::vector<BlockPair> sorted(std::vector<BlockPair> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const BlockPair& l, const BlockPair& r) {
        return std::tie(l.first.x, l.first.y, l.first.z, l.second.x, l.second.y, l.second.z) <
               std::tie(r.first.x, r.first.y, r.first.z, r.second.x, r.second.y, r.second.z);
    });
    return pairs;
}

std::string describe(const BlockPair& p) {
    return "(" + std::to_string(p.first.x) + "," + std::to_string(p.first.y) + "," + std::to_string(p.first.z) +
           ")-(" + std::to_string(p.second.x) + "," + std::to_string(p.second.y) + "," +
           std::to_string(p.second.z) + ")";
}

// Blocks whose unit cubes overlap for certain: centres less than one block apart. Every such pair
// must be among the candidates, whatever the leaf test's rounding.
bool surely_touching(const ActiveLevelColliderInfo& a, const BlockPos& pa, const BlockPos& pb, const Pose& pose,
                     const std::array<double, 3>& b_origin) {
    const Vec3 a_centre = pose.transform_point({static_cast<float>(pa.x + 0.5 - (*a.origin)[0]),
                                                static_cast<float>(pa.y + 0.5 - (*a.origin)[1]),
                                                static_cast<float>(pa.z + 0.5 - (*a.origin)[2])});
    const double dx = a_centre.x - (pb.x + 0.5 - b_origin[0]);
    const double dy = a_centre.y - (pb.y + 0.5 - b_origin[1]);
    const double dz = a_centre.z - (pb.z + 0.5 - b_origin[2]);
    return std::sqrt(dx * dx + dy * dy + dz * dz) < 0.999;
}

// The relative poses the properties are checked at, A's frame in B's frame: chosen ones, then
// random ones from a fixed seed.
std::vector<Pose> test_poses() {
    std::vector<Pose> poses{
        Pose::from_translation({0.0f, 0.0f, 0.0f}),
        Pose::from_translation({0.37f, -1.21f, 2.5f}),
        Pose(Quat::from_axis_angle({0.0f, 1.0f, 0.0f}, fendry3d::PI / 2.0f), {1.0f, 0.5f, -0.25f}),
        Pose(Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, fendry3d::PI / 4.0f), {-2.0f, 1.0f, 0.0f}),
        Pose(Quat::from_axis_angle(Vec3{1.0f, 2.0f, -0.5f}.normalize(), 0.9f), {0.7f, -0.3f, 1.9f}),
        Pose(Quat::from_axis_angle(Vec3{-0.3f, 0.1f, 1.0f}.normalize(), 2.6f), {-1.4f, 2.2f, -0.8f}),
    };
    std::mt19937 rng(101);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 10; ++i) {
        const Vec3 axis = Vec3{unit(rng), unit(rng), unit(rng) + 0.01f}.normalize();
        poses.emplace_back(Quat::from_axis_angle(axis, 3.1f * unit(rng)),
                           Vec3{2.5f * unit(rng), 2.5f * unit(rng), 2.5f * unit(rng)});
    }
    return poses;
}

constexpr float MARGIN = 0.005f;

void expect_same_pairs(const std::vector<BlockPair>& found, const std::vector<BlockPair>& expected,
                       const std::string& what) {
    const std::vector<BlockPair> got = sorted(found);
    EXPECT_EQ(got.size(), found.size());
    // No pair twice.
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << what << ": a pair found twice";
    if (got != expected) {
        std::string missing, extra;
        for (const BlockPair& p : expected)
            if (!std::binary_search(got.begin(), got.end(), p, [](const BlockPair& l, const BlockPair& r) {
                    return std::tie(l.first.x, l.first.y, l.first.z, l.second.x, l.second.y, l.second.z) <
                           std::tie(r.first.x, r.first.y, r.first.z, r.second.x, r.second.y, r.second.z);
                }))
                missing += describe(p) + " ";
        for (const BlockPair& p : got)
            if (std::find(expected.begin(), expected.end(), p) == expected.end()) extra += describe(p) + " ";
        ADD_FAILURE() << what << ": missing " << missing << "extra " << extra;
    }
}

TEST(FindCollisionPairs, SubLevelPairsMatchABruteForceScan) {
    const BlockPos a_min{3, -2, 5}, a_max{9, 3, 11};
    const BlockPos b_min{-4, 0, -4}, b_max{4, 6, 3};
    for (const std::uint32_t seed : {11u, 29u, 47u}) {
        std::mt19937 rng(seed);
        const std::vector<Block> a_blocks = random_blocks(rng, a_min, a_max, 0.45);
        const std::vector<Block> b_blocks = random_blocks(rng, b_min, b_max, 0.35);
        const ActiveLevelColliderInfo a = make_level(a_min, a_max, {6.0, 0.5, 8.25}, a_blocks);
        const ActiveLevelColliderInfo b = make_level(b_min, b_max, {0.5, 3.0, -0.5}, b_blocks);
        std::vector<BlockPos> b_positions;
        for (const Block& block : b_blocks) b_positions.push_back(block.pos);
        const CorvelSceneData side;

        std::size_t total = 0;
        for (const Pose& pose : test_poses()) {
            const std::vector<BlockPair> found =
                find_collision_pairs(a, &b, pose, MARGIN, PAIR_SEARCH_PARALLEL_THRESHOLD, false, side, 0);
            const std::vector<BlockPair> expected = brute_force(a, a_blocks, b_positions, pose, MARGIN, *b.origin);
            expect_same_pairs(found, expected, "seed " + std::to_string(seed));
            for (const Block& pa : a_blocks)
                for (const BlockPos& pb : b_positions)
                    if (surely_touching(a, pa.pos, pb, pose, *b.origin)) {
                        EXPECT_NE(std::find(found.begin(), found.end(), BlockPair(pb, pa.pos)), found.end())
                            << "touching pair " << describe({pb, pa.pos}) << " not found";
                    }
            total += found.size();
        }
        // The poses bring the levels into real contact.
        EXPECT_GT(total, 50u) << "seed " << seed;
    }
}

TEST(FindCollisionPairs, ChartPairsMatchABruteForceScanOfTheChosenOctrees) {
    // Chart blocks on both sides of region and section borders, with negative coordinates.
    const BlockPos a_min{0, 0, 0}, a_max{5, 4, 6};
    for (const std::uint32_t seed : {5u, 17u, 23u}) {
        std::mt19937 rng(seed);
        const std::vector<Block> a_blocks = random_blocks(rng, a_min, a_max, 0.5);
        const ActiveLevelColliderInfo a = make_level(a_min, a_max, {2.5, 2.0, 3.0}, a_blocks);
        CorvelSceneData side;
        std::vector<BlockPos> solid, fluid;
        std::bernoulli_distribution is_fluid(0.3);
        for (const Block& block : random_blocks(rng, {-68, -5, -66}, {-58, 3, -60}, 0.4)) {
            const bool f = is_fluid(rng);
            put_chart_block(side, 3, block.pos, f, block.id);
            (f ? fluid : solid).push_back(block.pos);
        }
        // Another chart's blocks are never seen.
        put_chart_block(side, 4, {-63, 0, -63}, false);

        for (const Pose& base : test_poses()) {
            const Pose pose(base.rotation, base.translation + Vec3{-63.0f, -1.0f, -63.0f});
            for (const bool want_fluid : {false, true}) {
                const std::vector<BlockPair> found =
                    find_collision_pairs(a, nullptr, pose, MARGIN, PAIR_SEARCH_PARALLEL_THRESHOLD, want_fluid, side, 3);
                const std::vector<BlockPair> expected =
                    brute_force(a, a_blocks, want_fluid ? fluid : solid, pose, MARGIN, {0.0, 0.0, 0.0});
                expect_same_pairs(found, expected,
                                  "seed " + std::to_string(seed) + (want_fluid ? " fluid" : " solid"));
                EXPECT_FALSE(expected.empty());
            }
        }
    }
}

TEST(FindCollisionPairs, PoolAndCallingThreadGiveTheSamePairsInTheSameOrder) {
    // A solid 16³ level resting on a 40×2×40 floor, so that its later passes hold many items.
    std::mt19937 rng(3);
    const std::vector<Block> a_blocks = random_blocks(rng, {0, 0, 0}, {15, 15, 15}, 1.0);
    const ActiveLevelColliderInfo a = make_level({0, 0, 0}, {15, 15, 15}, {8.0, 8.0, 8.0}, a_blocks);
    CorvelSceneData side;
    for (std::int32_t x = -12; x < 28; ++x)
        for (std::int32_t z = -12; z < 28; ++z)
            for (std::int32_t y = -2; y < 0; ++y) put_chart_block(side, 0, {x, y, z}, false);
    const Pose pose(Quat::from_axis_angle({0.0f, 1.0f, 0.0f}, 0.3f), {8.0f, 7.5f, 8.0f});

    const std::vector<BlockPair> serial =
        find_collision_pairs(a, nullptr, pose, MARGIN, std::numeric_limits<std::size_t>::max(), false, side, 0);
    ASSERT_GT(serial.size(), 200u);
    for (const std::size_t threshold : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{511},
                                        std::size_t{512}, std::size_t{513}, PAIR_SEARCH_PARALLEL_THRESHOLD}) {
        for (int run = 0; run < 3; ++run) {
            EXPECT_EQ(find_collision_pairs(a, nullptr, pose, MARGIN, threshold, false, side, 0), serial)
                << "threshold " << threshold;
        }
    }
}

TEST(FindCollisionPairs, SingleBlockLevelPairsAtOnce) {
    // Depth 0: the root is the block itself.
    const ActiveLevelColliderInfo a = make_level({7, 7, 7}, {7, 7, 7}, {7.5, 7.5, 7.5}, {{{7, 7, 7}, 2}});
    ASSERT_EQ(a.octree->depth, 0);
    CorvelSceneData side;
    put_chart_block(side, 0, {10, 4, -3}, false);
    put_chart_block(side, 0, {11, 4, -3}, false);
    // The block's centre at (10.5, 4.5, -2.5): it meets (10, 4, -3) and its neighbour.
    const std::vector<BlockPair> found = find_collision_pairs(a, nullptr, Pose::from_translation({10.5f, 4.5f, -2.5f}),
                                                              MARGIN, PAIR_SEARCH_PARALLEL_THRESHOLD, false, side, 0);
    const std::vector<BlockPair> expected{{{10, 4, -3}, {7, 7, 7}}, {{11, 4, -3}, {7, 7, 7}}};
    EXPECT_EQ(found, expected);
}

TEST(FindCollisionPairs, EmptyLevelFindsNothing) {
    const ActiveLevelColliderInfo a = make_level({0, 0, 0}, {7, 7, 7}, {4.0, 4.0, 4.0}, {});
    ASSERT_EQ(a.octree->nodes[0], 0);
    CorvelSceneData side;
    for (std::int32_t x = -8; x < 8; ++x)
        for (std::int32_t y = -8; y < 8; ++y)
            for (std::int32_t z = -8; z < 8; ++z) put_chart_block(side, 0, {x, y, z}, false);
    EXPECT_TRUE(find_collision_pairs(a, nullptr, Pose::identity(), MARGIN, 1, false, side, 0).empty());
}

// At the leaves, margins that make the sphere's diameter 2 or more probe 2×2×2-block cells and
// report each occupied one by its origin, which need not be a block itself.
TEST(FindCollisionPairs, WideMarginsReportCoarseCellsByTheirOrigin) {
    struct Case {
        float margin;
        std::vector<BlockPair> expected;
    };
    const std::vector<Case> cases{
        {0.0f, {{{1, 1, 1}, {0, 0, 0}}}},
        {0.005f, {{{1, 1, 1}, {0, 0, 0}}}},
        {0.1339f, {{{1, 1, 1}, {0, 0, 0}}}},  // radius 0.99995: still single blocks
        {0.134f, {{{0, 0, 0}, {0, 0, 0}}}},   // radius 1.00005: cells of 2
        {0.2f, {{{0, 0, 0}, {0, 0, 0}}}},
    };
    const ActiveLevelColliderInfo a = make_level({0, 0, 0}, {0, 0, 0}, {0.0, 0.0, 0.0}, {{{0, 0, 0}, 1}});
    CorvelSceneData side;
    put_chart_block(side, 0, {1, 1, 1}, false);
    for (const Case& c : cases) {
        EXPECT_EQ(find_collision_pairs(a, nullptr, Pose::identity(), c.margin, 256, false, side, 0), c.expected)
            << "margin " << c.margin;
    }
}

// A sub-level's octree reads only the low bits of a coordinate, so cells before its lower bound or
// beyond its cube would alias cells inside it: the search never probes them.
TEST(FindCollisionPairs, OtherSubLevelIsNotProbedOutsideItsCube) {
    struct Case {
        Vec3 centre;  // of A's single block, in B's frame
        std::vector<BlockPair> expected;
    };
    // B: bounds (0, 0, 0)..(1, 1, 1) (a 2³ cube), one block at its lower corner, origin 0.
    const std::vector<Case> cases{
        {{0.5f, 0.5f, 0.5f}, {{{10, 20, 30}, {0, 0, 0}}}},
        {{-0.4f, 0.5f, 0.5f}, {{{10, 20, 30}, {0, 0, 0}}}},
        {{-1.5f, 0.5f, 0.5f}, {}},  // would alias cell 0 from cell −2
        {{2.5f, 0.5f, 0.5f}, {}},   // would alias cell 0 from cell 2
        {{0.5f, 2.6f, 0.5f}, {}},
        {{0.5f, 0.5f, -1.2f}, {}},
    };
    const ActiveLevelColliderInfo a = make_level({0, 0, 0}, {0, 0, 0}, {0.5, 0.5, 0.5}, {{{0, 0, 0}, 1}});
    const ActiveLevelColliderInfo b = make_level({10, 20, 30}, {11, 21, 31}, {10.0, 20.0, 30.0}, {{{10, 20, 30}, 1}});
    const CorvelSceneData side;
    for (const Case& c : cases) {
        EXPECT_EQ(find_collision_pairs(a, &b, Pose::from_translation(c.centre), MARGIN, 256, false, side, 0),
                  c.expected)
            << "centre " << c.centre.x << "," << c.centre.y << "," << c.centre.z;
    }
}

TEST(FindCollisionPairs, BlocksAwayFromTheChartsRegionsMeetNothing) {
    std::mt19937 rng(9);
    const ActiveLevelColliderInfo a =
        make_level({0, 0, 0}, {3, 3, 3}, {2.0, 2.0, 2.0}, random_blocks(rng, {0, 0, 0}, {3, 3, 3}, 1.0));
    CorvelSceneData side;
    put_chart_block(side, 0, {5, 5, 5}, false);
    // Other regions and charts without records, a chart without any data, and the wrong octree.
    EXPECT_TRUE(find_collision_pairs(a, nullptr, Pose::from_translation({200.0f, 5.0f, 5.0f}), MARGIN, 256, false,
                                     side, 0)
                    .empty());
    EXPECT_TRUE(find_collision_pairs(a, nullptr, Pose::from_translation({5.0f, 5.0f, 5.0f}), MARGIN, 256, false, side,
                                     1)
                    .empty());
    EXPECT_TRUE(find_collision_pairs(a, nullptr, Pose::from_translation({5.0f, 5.0f, 5.0f}), MARGIN, 256, true, side, 0)
                    .empty());
    EXPECT_EQ(find_collision_pairs(a, nullptr, Pose::from_translation({5.0f, 5.0f, 5.0f}), MARGIN, 256, false, side, 0)
                  .size(),
              27u);  // the A blocks within one block of (5, 5, 5) on every axis
}

// A level whose bounds are inverted on every axis (a 2^32 cube, an octree of depth 32) with a block
// of id 1 at (2, 3, 4) and one at `second`.
ActiveLevelColliderInfo vast_level(const BlockPos& second) {
    ActiveLevelColliderInfo a(brandor::ColliderHandle::invalid(), 0);
    a.min = BlockPos{0, 0, 0};
    a.max = BlockPos{-2, -2, -2};
    a.origin = std::array<double, 3>{0.0, 0.0, 0.0};
    a.octree.emplace(octree_depth(*a.min, *a.max));
    a.octree->insert(2, 3, 4, 1);
    a.octree->insert(second.x, second.y, second.z, 1);
    return a;
}

// A vast level covers far more regions than the chart has records near its root; the search still
// visits only the chart's records and finds the same pairs as a brute-force scan.
TEST(FindCollisionPairs, VastLevelStillFindsItsPairs) {
    const ActiveLevelColliderInfo a = vast_level({70, 3, 4});
    ASSERT_EQ(a.octree->depth, 32);
    CorvelSceneData side;
    put_chart_block(side, 0, {2, 3, 4}, false);
    put_chart_block(side, 0, {71, 3, 4}, false);
    put_chart_block(side, 0, {-5000, 3, 4}, false);
    const std::vector<BlockPair> found =
        find_collision_pairs(a, nullptr, Pose::identity(), MARGIN, 256, false, side, 0);
    const std::vector<BlockPair> expected{{{2, 3, 4}, {2, 3, 4}}, {{71, 3, 4}, {70, 3, 4}}};
    EXPECT_EQ(sorted(found), expected);
}

// The peak resident memory of the process so far, bytes.
std::size_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// Near the root of a vast level the query box spans the whole block range, in which the key of each
// region record stands for thousands of regions (16 × 64 × 16). Against a chart of 500 records the
// search must not hold all of them at once, a quarter of a gigabyte: it finds its pairs, and none in
// the fluid octrees, which are all empty, with a few kilobytes.
TEST(FindCollisionPairs, VastLevelHoldsLittleAgainstManyRegions) {
    const ActiveLevelColliderInfo a = vast_level({66, 3, 4});
    ASSERT_EQ(a.octree->depth, 32);
    CorvelSceneData side;
    for (std::int32_t i = 0; i < 500; ++i) {
        put_chart_block(side, 0, {64 * (i % 25) + 2, 3, 64 * (i / 25) + 4}, false);
    }

    const std::size_t before = peak_resident_bytes();
    const std::vector<BlockPair> solid =
        find_collision_pairs(a, nullptr, Pose::identity(), MARGIN, 256, false, side, 0);
    const std::vector<BlockPair> fluid =
        find_collision_pairs(a, nullptr, Pose::identity(), MARGIN, 256, true, side, 0);
    const std::size_t grown = peak_resident_bytes() - before;

    const std::vector<BlockPair> expected{{{2, 3, 4}, {2, 3, 4}}, {{66, 3, 4}, {66, 3, 4}}};
    EXPECT_EQ(sorted(solid), expected);
    EXPECT_TRUE(fluid.empty());
    EXPECT_LT(grown, std::size_t{64} << 20);
}

// A leaf whose sphere spans 4 × 4 × 4 regions probes them whole (cells of 64) and reports them in
// probing order, x outermost, then y, then z, whether the chart has fewer records than the box has
// regions (walked record by record) or more (looked up region by region); records whose searched
// octree is empty, and other regions, add nothing.
TEST(FindCollisionPairs, WideLeafBoxesReportRegionsInProbingOrder) {
    const ActiveLevelColliderInfo a = make_level({0, 0, 0}, {0, 0, 0}, {0.0, 0.0, 0.0}, {{{0, 0, 0}, 1}});
    const std::vector<BlockPos> regions{{1, 0, -2}, {-2, 1, 0}, {0, 0, 0}, {-1, -1, 1},
                                        {1, 1, 1},  {0, -2, 1}, {0, 0, -1}};
    std::vector<BlockPair> expected;
    for (const BlockPos& r : regions) expected.push_back({{64 * r.x, 64 * r.y, 64 * r.z}, {0, 0, 0}});
    std::sort(expected.begin(), expected.end(), [](const BlockPair& l, const BlockPair& r) {
        return std::tie(l.first.x, l.first.y, l.first.z) < std::tie(r.first.x, r.first.y, r.first.z);
    });
    for (const std::int32_t empty_records : {0, 3, 64}) {
        CorvelSceneData side;
        for (const BlockPos& r : regions) {
            put_chart_block(side, 0, {64 * r.x + 5, 64 * r.y + 60, 64 * r.z + 33}, false);
        }
        put_chart_block(side, 0, {64 * 2 + 1, 0, 0}, false);  // region 2: outside the box
        put_chart_block(side, 0, {0, 0, 0}, true);            // the fluid octree is not searched
        for (std::int32_t i = 0; i < empty_records; ++i) {
            side.chart_data[0].octree_chunks[dovrak::octree_chunk_key(-1, i % 4 - 2, i / 4 - 8)];
        }
        // Radius 0.87 + 100 blocks: the box runs from block −101 to 101, regions −2 to 1.
        EXPECT_EQ(find_collision_pairs(a, nullptr, Pose::identity(), 100.0f, 256, false, side, 0), expected)
            << empty_records << " empty records";
    }
}

TEST(FindCollisionPairs, MissingOctreesBoundsAndOriginsFail) {
    const ActiveLevelColliderInfo good = make_level({0, 0, 0}, {1, 1, 1}, {1.0, 1.0, 1.0}, {{{0, 0, 0}, 1}});
    const CorvelSceneData side;
    const auto search = [&](const ActiveLevelColliderInfo& a, const ActiveLevelColliderInfo* b) {
        return panic_message([&] { find_collision_pairs(a, b, Pose::identity(), MARGIN, 256, false, side, 0); });
    };
    ActiveLevelColliderInfo no_octree = good;
    no_octree.octree.reset();
    ActiveLevelColliderInfo no_min = good;
    no_min.min.reset();
    ActiveLevelColliderInfo no_origin = good;
    no_origin.origin.reset();
    EXPECT_EQ(search(no_octree, nullptr), "No octree!");
    EXPECT_EQ(search(no_min, nullptr), "Level record has no lower bound");
    EXPECT_EQ(search(no_origin, nullptr), "Level record has no origin");
    EXPECT_EQ(search(good, &no_octree), "No octree!");
    EXPECT_EQ(search(good, &no_min), "Level record has no lower bound");
    EXPECT_EQ(search(good, &no_origin), "Level record has no origin");
    EXPECT_EQ(search(good, &good), "<no panic>");
}

TEST(PairSearchCoarseness, IsTheFlooredLog2OfTheDiameterWithinItsRange) {
    struct Case {
        float radius;
        std::int32_t max_level;
        std::int32_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {0.5f * 1.7321f + 0.005f, 6, 0},  // a leaf with the default margin
        {1.0f, 6, 1},                     // diameter 2
        {0.99f, 6, 0},
        {1.7321f, 6, 1},                  // a 2³ node
        {2.0f, 6, 2},
        {443.4f, 6, 6},                   // capped by a chart's region depth
        {443.4f, 3, 3},                   // and by a sub-level's depth
        {443.4f, 32, 9},
        {3.0e38f, 32, 32},                // saturates, then capped
        {0.0f, 6, 0},                     // −∞ never goes below single blocks
        {-1.0f, 6, 0},                    // NaN counts as 0
        {nan, 6, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pair_search_coarseness(c.radius, c.max_level), c.expected) << "radius " << c.radius;
    }
}

TEST(OctreeCellOccupied, WalksToTheCellsLevel) {
    SubLevelOctree tree(3);
    tree.insert(5, 6, 7, 4);
    struct Case {
        std::int64_t x, y, z;
        std::int32_t level;
        bool expected;
    };
    const std::vector<Case> cases{
        {5, 6, 7, 0, true},  {4, 6, 7, 0, false}, {4, 6, 6, 1, true},  {6, 6, 6, 1, false},
        {4, 4, 4, 2, true},  {0, 4, 4, 2, false}, {0, 0, 0, 3, true},  {13, 14, 15, 0, true},  // aliases 5, 6, 7
    };
    for (const Case& c : cases) {
        EXPECT_EQ(octree_cell_occupied(tree, c.x, c.y, c.z, c.level), c.expected)
            << c.x << "," << c.y << "," << c.z << " level " << c.level;
    }
    EXPECT_FALSE(octree_cell_occupied(SubLevelOctree(3), 0, 0, 0, 3));
    SubLevelOctree single(0);
    EXPECT_FALSE(octree_cell_occupied(single, 0, 0, 0, 0));
    single.insert(0, 0, 0, 9);
    EXPECT_TRUE(octree_cell_occupied(single, 0, 0, 0, 0));
}

}  // namespace
}  // namespace vlx_brandor
