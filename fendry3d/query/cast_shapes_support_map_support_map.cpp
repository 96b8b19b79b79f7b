#include "fendry3d/query/cast_shapes_support_map_support_map.hpp"

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

#include "fendry3d/panic.hpp"
#include "fendry3d/query/contact_support_map_support_map.hpp"
#include "fendry3d/query/gjk/gjk.hpp"

namespace fendry3d {

namespace {

// Whether x is zero up to F32_EPSILON, absolutely or relatively (an infinite x never is).
bool relative_eq_zero(float x) {
    if (x == 0.0f) return true;
    if (std::isinf(x)) return false;
    const float ax = std::fabs(x);
    return ax <= F32_EPSILON || ax <= ax * F32_EPSILON;
}

// The witness points of a tetrahedral simplex that encloses the origin: the supports weighted by
// the origin's barycentric coordinates. The origin then lies on the difference's boundary (on the
// last supporting plane), so only vertices on that boundary carry weight and the points lie on the
// shapes' touching features. Nothing for a flat tetrahedron.
std::optional<std::pair<Vec3, Vec3>> enclosed_witnesses(const VoronoiSimplex& simplex) {
    const Vec3 a = simplex.point(0).point;
    const Vec3 ab = simplex.point(1).point - a, ac = simplex.point(2).point - a, ad = simplex.point(3).point - a;
    const float volume = ab.dot(ac.cross(ad));
    if (volume == 0.0f) return std::nullopt;
    const Vec3 ao = -a;
    const float wb = ao.dot(ac.cross(ad)) / volume;
    const float wc = ab.dot(ao.cross(ad)) / volume;
    const float wd = ab.dot(ac.cross(ao)) / volume;
    const float w[4] = {1.0f - wb - wc - wd, wb, wc, wd};
    Vec3 p1, p2;
    for (unsigned i = 0; i < 4; ++i) {
        if (!std::isfinite(w[i])) return std::nullopt;
        p1 += simplex.point(i).support1 * w[i];
        p2 += simplex.point(i).support2 * w[i];
    }
    return std::pair{p1, p2};
}

// Where the ray cast on the Minkowski difference stopped: the distance travelled along the unit
// direction, the last normal, and the witness points.
struct RayHit {
    float distance = 0.0f;
    Vec3 normal;
    Vec3 point1;
    Vec3 point2;
};

// Casts the ray from the origin along unit direction `dir` on the Minkowski difference of shape 1
// (dilated by `gap` when it is positive) and shape 2. `length` is |vel12|, used to turn distances
// into times for the time limit.
std::optional<RayHit> minkowski_ray_cast(const Pose& pos12, const SupportMap& shape1, const SupportMap& shape2,
                                         const Vec3& dir, float length, float gap) {
    // A support point of the dilated difference toward a unit direction.
    const auto cso = [&](const Vec3& d) {
        CsoPoint q = CsoPoint::from_shapes(pos12, shape1, shape2, d);
        if (gap > 0.0f) {
            q.support1 += d * gap;
            q.point += d * gap;
        }
        return q;
    };

    VoronoiSimplex simplex;
    Vec3 origin;
    float travelled = 0.0f;
    Vec3 last_dir = -dir;
    // The distance found, with the witness points of the simplex that holds the origin. A
    // tetrahedron is weighted by the origin's own coordinates in it: the triangle before it, which
    // GJK would fall back on, may lie well away from the origin.
    const auto hit = [&](bool enclosed) {
        const float time = travelled / length;
        RayHit out{travelled, last_dir, {}, {}};
        if (time == 0.0f) return out;
        const std::optional<std::pair<Vec3, Vec3>> inside = enclosed ? enclosed_witnesses(simplex) : std::nullopt;
        std::tie(out.point1, out.point2) = inside ? *inside : gjk::result(simplex, enclosed);
        return out;
    };

    simplex.reset(cso(gjk::try_unit(-dir).value_or(-dir)));
    Vec3 proj = simplex.project_origin_and_reduce();
    if (!gjk::try_unit(proj)) return RayHit{0.0f, last_dir, {}, {}};

    float max_bound = F32_MAX;
    bool last_chance = false;
    for (int counter = 100;;) {
        const float old_max_bound = max_bound;
        const float proj_len = proj.norm();
        if (proj_len <= gjk::EPS_TOL) return hit(false);
        const Vec3 search = -proj / proj_len;
        max_bound = proj_len;

        CsoPoint q;
        if (max_bound < old_max_bound) {
            q = cso(search);
        } else {
            // The upper bound stopped shrinking: take the projection itself as the last candidate.
            last_chance = true;
            q = CsoPoint::single_point(proj + origin);
            if (travelled > 0.0f) return hit(false);
        }

        // Clip the ray on the support half-space of the new point.
        const float den = search.dot(dir);
        bool clipped = false;
        if (std::isinf(den) || !relative_eq_zero(den)) {
            const float t = search.dot(q.point - origin) / den;
            if (t >= 0.0f) {
                clipped = true;
                if (den < 0.0f && t > 0.0f) {
                    // The ray enters the half-space later: a new lower bound, the origin moves there.
                    travelled += t;
                    if (travelled / length > F32_MAX) return std::nullopt;
                    const Vec3 shift = dir * t;
                    origin += shift;
                    simplex.translate_points(-shift);
                    max_bound = F32_MAX;
                    last_dir = search;
                    last_chance = false;
                }
            }
        }
        // The ray starts outside the half-space and leaves it: it misses the difference.
        if (!clipped && den > gjk::EPS_TOL) return std::nullopt;
        if (last_chance) return std::nullopt;

        const float min_bound = -search.dot(q.point - origin);
        if (!std::isfinite(min_bound)) panic("assertion failed: min_bound.is_finite()");
        if (max_bound - min_bound <= gjk::EPS_REL * max_bound) return std::nullopt;

        simplex.add_point(q.translated(-origin));
        proj = simplex.project_origin_and_reduce();
        if (simplex.dim == 3) {
            if (min_bound >= gjk::EPS_TOL) return std::nullopt;
            // The origin is enclosed, on the difference's boundary.
            return hit(true);
        }
        counter -= 1;
        if (counter == 0) return std::nullopt;
        if (!gjk::try_unit(proj)) return hit(false);
    }
}

}  // namespace

std::optional<ShapeCastHit> cast_shapes_support_map_support_map(const Pose& pos12, const Vec3& vel12,
                                                                const SupportMap& shape1, const SupportMap& shape2,
                                                                const CastOptions& options) {
    if (vel12.norm_squared() == 0.0f) return std::nullopt;
    const float length = vel12.norm();
    if (relative_eq_zero(length)) return std::nullopt;
    const Vec3 dir = vel12 / length;

    const std::optional<RayHit> ray = minkowski_ray_cast(pos12, shape1, shape2, dir, length, options.target_gap);
    if (!ray) return std::nullopt;
    const float time = ray->distance / length;
    if (time > options.time_limit) return std::nullopt;

    if (time < 1.0e-5f && (options.penetration_geometry || !options.halt_on_penetration)) {
        // Inside (or all but) at the start: report the penetration itself, of the undilated shapes.
        const std::optional<Contact> contact = contact_support_map_support_map(pos12, shape1, shape2, F32_MAX);
        if (!contact) return std::nullopt;
        // Moving apart: unless asked to halt, this is no impact.
        if (contact->normal1.dot(vel12) >= 0.0f && !options.halt_on_penetration) return std::nullopt;
        return ShapeCastHit{time, contact->point1, contact->point2, contact->normal1, contact->normal2,
                            ShapeCastStatus::StartsInside};
    }

    const Vec3& n = ray->normal;
    return ShapeCastHit{time,
                        ray->point1 - n * options.target_gap,
                        pos12.inverse_transform_point(ray->point2),
                        n,
                        pos12.inverse_transform_vector(-n),
                        time == 0.0f ? ShapeCastStatus::StartsInside : ShapeCastStatus::Settled};
}

}  // namespace fendry3d
