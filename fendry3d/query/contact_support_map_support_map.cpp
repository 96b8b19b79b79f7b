/*
 * Picks a starting direction, runs GJK, then turns its witness points, or EPA's when GJK reports
 * touching, into a contact through one shared helper that moves shape 2's side into its own frame.
 */
#include "fendry3d/query/contact_support_map_support_map.hpp"

#include "fendry3d/query/epa/epa.hpp"
#include "fendry3d/query/gjk/gjk.hpp"

namespace fendry3d {

namespace {

// The contact of witness points p1, p2 (shape 1's frame) and unit normal n.
Contact contact_from(const Pose& pos12, const Vec3& p1, const Vec3& p2, const Vec3& n) {
    // The sign comes from n: p1 = (1, 0, 0), p2 = (0.75, 0, 0) and n = (1, 0, 0) give a dist of
    // -0.25, an overlap.
    return {p1, pos12.inverse_transform_point(p2), n, pos12.inverse_transform_vector(-n), (p2 - p1).dot(n)};
}

}  // namespace

std::optional<Contact> contact_support_map_support_map(const Pose& pos12, const SupportMap& shape1,
                                                       const SupportMap& shape2, float prediction) {
    // Shapes with coincident origins give no direction to normalise, so the x axis stands in.
    const Vec3 dir = gjk::try_unit(pos12.translation).value_or(Vec3::x_axis());
    VoronoiSimplex simplex;
    simplex.reset(CsoPoint::from_shapes(pos12, shape1, shape2, dir));
    const GjkOutcome outcome = gjk::closest_points(pos12, shape1, shape2, prediction, true, simplex);
    switch (outcome.kind) {
        case GjkOutcome::Kind::Witnesses: return contact_from(pos12, outcome.point1, outcome.point2, outcome.dir);
        case GjkOutcome::Kind::Touching: {
            EPA epa;
            // Needs the simplex as GJK left it, so don't reset it in between.
            const auto found = epa.closest_points(pos12, shape1, shape2, simplex);
            if (!found) return std::nullopt;
            const auto& [p1, p2, n] = *found;
            return contact_from(pos12, p1, p2, n);
        }
        case GjkOutcome::Kind::Nearby:  // exact mode never stops short
        case GjkOutcome::Kind::Separated: break;
    }
    return std::nullopt;
}

}  // namespace fendry3d
