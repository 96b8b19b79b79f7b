/*
 * Closes in on the distance from the origin to the Minkowski difference with an upper and a lower
 * bound. Each pass takes the length of the simplex's projection as the upper bound, gets the lower
 * one from a support point sought toward the origin, then adds that point and projects again. The
 * weights left in the simplex by the projection are what result turns into witness points.
 */
#include "fendry3d/query/gjk/gjk.hpp"

#include "fendry3d/panic.hpp"

namespace fendry3d::gjk {

// The weights that build the origin's projection are applied to each shape's own support points.
// The simplex read may have at most three points, because proj and prev_proj hold three weights.
std::pair<Vec3, Vec3> result(const VoronoiSimplex& simplex, bool previous) {
    Vec3 p1, p2;
    if (previous) {
        for (unsigned i = 0; i <= simplex.prev_dim; ++i) {
            const CsoPoint& v = simplex.prev_point(i);
            p1 += v.support1 * simplex.prev_proj[i];
            p2 += v.support2 * simplex.prev_proj[i];
        }
    } else {
        for (unsigned i = 0; i <= simplex.dim; ++i) {
            const CsoPoint& v = simplex.point(i);
            p1 += v.support1 * simplex.proj[i];
            p2 += v.support2 * simplex.proj[i];
        }
    }
    return {p1, p2};
}

GjkOutcome closest_points(const Pose& pos12, const SupportMap& shape1, const SupportMap& shape2, float max_dist,
                          bool exact_dist, VoronoiSimplex& simplex) {
    Vec3 proj = simplex.project_origin_and_reduce();
    const std::optional<Vec3> first_dir = try_unit(proj);
    if (!first_dir) return GjkOutcome::touching();
    Vec3 old_dir = -*first_dir;

    // The answer when the distance bounds have met: the witness points, or just the direction.
    const auto converged = [&](bool previous, const Vec3& dir) {
        return exact_dist ? GjkOutcome::witnesses(result(simplex, previous), dir) : GjkOutcome::nearby(dir);
    };

    float max_bound = F32_MAX;
    for (int counter = 100;;) {
        const float old_max_bound = max_bound;
        const float length = proj.norm();
        if (!try_unit(proj) || length <= EPS_TOL) return GjkOutcome::touching();
        const Vec3 dir = -proj / length;
        max_bound = length;

        // The upper bound stopped shrinking: the previous simplex was as close as it gets.
        if (max_bound >= old_max_bound) return converged(true, old_dir);

        const CsoPoint q = CsoPoint::from_shapes(pos12, shape1, shape2, dir);
        // With proj = (2, 0, 0), dir is (-1, 0, 0), and a support point with x = 1.5 gives a lower
        // bound of 1.5 against an upper bound of 2.
        const float min_bound = -dir.dot(q.point);
        if (!std::isfinite(min_bound)) panic("assertion failed: min_bound.is_finite()");

        if (min_bound > max_dist) return GjkOutcome::separated(dir);
        if (!exact_dist && min_bound > 0.0f && max_bound <= max_dist) return GjkOutcome::nearby(old_dir);
        if (max_bound - min_bound <= EPS_REL * max_bound) return converged(false, dir);
        // A degenerate new point cannot improve the estimate either.
        if (!simplex.add_point(q)) return converged(false, dir);

        old_dir = dir;
        proj = simplex.project_origin_and_reduce();

        // A positive lower bound contradicts an enclosed origin, so the previous simplex answers
        // then; a tetrahedron stores no weights.
        if (simplex.dim == 3) {
            if (min_bound < EPS_TOL) return GjkOutcome::touching();
            return converged(true, dir);
        }

        counter -= 1;
        if (counter == 0) return GjkOutcome::separated(Vec3::x_axis());
    }
}

}  // namespace fendry3d::gjk
