#pragma once

// Nodes of the bounding-volume hierarchy. Nodes are stored in pairs (`BvhNodeWide`) so that both
// children of an internal node load and test together; each node is two 16-byte halves, a corner
// plus one word, so a half is one four-lane vector whose fourth lane the box tests ignore.

#include <bit>
#include <cstdint>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/math.hpp"

namespace fendry3d {

// The fourth word of a node: the number of leaves below it (bits 0–29; 1 for a leaf, 0 for the
// empty right slot of a root holding at most one leaf) and two change flags (bits 30 and 31).
// An update sets both flags; a refit ages "both" to bit 30 alone, which is the changed state that
// the pair traversal reads, and clears any other combination.
struct BvhNodeData {
    static constexpr std::uint32_t LEAF_COUNT_MASK = 0x3fffffffu;
    // Bit 30: the leaf moved before the last refit; the pair traversal reports its pairs.
    static constexpr std::uint32_t CHANGED = 0x40000000u;
    // Bit 31: set (together with bit 30) by an update; only a refit turns it into `CHANGED`.
    static constexpr std::uint32_t CHANGE_PENDING = 0x80000000u;
    static constexpr std::uint32_t CHANGE_FLAGS = CHANGED | CHANGE_PENDING;

    std::uint32_t bits = 0;

    constexpr bool operator==(const BvhNodeData&) const = default;

    // The word of a leaf that was just inserted or whose box was replaced: count 1, both flags.
    static constexpr BvhNodeData new_leaf() { return {1u | CHANGE_FLAGS}; }
    // The word of an internal node over two children: counts summed, flags or-ed.
    static constexpr BvhNodeData combine(BvhNodeData a, BvhNodeData b) {
        return {((a.leaf_count() + b.leaf_count()) & LEAF_COUNT_MASK) | ((a.bits | b.bits) & CHANGE_FLAGS)};
    }

    constexpr std::uint32_t leaf_count() const { return bits & LEAF_COUNT_MASK; }
    constexpr std::uint32_t change_flags() const { return bits & CHANGE_FLAGS; }
    // Bit 30 without bit 31: what the pair traversal looks for after a refit.
    constexpr bool is_changed() const { return change_flags() == CHANGED; }
    // Both flags: updated since the last refit, or a subtree root reserved by the optimiser.
    constexpr bool is_change_pending() const { return change_flags() == CHANGE_FLAGS; }
    constexpr void set_change_pending() { bits |= CHANGE_FLAGS; }
    // One more leaf below, flags kept.
    constexpr void add_leaf() { bits = (bits & CHANGE_FLAGS) | ((leaf_count() + 1u) & LEAF_COUNT_MASK); }
    // What a refit does to a leaf's flags: both → changed, anything else → none.
    constexpr BvhNodeData aged() const { return {leaf_count() | (is_change_pending() ? CHANGED : 0u)}; }
};

// Per-axis minimum and maximum that let a number win over a NaN. Node boxes are merged with these
// so that one leaf with a non-finite box (a body whose pose went NaN) cannot turn its ancestors'
// boxes into NaN and hide every other leaf below them from the box tests.
//
// The result is b when b < a or a is NaN, else a. It is chosen with a bit mask rather than a
// branch: which of two boxes reaches further is as good as random in the builder and the refit,
// and a mispredicted branch there costs more than the whole computation.
inline constexpr float bvh_pick(float a, float b, bool take_b) {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(take_b);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(b) & mask) | (std::bit_cast<std::uint32_t>(a) & ~mask));
}
inline constexpr float bvh_min(float a, float b) { return bvh_pick(b < a ? b : a, b, a != a); }
inline constexpr float bvh_max(float a, float b) { return bvh_pick(b > a ? b : a, b, a != a); }
inline constexpr Vec3 bvh_min(const Vec3& a, const Vec3& b) { return {bvh_min(a.x, b.x), bvh_min(a.y, b.y), bvh_min(a.z, b.z)}; }
inline constexpr Vec3 bvh_max(const Vec3& a, const Vec3& b) { return {bvh_max(a.x, b.x), bvh_max(a.y, b.y), bvh_max(a.z, b.z)}; }

// One node of the tree. For a leaf, `children` is the caller's leaf id; for an internal node it
// is the index of the `BvhNodeWide` holding its two children. Boxes are in metres.
struct alignas(16) BvhNode {
    Vec3 mins;
    std::uint32_t children = 0;
    Vec3 maxs;
    BvhNodeData data;

    constexpr bool operator==(const BvhNode&) const = default;

    // The all-zero node: the empty right slot of a root that holds at most one leaf.
    static constexpr BvhNode zeros() { return {}; }
    // A freshly inserted leaf: its box, its id, count 1 and both change flags.
    static constexpr BvhNode leaf(const Aabb& aabb, std::uint32_t leaf_id) {
        BvhNode n;
        n.mins = aabb.mins;
        n.children = leaf_id;
        n.maxs = aabb.maxs;
        n.data = BvhNodeData::new_leaf();
        return n;
    }
    // The internal node whose children sit in wide node `wide`: box = union, counts summed, flags or-ed.
    static constexpr BvhNode internal(const BvhNode& left, const BvhNode& right, std::uint32_t wide) {
        BvhNode n;
        n.mins = bvh_min(left.mins, right.mins);
        n.children = wide;
        n.maxs = bvh_max(left.maxs, right.maxs);
        n.data = BvhNodeData::combine(left.data, right.data);
        return n;
    }

    constexpr Aabb aabb() const { return {mins, maxs}; }
    constexpr void set_aabb(const Aabb& aabb) {
        mins = aabb.mins;
        maxs = aabb.maxs;
    }
    // The smallest box holding this node's box and `aabb` (a NaN bound never wins over a number).
    constexpr Aabb merged_aabb(const Aabb& aabb) const { return {bvh_min(mins, aabb.mins), bvh_max(maxs, aabb.maxs)}; }
    constexpr Aabb merged_aabb(const BvhNode& other) const { return merged_aabb(other.aabb()); }
    constexpr void merge_aabb(const Aabb& aabb) { set_aabb(merged_aabb(aabb)); }

    constexpr std::uint32_t leaf_count() const { return data.leaf_count(); }
    constexpr bool is_leaf() const { return data.leaf_count() == 1u; }
    constexpr bool is_internal() const { return data.leaf_count() > 1u; }
    // The empty right slot of a root with at most one leaf; traversals never enter it.
    constexpr bool is_empty() const { return data.leaf_count() == 0u; }
    constexpr bool is_changed() const { return data.is_changed(); }
    constexpr bool is_change_pending() const { return data.is_change_pending(); }

    // Product of the three extents, cubic metres: the cost measure of every split and rotation.
    constexpr float volume() const {
        const Vec3 e = maxs - mins;
        return e.x * e.y * e.z;
    }
    // Closed overlap test of the two boxes (touching counts; a NaN bound gives false).
    constexpr bool intersects(const BvhNode& other) const { return aabb().intersects(other.aabb()); }
    constexpr bool intersects(const Aabb& other) const { return aabb().intersects(other); }
    constexpr bool contains(const Aabb& other) const { return aabb().contains(other); }
};

static_assert(sizeof(BvhNode) == 32 && alignof(BvhNode) == 16, "a node is two 16-byte halves");

// The two children of one internal node; wide node 0 holds the top two slots of the tree.
struct BvhNodeWide {
    BvhNode left;
    BvhNode right;

    constexpr bool operator==(const BvhNodeWide&) const = default;

    constexpr const BvhNode& slot(std::uint32_t side) const { return side == 0 ? left : right; }
    constexpr BvhNode& slot(std::uint32_t side) { return side == 0 ? left : right; }
    constexpr std::uint32_t leaf_count() const { return left.leaf_count() + right.leaf_count(); }
    // cL · vol(left) + cR · vol(right): the cost the rotations and the optimiser's heap compare.
    constexpr float cost() const {
        return static_cast<float>(left.leaf_count()) * left.volume() +
               static_cast<float>(right.leaf_count()) * right.volume();
    }
};

// Names one slot of the tree: wide index × 2 + side (0 = left, 1 = right).
struct BvhNodeIndex {
    std::uint64_t value = 0;

    constexpr bool operator==(const BvhNodeIndex&) const = default;

    // The slot `side` (0 left, 1 right) of wide node `wide`.
    static constexpr BvhNodeIndex of(std::uint32_t wide, std::uint32_t side) {
        return {static_cast<std::uint64_t>(wide) * 2u + side};
    }
    static constexpr BvhNodeIndex left(std::uint32_t wide) { return of(wide, 0); }
    static constexpr BvhNodeIndex right(std::uint32_t wide) { return of(wide, 1); }

    constexpr std::uint32_t wide() const { return static_cast<std::uint32_t>(value >> 1); }
    constexpr std::uint32_t side() const { return static_cast<std::uint32_t>(value & 1u); }
    constexpr bool is_left() const { return side() == 0; }
    // Whether the slot is one of the root wide node's two.
    constexpr bool is_in_root() const { return value < 2u; }
    constexpr BvhNodeIndex sibling() const { return {value ^ 1u}; }
};

}  // namespace fendry3d
