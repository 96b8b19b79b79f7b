#pragma once

// The tree's four-lane forms: a node's half (a corner and its word) loads as one SSE vector. This is
// the one place the tree meets the processor's vector unit; with BRANDOR_SIMD_SCALAR, or off x86-64,
// FENDRY3D_BVH_LANES is 0 and the tree's files keep their portable loops.

#include <cstddef>

#include "fendry3d/math.hpp"
#include "fendry3d/partitioning/bvh/bvh_node.hpp"

#if !defined(BRANDOR_SIMD_SCALAR) && (defined(__SSE2__) || defined(__x86_64__) || defined(_M_X64))
#define FENDRY3D_BVH_LANES 1
#include <emmintrin.h>
#else
#define FENDRY3D_BVH_LANES 0
#endif

namespace fendry3d::bvh_lanes {

#if FENDRY3D_BVH_LANES
static_assert(offsetof(BvhNode, mins) == 0 && offsetof(BvhNode, maxs) == 16, "a node's halves are its corners");

// The closed overlap test of two nodes' boxes, every comparison made at once; the fourth lane, the
// node's word, is left out of the result (a NaN bound gives false).
inline bool boxes_overlap(const BvhNode& a, const BvhNode& b) {
    const __m128 below = _mm_and_ps(_mm_cmple_ps(_mm_load_ps(&a.mins.x), _mm_load_ps(&b.maxs.x)),
                                    _mm_cmple_ps(_mm_load_ps(&b.mins.x), _mm_load_ps(&a.maxs.x)));
    return (_mm_movemask_ps(below) & 7) == 7;
}

// `bvh_min` and `bvh_max` on four lanes: b where b < a (b > a) or a is NaN, else a, lane by lane,
// which is what the scalar forms give for each of the three axes.
inline __m128 min4(__m128 a, __m128 b) {
    const __m128 take_b = _mm_or_ps(_mm_cmplt_ps(b, a), _mm_cmpunord_ps(a, a));
    return _mm_or_ps(_mm_and_ps(take_b, b), _mm_andnot_ps(take_b, a));
}
inline __m128 max4(__m128 a, __m128 b) {
    const __m128 take_b = _mm_or_ps(_mm_cmpgt_ps(b, a), _mm_cmpunord_ps(a, a));
    return _mm_or_ps(_mm_and_ps(take_b, b), _mm_andnot_ps(take_b, a));
}

// A node's corner as four lanes, the fourth (its word) cleared: a word read as a number is often
// subnormal, and arithmetic on one can be slow.
inline __m128 corner(const Vec3& c) {
    return _mm_and_ps(_mm_load_ps(&c.x), _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1)));
}
inline Vec3 xyz(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return {f[0], f[1], f[2]};
}
#else
inline bool boxes_overlap(const BvhNode& a, const BvhNode& b) {
    return (a.mins.x <= b.maxs.x) & (a.mins.y <= b.maxs.y) & (a.mins.z <= b.maxs.z) & (b.mins.x <= a.maxs.x) &
           (b.mins.y <= a.maxs.y) & (b.mins.z <= a.maxs.z);
}
#endif

}  // namespace fendry3d::bvh_lanes
