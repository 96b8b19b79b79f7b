#pragma once

// The tree's four-lane forms, on the geometry's four-float lanes: a node's half (a corner and its
// word) loads as one set of lanes, and every operation acts on each lane alone, as the scalar one
// would, so each axis comes out bit for bit as in the scalar form.

#include <cstddef>
#include <cstring>

#include "fendry3d/math.hpp"
#include "fendry3d/partitioning/bvh/bvh_node.hpp"
#include "fendry3d/query/lanes.hpp"

namespace fendry3d::bvh_lanes {

static_assert(offsetof(BvhNode, mins) == 0 && offsetof(BvhNode, maxs) == 16, "a node's halves are its corners");

// A node's lower and upper corner, with its word in the fourth lane.
inline Lanes lower_half(const BvhNode& n) {
    Lanes v;
    std::memcpy(&v, &n, sizeof(v));
    return v;
}
inline Lanes upper_half(const BvhNode& n) {
    Lanes v;
    std::memcpy(&v, reinterpret_cast<const char*>(&n) + offsetof(BvhNode, maxs), sizeof(v));
    return v;
}

// The closed overlap test of two nodes' boxes, every comparison made at once; the fourth lane, the
// node's word, is left out of the result (a NaN bound gives false).
inline bool boxes_overlap(const BvhNode& a, const BvhNode& b) {
    const LaneBits below = (lower_half(a) <= upper_half(b)) & (lower_half(b) <= upper_half(a));
    return (below[0] & below[1] & below[2]) != 0;
}

// `bvh_min` and `bvh_max` on four lanes: b where b < a (b > a) or a is NaN, else a, lane by lane.
inline Lanes min4(Lanes a, Lanes b) { return select_lanes((b < a) | (a != a), b, a); }
inline Lanes max4(Lanes a, Lanes b) { return select_lanes((b > a) | (a != a), b, a); }

// A node's corner as four lanes, the fourth (its word) cleared: a word read as a number is often
// subnormal, and arithmetic on one can be slow.
inline Lanes without_word(Lanes v) {
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v) & LaneBits{-1, -1, -1, 0});
}
inline Lanes lower_corner(const BvhNode& n) { return without_word(lower_half(n)); }
inline Lanes upper_corner(const BvhNode& n) { return without_word(upper_half(n)); }

inline Vec3 xyz(Lanes v) { return {v[0], v[1], v[2]}; }

}  // namespace fendry3d::bvh_lanes
