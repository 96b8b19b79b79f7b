/*
 * Finds the nearest pair of points on two segments by minimising the distance over two parameters,
 * s along segment 1 and t along segment 2, both held in [0, 1]. The pair query first moves segment
 * 2 into segment 1's frame, lets the solver turn s and t into locations, then reads the points off
 * the original segments and tests their distance against the margin.
 */
#include "fendry3d/query/closest_points_segment_segment.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace fendry3d {

namespace {

// A NaN comes out as 0, because fmax returns its other operand.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

// Whether x and y are at most four representable floats apart. Values of different sign never
// are (not even +0 and −0, which compare equal and so match first).
bool within_4_ulps(float x, float y) {
    if (x == y) return true;
    if (std::isnan(x) || std::isnan(y)) return false;
    if (std::signbit(x) != std::signbit(y)) return false;
    // Among floats of one sign, neighbouring values have consecutive bit patterns, so the integer
    // difference counts representable steps.
    const auto ix = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(x));
    const auto iy = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(y));
    const std::int64_t diff = ix > iy ? ix - iy : iy - ix;
    return diff <= 4;
}

// Exact comparison is enough here: a parameter clamped to an end is exactly 0 or 1.
SegmentLocation location_of(float s) {
    if (s == 0.0f) return SegmentLocation::at_vertex(0);
    if (s == 1.0f) return SegmentLocation::at_vertex(1);
    return SegmentLocation::along_edge(1.0f - s, s);
}

}  // namespace

std::pair<SegmentLocation, SegmentLocation> closest_points_segment_segment_with_locations_nD(
    const std::pair<Vec3, Vec3>& segment1, const std::pair<Vec3, Vec3>& segment2) {
    const float eps = F32_EPSILON;
    const Vec3 d1 = segment1.second - segment1.first;
    const Vec3 d2 = segment2.second - segment2.first;
    const Vec3 r = segment1.first - segment2.first;
    const float a = d1.norm_squared();
    const float e = d2.norm_squared();
    const float f = d2.dot(r);

    float s = 0.0f;
    float t = 0.0f;
    if (a <= eps && e <= eps) {
        // Both segments are points.
    } else if (a <= eps) {
        t = clamp01(f / e);
    } else {
        const float c = d1.dot(r);
        if (e <= eps) {
            s = clamp01(-c / a);
        } else {
            const float b = d1.dot(d2);
            const float ae = a * e;
            const float bb = b * b;
            const float denom = ae - bb;
            // Parallel segments have no single closest pair: s stays at segment 1's start.
            if (denom > eps && !within_4_ulps(ae, bb)) s = clamp01((b * f - c * e) / denom);
            t = (b * s + f) / e;
            // When t leaves [0, 1] it is pinned to that end and s is solved again as that end's
            // projection on segment 1. For (0,0,0)-(2,0,0) and (3,1,0)-(3,3,0), s = 24/16 clamps
            // to 1 and t = -2/4, so t becomes 0 and s = 6/4 clamps to 1: end b meets end a.
            if (t < 0.0f) {
                t = 0.0f;
                s = clamp01(-c / a);
            } else if (t > 1.0f) {
                t = 1.0f;
                s = clamp01((b - c) / a);
            }
        }
    }
    return {location_of(s), location_of(t)};
}

ClosestPoints closest_points_segment_segment(const Pose& pos12, const Segment& segment1, const Segment& segment2,
                                             float margin) {
    const std::pair<Vec3, Vec3> moved2{pos12.transform_point(segment2.a), pos12.transform_point(segment2.b)};
    const auto [loc1, loc2] =
        closest_points_segment_segment_with_locations_nD({segment1.a, segment1.b}, moved2);
    const Vec3 p1 = loc1.point_on(segment1);
    // The weights hold in either frame, so using the unmoved segment gives the point directly in
    // segment 2's frame.
    const Vec3 p2 = loc2.point_on(segment2);
    if (margin * margin >= (p1 - pos12.transform_point(p2)).norm_squared()) return ClosestPoints::in_range(p1, p2);
    return ClosestPoints::out_of_range();
}

}  // namespace fendry3d
