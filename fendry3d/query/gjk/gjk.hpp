#pragma once

// The GJK distance loop over the Minkowski difference of two convex shapes known only through
// their support functions. Shape 1 is the reference: pos12 places shape 2 in shape 1's frame, and
// every point and direction is in shape 1's frame.

#include <cmath>
#include <optional>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/gjk/cso_point.hpp"
#include "fendry3d/query/gjk/gjk_tolerance.hpp"
#include "fendry3d/query/gjk/voronoi_simplex.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

namespace gjk {

// The unit vector of `v` when `v` is normalizable, that is when the reciprocal of its length is a
// finite number greater than 0; nothing for a zero, infinite or NaN length.
inline std::optional<Vec3> try_unit(const Vec3& v) {
    const float r = 1.0f / v.norm();
    if (!(std::isfinite(r) && r > 0.0f)) return std::nullopt;
    return v * r;
}

}  // namespace gjk

// How the GJK loop ended.
struct GjkOutcome {
    enum class Kind : unsigned char {
        // The origin lies in the Minkowski difference: the shapes overlap or touch.
        Touching,
        // The closest points `point1` on shape 1 and `point2` on shape 2 (both in shape 1's frame),
        // with the unit direction of the last search.
        Witnesses,
        // The shapes are closer than the maximum distance (only when no exact distance was asked).
        Nearby,
        // The shapes are farther apart than the maximum distance, or the loop gave up; `dir` is a
        // unit separating direction.
        Separated,
    };

    Kind kind = Kind::Touching;
    Vec3 point1;
    Vec3 point2;
    Vec3 dir;

    static GjkOutcome touching() { return {Kind::Touching, {}, {}, {}}; }
    static GjkOutcome witnesses(const std::pair<Vec3, Vec3>& points, const Vec3& dir) {
        return {Kind::Witnesses, points.first, points.second, dir};
    }
    static GjkOutcome nearby(const Vec3& dir) { return {Kind::Nearby, {}, {}, dir}; }
    static GjkOutcome separated(const Vec3& dir) { return {Kind::Separated, {}, {}, dir}; }
};

namespace gjk {

// Runs GJK from `simplex` (which must hold at least one point) and leaves the simplex as the loop
// ended, so that EPA can go on from it. With `exact_dist` the loop refines the distance down to
// its tolerances and reports witness points; without it, it stops as soon as it can tell the
// shapes are within `max_dist` (metres). At most 100 support points are evaluated. A support point
// with infinite or NaN coordinates stops with "assertion failed: min_bound.is_finite()".
GjkOutcome closest_points(const Pose& pos12, const SupportMap& shape1, const SupportMap& shape2, float max_dist,
                          bool exact_dist, VoronoiSimplex& simplex);

// The witness points on each shape (both in shape 1's frame) of the current simplex, or of the one
// saved before the last `add_point` when `previous` is set.
std::pair<Vec3, Vec3> result(const VoronoiSimplex& simplex, bool previous);

}  // namespace gjk

}  // namespace fendry3d
