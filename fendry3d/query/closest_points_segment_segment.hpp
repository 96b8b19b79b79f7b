#pragma once

#include <array>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/closest_points.hpp"
#include "fendry3d/shape/segment.hpp"

namespace fendry3d {

// Where a point lies on a segment (a, b): at one of its ends, or inside with the barycentric
// weights [u, v] of a and b (u = 1 − v).
struct SegmentLocation {
    enum class Kind : unsigned char { AtVertex, AlongEdge };

    Kind kind = Kind::AtVertex;
    // The end (0 = a, 1 = b) for AtVertex.
    unsigned index = 0;
    std::array<float, 2> weights{1.0f, 0.0f};

    static constexpr SegmentLocation at_vertex(unsigned i) {
        return {Kind::AtVertex, i, {i == 0 ? 1.0f : 0.0f, i == 0 ? 0.0f : 1.0f}};
    }
    static constexpr SegmentLocation along_edge(float u, float v) { return {Kind::AlongEdge, 0, {u, v}}; }

    // The point of `segment` at this location.
    constexpr Vec3 point_on(const Segment& segment) const {
        if (kind == Kind::AtVertex) return index == 0 ? segment.a : segment.b;
        return segment.a * weights[0] + segment.b * weights[1];
    }

    constexpr bool operator==(const SegmentLocation&) const = default;
};

// The closest points of segment 1 and segment 2 (placed by pos12 in segment 1's frame), when they
// lie within `margin` metres: `point1` in segment 1's frame, `point2` in segment 2's own frame.
// Segments that cross are reported as in range with coinciding points, never as overlapping.
ClosestPoints closest_points_segment_segment(const Pose& pos12, const Segment& segment1, const Segment& segment2,
                                             float margin);

// The locations of the closest points of two segments given in one frame. A segment whose squared
// length is at most F32_EPSILON counts as a point; parallel segments (or nearly so) pin the first
// location to segment 1's start and derive the second from it.
std::pair<SegmentLocation, SegmentLocation> closest_points_segment_segment_with_locations_nD(
    const std::pair<Vec3, Vec3>& segment1, const std::pair<Vec3, Vec3>& segment2);

}  // namespace fendry3d
