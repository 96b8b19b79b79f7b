#pragma once

// The sparse block octrees of voxel levels: one flat array of 32-bit nodes per tree, no pointers.

#include <cstdint>
#include <vector>

namespace dovrak {

// A pointer-free octree over a cube of 2^depth blocks per axis, holding block ids.
//
// Node encoding: 0 is empty; a negative node is a leaf holding block id v as ~v (ids are at least
// 1, so a leaf is at most −2); a positive node is the index of the first of its eight consecutive
// children. The child for (x, y, z) below a node that splits on bit s is
// bit_s(x) | bit_s(y) << 1 | bit_s(z) << 2. Only the low `depth` bits of a coordinate are read, so
// coordinates outside the cube land on the cell congruent to them modulo 2^depth.
//
// Freed 8-slot blocks form a list threaded through the array: a freed block keeps the previous
// `free_head` in its first slot and zeros in the other seven, so steady churn allocates nothing.
struct SubLevelOctree {
    // Every slot is a valid node; the length only grows.
    std::vector<std::int32_t> nodes;
    // Levels below the root; depth 0 makes the root the only cell.
    std::int32_t depth = 0;
    // The first slot never handed out; slot 0 is the root.
    std::int32_t next_free = 1;
    // −1 when no freed block exists, else one plus the first slot of the most recently freed block.
    std::int32_t free_head = -1;

    // Nodes a new octree starts with.
    static constexpr std::int32_t INITIAL_NODES = 256;
    // The longest node array; a growth beyond it fails with "Octree buffer is full".
    static constexpr std::int64_t MAX_NODES = 0x7FFFFFEF;

    // An empty octree: 256 empty nodes. Fails with "Octree depth out of range" outside 0 .. 32,
    // since coordinates have 32 bits.
    explicit SubLevelOctree(std::int32_t depth);

    // Writes block id `value` into the cell at (x, y, z); −1 empties the cell. False when nothing
    // had to change because an enclosing node already held it (a leaf of that very block, or an
    // empty region for a removal), else true. Fails for a value below −1, which would read as a
    // child index.
    bool insert(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t value);

    // Collapses the internal node at `index` into an empty node when its eight children are all
    // empty, and frees their block; anything else is left as it is. Eight equal leaves are never
    // merged, so leaves only ever sit at the bottom level. An index outside the array fails with
    // "Octree node index out of range".
    void merge(std::int32_t index);

    // The node array length after one growth from `length`: ceil(length × 1.5) in single
    // precision, saturated at 2^31 − 1; fails with "Octree buffer is full" above `MAX_NODES`.
    static std::int64_t grown_length(std::int64_t length);

    // The child number of (x, y, z) below a node that splits on bit `s`. Bits above 31 read as 0.
    static std::int32_t child_number(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t s) {
        return bit(x, s) | bit(y, s) << 1 | bit(z, s) << 2;
    }

private:
    static std::int32_t bit(std::int32_t coordinate, std::int32_t s) {
        if (s < 0 || s > 31) return 0;
        return static_cast<std::int32_t>((static_cast<std::uint32_t>(coordinate) >> s) & 1u);
    }

    // The first slot of a free 8-slot block: the most recently freed one, else fresh slots from
    // `next_free`, growing the array when they run out.
    std::int32_t take_block();
};

// The index of one 64×64×64-block region of a chart: its collidable blocks, split by whether their
// collider is fluid. Cells are (x & 63, y & 63, z & 63).
struct OctreeChunkSection {
    // Depth of both region octrees: 2^6 = 64 cells per axis.
    static constexpr std::int32_t DEPTH = 6;

    SubLevelOctree solid{DEPTH};
    SubLevelOctree fluid{DEPTH};
};

}  // namespace dovrak
