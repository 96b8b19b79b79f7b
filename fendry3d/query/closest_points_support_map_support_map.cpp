/*
 * Answers three pair queries by one scheme: choose a start direction, reset the simplex to the
 * support point found there, run gjk::closest_points and translate its outcome. The queries differ
 * in the margin and the exact flag they pass. The reset must come before the call, since the
 * search continues from the simplex it is given; it also discards what an earlier query left in a
 * caller's simplex.
 */
#include "fendry3d/query/closest_points_support_map_support_map.hpp"

#include "fendry3d/query/gjk/gjk.hpp"

namespace fendry3d {

ClosestPoints closest_points_support_map_support_map(const Pose& pos12, const SupportMap& shape1,
                                                     const SupportMap& shape2, float margin) {
    const Vec3 dir = gjk::try_unit(-pos12.translation).value_or(Vec3::x_axis());
    VoronoiSimplex simplex;
    simplex.reset(CsoPoint::from_shapes(pos12, shape1, shape2, dir));
    const GjkOutcome outcome = gjk::closest_points(pos12, shape1, shape2, margin, true, simplex);
    switch (outcome.kind) {
        case GjkOutcome::Kind::Touching: return ClosestPoints::overlapping();
        case GjkOutcome::Kind::Witnesses:
            // Both witnesses arrive in shape 1's frame, so the second is carried back into shape
            // 2's own.
            return ClosestPoints::in_range(outcome.point1, pos12.inverse_transform_point(outcome.point2));
        case GjkOutcome::Kind::Nearby:  // exact mode never stops short
        case GjkOutcome::Kind::Separated: break;
    }
    return ClosestPoints::out_of_range();
}

float distance_support_map_support_map_with_params(const Pose& pos12, const SupportMap& shape1,
                                                   const SupportMap& shape2, VoronoiSimplex& simplex,
                                                   const std::optional<Vec3>& init_dir) {
    Vec3 dir = init_dir.value_or(-pos12.translation);
    // 1.4210855e-14 is the square of 1.1920929e-7.
    if (dir.norm_squared() > 1.4210855e-14f) {
        dir /= dir.norm();
    } else {
        dir = Vec3::x_axis();
    }
    simplex.reset(CsoPoint::from_shapes(pos12, shape1, shape2, dir));
    // The largest finite margin keeps the distance cutoff out of play. The witnesses share shape
    // 1's frame, so they can be subtracted directly.
    const GjkOutcome outcome = gjk::closest_points(pos12, shape1, shape2, F32_MAX, true, simplex);
    if (outcome.kind == GjkOutcome::Kind::Witnesses) return (outcome.point1 - outcome.point2).norm();
    // Touching, and also a loop that gave up.
    return 0.0f;
}

std::pair<bool, Vec3> intersection_test_support_map_support_map_with_params(const Pose& pos12,
                                                                            const SupportMap& shape1,
                                                                            const SupportMap& shape2,
                                                                            VoronoiSimplex& simplex,
                                                                            const std::optional<Vec3>& init_dir) {
    const Vec3 dir = init_dir ? *init_dir : gjk::try_unit(pos12.translation).value_or(Vec3::x_axis());
    simplex.reset(CsoPoint::from_shapes(pos12, shape1, shape2, dir));
    // A yes-or-no answer needs no witness points, so exact mode is off and the search may stop
    // early; every outcome but Touching counts as apart.
    const GjkOutcome outcome = gjk::closest_points(pos12, shape1, shape2, 0.0f, false, simplex);
    // On contact the direction returned is the starting one, not the outcome's.
    if (outcome.kind == GjkOutcome::Kind::Touching) return {true, dir};
    return {false, outcome.dir};
}

}  // namespace fendry3d
