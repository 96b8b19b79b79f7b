#include "dovrak/src/octree.hpp"

#include "fendry3d/panic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace dovrak {

namespace {

// The deepest octree: coordinates are 32-bit, so a deeper tree would have levels that split on no bit.
constexpr std::int32_t MAX_DEPTH = 32;
// Siblings come in blocks of eight consecutive slots.
constexpr std::int32_t BLOCK = 8;

}  // namespace

SubLevelOctree::SubLevelOctree(std::int32_t depth_) : nodes(INITIAL_NODES, 0), depth(depth_) {
    if (depth_ < 0 || depth_ > MAX_DEPTH) fendry3d::panic("Octree depth out of range");
}

std::int64_t SubLevelOctree::grown_length(std::int64_t length) {
    // The product is taken in single precision, as the growth rule is defined on it.
    const float grown = std::ceil(static_cast<float>(length) * 1.5f);
    constexpr float saturation = static_cast<float>(std::numeric_limits<std::int32_t>::max());
    const std::int64_t result =
        grown >= saturation ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int64_t>(grown);
    if (result > MAX_NODES) fendry3d::panic("Octree buffer is full");
    return result;
}

std::int32_t SubLevelOctree::take_block() {
    if (free_head != -1) {
        const std::int32_t first = free_head - 1;
        free_head = nodes[static_cast<std::size_t>(first)];
        return first;
    }
    // Growth is tested only when the block must come from fresh slots.
    const std::int64_t needed = static_cast<std::int64_t>(next_free) + BLOCK;
    if (needed > static_cast<std::int64_t>(nodes.size())) {
        std::int64_t length = static_cast<std::int64_t>(nodes.size());
        while (needed > length) length = grown_length(length);
        // A fresh array of exactly the new length, the old nodes at its front and zeros after them.
        std::vector<std::int32_t> grown(static_cast<std::size_t>(length), 0);
        std::copy(nodes.begin(), nodes.end(), grown.begin());
        nodes.swap(grown);
    }
    const std::int32_t first = next_free;
    next_free += BLOCK;
    return first;
}

bool SubLevelOctree::insert(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t value) {
    // Below −1 the complement would be positive and read as a child index.
    if (value < -1) fendry3d::panic("Invalid octree block id");
    const std::int32_t leaf = ~value;
    if (depth == 0) {
        nodes[0] = leaf;
        return true;
    }

    // Internal nodes met on the way down, root first; nodes split in this call are not among them.
    std::array<std::int32_t, MAX_DEPTH> path{};
    std::size_t path_length = 0;
    std::int32_t index = 0;
    for (std::int32_t s = depth - 1; s >= 0; --s) {
        const std::int32_t node = nodes[static_cast<std::size_t>(index)];
        // A leaf of this very block, or an empty region when removing: nothing to do. The bottom
        // node is never compared, so rewriting a block there still reports a change.
        if (node == leaf) return false;
        std::int32_t first = node;
        if (node > 0) {
            path[path_length++] = index;
        } else {
            // Split an empty node or a leaf: its eight children start as copies of it.
            first = take_block();
            nodes[static_cast<std::size_t>(index)] = first;
            std::fill_n(nodes.begin() + first, BLOCK, node);
        }
        index = first + child_number(x, y, z, s);
    }
    nodes[static_cast<std::size_t>(index)] = leaf;

    // Deepest first, so that an emptied subtree collapses all the way up.
    while (path_length > 0) merge(path[--path_length]);
    return true;
}

void SubLevelOctree::merge(std::int32_t index) {
    const auto length = static_cast<std::int64_t>(nodes.size());
    if (index < 0 || index >= length) fendry3d::panic("Octree node index out of range");
    const std::int32_t first = nodes[static_cast<std::size_t>(index)];
    if (first <= 0) return;  // empty or a leaf: nothing below it to collapse
    if (first > length - BLOCK) fendry3d::panic("Octree node index out of range");
    const auto children = nodes.begin() + first;
    if (!std::all_of(children, children + BLOCK, [](std::int32_t child) { return child == 0; })) return;
    nodes[static_cast<std::size_t>(index)] = 0;
    nodes[static_cast<std::size_t>(first)] = free_head;
    free_head = first + 1;
}

}  // namespace dovrak
