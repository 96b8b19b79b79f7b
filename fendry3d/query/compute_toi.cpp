#include "fendry3d/query/compute_toi.hpp"

namespace fendry3d {

namespace {

// The bisection over a gap function: `gap_at(pos12, m)` is the gap between the two shapes'
// supporting planes along direction m (shape 1's frame), with shape 2 placed by pos12.
template <class GapAt>
std::pair<BisectRange, unsigned> bisect_gap(float dist, const NonlinearRigidMotion& motion1,
                                            const NonlinearRigidMotion& motion2, const Vec3& normal1,
                                            BisectRange range, GapAt&& gap_at) {
    constexpr float TOLERANCE = 1.1920929e-6f;
    // The direction stays fixed in world axes for the whole search.
    const Vec3 world_normal = motion1.position_at_time(range.cur).transform_vector(normal1);
    unsigned count = 0;
    float d = dist;
    for (;;) {
        float mid = 0.0f;
        if (d < 0.0f) {
            range.max = range.cur;
            mid = (range.cur + range.min) * 0.5f;
        } else if (d <= TOLERANCE) {
            return {range, count};
        } else {
            range.min = range.cur;
            mid = (range.cur + range.max) * 0.5f;
        }
        count += 1;
        range.cur = mid;
        // The second test only matters at large times, where the range cannot get narrower than
        // the tolerance: with no representable time strictly inside, the search would repeat itself.
        if (range.max - range.min < TOLERANCE || !(mid > range.min && mid < range.max)) {
            range.cur = range.max;
            return {range, count};
        }
        const Pose pose1 = motion1.position_at_time(range.cur);
        const Pose pose12 = pose1.inv_mul(motion2.position_at_time(range.cur));
        d = gap_at(pose12, pose1.inverse_transform_vector(world_normal));
    }
}

}  // namespace

std::pair<BisectRange, unsigned> bisect(float dist, const NonlinearRigidMotion& motion1, const SupportMap& shape1,
                                        const NonlinearRigidMotion& motion2, const SupportMap& shape2,
                                        const Vec3& normal1, BisectRange range) {
    return bisect_gap(dist, motion1, motion2, normal1, range, [&](const Pose& pos12, const Vec3& m) {
        const Vec3 s1 = shape1.local_support_point(m);
        const Vec3 s2 = shape2.support_point(pos12, -m);
        return m.dot(s2 - s1);
    });
}

std::pair<BisectRange, unsigned> bisect(float dist, const NonlinearRigidMotion& motion1, const ConstantPoint& point1,
                                        const NonlinearRigidMotion& motion2, const ConstantPoint& point2,
                                        const Vec3& normal1, BisectRange range) {
    return bisect_gap(dist, motion1, motion2, normal1, range, [&](const Pose& pos12, const Vec3& m) {
        return m.dot(pos12.transform_point(point2.point) - point1.point);
    });
}

namespace nonlinear_shape_cast {

bool apart_along_at(const NonlinearRigidMotion& motion1, const SupportMap& shape1,
                    const NonlinearRigidMotion& motion2, const SupportMap& shape2, const Vec3& normal1, float time) {
    const Pose pos12 = motion1.position_at_time(time).inv_mul(motion2.position_at_time(time));
    const Vec3 s1 = shape1.local_support_point(normal1);
    const Vec3 s2 = shape2.support_point(pos12, -normal1);
    return normal1.dot(s2 - s1) > 0.0f;
}

float start_inside_step(const NonlinearRigidMotion& motion1, const NonlinearRigidMotion& motion2, float start,
                        float end, const CastMode& mode) {
    const float dv = (motion2.linear_velocity - motion1.linear_velocity).norm();
    const float dw = (motion2.angular_velocity - motion1.angular_velocity).norm();
    // fmin ignores a NaN operand. A zero speed makes its term 0 (and so the step the end time).
    const float by_motion =
        std::fmin(mode.linear_thickness_sum * inv(dv), (PI - mode.angular_thickness_max) * inv(dw));
    // At most a thousand samples of the interval, however thin or fast the shapes: a step of the
    // thickness over the speed would otherwise take millions of contact queries for one pair.
    const float step = std::fmax(std::fmin((end - start) / 10.0f, by_motion), (end - start) / START_INSIDE_SAMPLES);
    return step == 0.0f ? end : step;
}

float separating_speed(const NonlinearRigidMotion& motion1, const NonlinearRigidMotion& motion2,
                       const Contact& contact, float time) {
    const Pose pose1 = motion1.position_at_time(time);
    const Pose pose2 = motion2.position_at_time(time);
    // Each contact point's velocity about its motion's centre, in world axes.
    const Vec3 r1 = pose1.transform_vector(contact.point1 - motion1.local_center);
    const Vec3 r2 = pose2.transform_vector(contact.point2 - motion2.local_center);
    const Vec3 v1 = motion1.linear_velocity + motion1.angular_velocity.cross(r1);
    const Vec3 v2 = motion2.linear_velocity + motion2.angular_velocity.cross(r2);
    return (v2 - v1).dot(pose1.transform_vector(contact.normal1));
}

}  // namespace nonlinear_shape_cast

}  // namespace fendry3d
