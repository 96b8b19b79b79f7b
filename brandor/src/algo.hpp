#pragma once

// The octree pair search: the pairs of blocks of two voxel levels that may touch, found by walking
// the searched level's octree from the root one level at a time and comparing each node with the
// other level's octree at a matching coarseness. It only finds candidates; callers read the actual
// blocks and their boxes.

#include "brandor/src/side_state.hpp"
#include "dovrak/src/level.hpp"
#include "fendry3d/math.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vlx_brandor {

// Two blocks that may touch: first the other level's block (in the chart's block coordinates when
// the other level is a chart), then the searched level's block, each in its own level's block
// coordinates.
using BlockPair = std::pair<dovrak::BlockPos, dovrak::BlockPos>;

// One work item of the search: a node of the searched level's octree with its depth and the origin
// of its cube in octree coordinates (block position minus the level's lower bound).
struct StackObject {
    std::uint32_t node = 0;
    std::int32_t level = 0;
    std::int32_t x = 0, y = 0, z = 0;

    bool operator==(const StackObject&) const = default;
};

// What a run of work items yields, item after item: the eight children of each internal node that
// met an occupied cell, and the pairs of each leaf.
struct StackResult {
    std::vector<StackObject> children;
    std::vector<BlockPair> pairs;
};

// How many items one pass of the search must hold before it runs on the thread pool.
inline constexpr std::size_t PAIR_SEARCH_PARALLEL_THRESHOLD = 256;

// The candidate block pairs of the searched level `a` against `b`: another sub-level or contraption,
// or, when `b` is null, the region octrees of chart `chart_id` in `side` (the fluid ones when
// `fluid` is set, else the solid ones). `pose` takes `a`'s local frame to `b`'s (the chart's block
// frame for a chart); `margin` (metres) widens every node's bounding sphere. A pass with at least
// `parallel_threshold` items runs on the pool; the result is the same, in the same order, either
// way. Fails with "No octree!" when `a` (or `b`) has no octree, and with a missing-value failure
// when `a` lacks its lower bound or origin, or `b` its origin or lower bound.
std::vector<BlockPair> find_collision_pairs(const ActiveLevelColliderInfo& a, const ActiveLevelColliderInfo* b,
                                            const fendry3d::Pose& pose, float margin, std::size_t parallel_threshold,
                                            bool fluid, const CorvelSceneData& side, std::uint16_t chart_id);

// A block coordinate worked in double precision as a signed 32-bit int: NaN gives 0 and values
// beyond the range saturate.
std::int32_t saturate_to_i32(double value);

// The coarseness of the other level's cells compared with a node of bounding-sphere radius `radius`
// (metres): floor(log2(2 · radius)) in single precision, capped at `max_level` and never below 0
// (cells are at least one block).
std::int32_t pair_search_coarseness(float radius, std::int32_t max_level);

// Whether the cell of size 2^`level` with local origin (x, y, z) holds anything in `octree`: the
// walk from the root stops at a leaf (occupied) or an empty node (not), and a walk that reaches the
// cell's level on a non-empty node finds it occupied.
bool octree_cell_occupied(const dovrak::SubLevelOctree& octree, std::int64_t x, std::int64_t y, std::int64_t z,
                          std::int32_t level);

}  // namespace vlx_brandor
