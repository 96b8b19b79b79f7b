#pragma once

// The nonlinear shape cast: the first time at which two convex shapes, each following a
// `NonlinearRigidMotion`, touch. It alternates closest-point queries with bisection searches on a
// fixed separating direction, and in thickness-aware mode looks for impacts that would sink the
// shapes deeper into each other than their continuous-collision thicknesses allow when they
// already touch at the start.

#include <cmath>
#include <optional>
#include <utility>

#include "fendry3d/log.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/query/closest_points.hpp"
#include "fendry3d/query/contact.hpp"
#include "fendry3d/query/nonlinear_rigid_motion.hpp"
#include "fendry3d/query/shape_cast_hit.hpp"
#include "fendry3d/shape/shape.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// What the nonlinear cast stops on.
struct CastMode {
    enum class Kind : unsigned char {
        // The first time the shapes touch, even when they already overlap at the start.
        StopOnPenetration,
        // Shapes that touch at the start count only when they would sink deeper than the
        // thicknesses allow before the end time.
        ThicknessAware,
    };

    Kind kind = Kind::StopOnPenetration;
    // The sum of the two shapes' continuous-collision thicknesses, metres.
    float linear_thickness_sum = 0.0f;
    // The larger of their continuous-collision angular thicknesses, radians.
    float angular_thickness_max = 0.0f;

    static constexpr CastMode stop_on_penetration() { return {}; }
    static constexpr CastMode thickness_aware(float linear_thickness_sum, float angular_thickness_max) {
        return {Kind::ThicknessAware, linear_thickness_sum, angular_thickness_max};
    }
};

// A bisection interval of times, seconds: the search narrows [min, max] around `cur`.
struct BisectRange {
    float min = 0.0f;
    float cur = 0.0f;
    float max = 0.0f;

    constexpr bool operator==(const BisectRange&) const = default;
};

// A point fixed in a shape's frame, standing for the shape in the bisection of a start inside.
struct ConstantPoint {
    Vec3 point;
};

// Bisects the time range for the moment the gap between the two shapes' supporting planes along a
// direction fixed in world axes (`normal1` in shape 1's frame at `range.cur`) closes to within
// 1.1920929e-6 metres. `dist` is the gap at `range.cur`. Returns the narrowed range and the number
// of midpoints taken (0 when the first gap was already closed). Every pass halves the range; the
// search ends once it is narrower than 1.1920929e-6 or no time lies strictly inside it.
std::pair<BisectRange, unsigned> bisect(float dist, const NonlinearRigidMotion& motion1, const SupportMap& shape1,
                                        const NonlinearRigidMotion& motion2, const SupportMap& shape2,
                                        const Vec3& normal1, BisectRange range);

// The same with each shape reduced to one fixed point.
std::pair<BisectRange, unsigned> bisect(float dist, const NonlinearRigidMotion& motion1, const ConstantPoint& point1,
                                        const NonlinearRigidMotion& motion2, const ConstantPoint& point2,
                                        const Vec3& normal1, BisectRange range);

namespace nonlinear_shape_cast {

// The target of the record written when a closest-points query finds nothing despite an
// unbounded margin.
inline constexpr const char* LOG_TARGET =
    "fendry3d::query::nonlinear_shape_cast::nonlinear_shape_cast_support_map_support_map";

// Whether the two shapes' supporting planes along `normal1` (shape 1's frame) are still apart at
// `time`.
bool apart_along_at(const NonlinearRigidMotion& motion1, const SupportMap& shape1,
                    const NonlinearRigidMotion& motion2, const SupportMap& shape2, const Vec3& normal1, float time);

// The most samples the start-inside search takes of its interval.
inline constexpr float START_INSIDE_SAMPLES = 1000.0f;

// The step of the start-inside search, seconds: a tenth of the interval, or less when the relative
// motion would otherwise cover a thickness within one step, but never less than the interval over
// `START_INSIDE_SAMPLES`; 0 becomes `end`.
float start_inside_step(const NonlinearRigidMotion& motion1, const NonlinearRigidMotion& motion2, float start,
                        float end, const CastMode& mode);

// The speed (metres per second) at which the contact points of `contact` at time `time` move
// apart along its normal; negative when they approach.
float separating_speed(const NonlinearRigidMotion& motion1, const NonlinearRigidMotion& motion2,
                       const Contact& contact, float time);

// The time of impact for two shapes that already touch at `start` (thickness-aware mode): the first
// sampled time from which they would sink deeper than the thicknesses before `end`, refined by
// bisection. `Dispatcher` answers `contact`.
template <class Dispatcher>
std::optional<ShapeCastHit> start_inside_toi(const Dispatcher& dispatcher, const NonlinearRigidMotion& motion1,
                                             const SupportMap& support1, const Shape& shape1,
                                             const NonlinearRigidMotion& motion2, const SupportMap& support2,
                                             const Shape& shape2, float start, float end, const CastMode& mode) {
    const float step = start_inside_step(motion1, motion2, start, end, mode);
    const float dw = (motion2.angular_velocity - motion1.angular_velocity).norm();
    if (end <= start) return std::nullopt;

    float t = start;
    do {
        const Pose pos12 = motion1.position_at_time(t).inv_mul(motion2.position_at_time(t));
        const auto answer = dispatcher.contact(pos12, shape1, shape2, F32_MAX);
        if (!answer.is_ok() || !answer.value()) return std::nullopt;
        const Contact contact = *answer.value();
        const float u = separating_speed(motion1, motion2, contact, t);
        const float threshold =
            contact.dist > 0.0f ? mode.linear_thickness_sum + contact.dist : mode.linear_thickness_sum;
        if ((end - t) * -u > threshold) {
            // Shapes still apart close forward from t; overlapping ones are traced back to the time
            // their contact points met.
            const BisectRange range =
                contact.dist > 0.0f
                    ? bisect(contact.dist, motion1, support1, motion2, support2, contact.normal1, {t, t, end}).first
                    : bisect(contact.dist, motion1, ConstantPoint{contact.point1}, motion2,
                             ConstantPoint{contact.point2}, contact.normal1, {start, t, t})
                          .first;
            return ShapeCastHit{range.cur, contact.point1, contact.point2, contact.normal1, contact.normal2,
                                ShapeCastStatus::Settled};
        }
        // Without relative rotation the closing speed never changes.
        if (dw == 0.0f) return std::nullopt;
        const float next = t + step;
        // A step too small to move the time on (large times, or a non-positive end) ends the search.
        if (!(next > t)) return std::nullopt;
        t = next;
    } while (t < end);
    return std::nullopt;
}

}  // namespace nonlinear_shape_cast

// The first time in [start, end] (seconds) at which shape 1 and shape 2, each following its motion,
// touch; `support1`/`support2` are the shapes' support maps. `Dispatcher` answers `closest_points`
// and `contact` for the two shapes (any query dispatcher); an unsupported answer gives no hit.
// Nothing also when the shapes are still apart at the end time.
template <class Dispatcher>
std::optional<ShapeCastHit> compute_toi(const Dispatcher& dispatcher, const NonlinearRigidMotion& motion1,
                                        const SupportMap& support1, const Shape& shape1,
                                        const NonlinearRigidMotion& motion2, const SupportMap& support2,
                                        const Shape& shape2, float start, float end, const CastMode& mode) {
    ShapeCastHit hit{start, {}, {}, Vec3::x_axis(), Vec3::x_axis(), ShapeCastStatus::Settled};
    float t = start;
    float prev_min = start;

    for (;;) {
        const Pose pos12 = motion1.position_at_time(t).inv_mul(motion2.position_at_time(t));
        const auto answer = dispatcher.closest_points(pos12, shape1, shape2, F32_MAX);
        if (!answer.is_ok()) return std::nullopt;
        const ClosestPoints& closest = answer.value();

        if (closest.kind == ClosestPoints::Kind::Overlapping) {
            hit.status = t == start ? ShapeCastStatus::StartsInside : ShapeCastStatus::Unresolved;
            break;
        }
        if (closest.kind == ClosestPoints::Kind::OutOfRange) {
            log_record(LogLevel::Debug, nonlinear_shape_cast::LOG_TARGET,
                       "Closest points not found despite setting the max distance to infinity.");
            hit.status = ShapeCastStatus::Unresolved;
            break;
        }

        hit.point1 = closest.point1;
        hit.point2 = closest.point2;
        const Vec3 gap = pos12.transform_point(closest.point2) - closest.point1;
        const float gap_len = gap.norm();
        const float r = 1.0f / gap_len;
        if (!(std::isfinite(r) && r > 0.0f) || gap_len < F32_EPSILON) {
            hit.status = ShapeCastStatus::Unresolved;
            break;
        }
        const Vec3 n = gap / gap_len;
        hit.normal1 = n;
        hit.normal2 = pos12.inverse_transform_vector(-n);

        const auto [range, count] = bisect(gap_len, motion1, support1, motion2, support2, n, {t, t, end});
        t = range.cur;

        if (range.min - prev_min < 1.1920929e-6f) {
            // No progress: the lower bound is the impact, unless the shapes are still apart at the
            // end of the interval.
            hit.status = ShapeCastStatus::Settled;
            if (range.max == end && nonlinear_shape_cast::apart_along_at(motion1, support1, motion2, support2, n, end))
                return std::nullopt;
            break;
        }
        prev_min = range.min;
        if (count == 0) {
            hit.status = ShapeCastStatus::Settled;
            break;
        }
    }

    if (mode.kind == CastMode::Kind::ThicknessAware && std::fabs(t - start) < 1.0e-5f) {
        return nonlinear_shape_cast::start_inside_toi(dispatcher, motion1, support1, shape1, motion2, support2,
                                                      shape2, start, end, mode);
    }
    hit.time = t;
    return hit;
}

}  // namespace fendry3d
