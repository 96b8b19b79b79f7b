#pragma once

#include <optional>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/shape/feature_id.hpp"

namespace fendry3d {

// A point projected on a shape: the projected point and whether the query point lay inside the
// shape or on its boundary.
struct PointProjection {
    Vec3 point;
    bool inside = false;

    constexpr bool operator==(const PointProjection&) const = default;
    // The same projection with the point moved by `pose`.
    constexpr PointProjection transform_by(const Pose& pose) const { return {pose.transform_point(point), inside}; }
};

// The point-query part of the shape interface. The local forms work in the shape's frame; each
// posed form takes the shape's pose, moves the point into the shape's frame and answers in the
// caller's frame. With `solid` set, a point inside projects onto itself; otherwise onto the boundary.
class PointQuery {
public:
    virtual ~PointQuery() = default;

    // The projection, or nothing when it lies further than max_dist metres from the point (equal passes).
    virtual std::optional<PointProjection> project_local_point_with_max_dist(const Vec3& point, bool solid,
                                                                             float max_dist) const {
        const PointProjection proj = project_local_point(point, solid);
        if ((proj.point - point).norm() > max_dist) return std::nullopt;
        return proj;
    }
    virtual std::optional<PointProjection> project_point_with_max_dist(const Pose& pose, const Vec3& point,
                                                                       bool solid, float max_dist) const {
        const auto proj = project_local_point_with_max_dist(pose.inverse_transform_point(point), solid, max_dist);
        if (!proj) return std::nullopt;
        return proj->transform_by(pose);
    }
    virtual PointProjection project_local_point(const Vec3& point, bool solid) const = 0;
    // The boundary projection together with the feature it lies on.
    virtual std::pair<PointProjection, FeatureId> project_local_point_and_get_feature(const Vec3& point) const = 0;
    // Distance to the shape, metres: 0 inside a solid shape, negative (to the boundary) inside a hollow one.
    virtual float distance_to_local_point(const Vec3& point, bool solid) const {
        const PointProjection proj = project_local_point(point, solid);
        const float dist = (proj.point - point).norm();
        return proj.inside && !solid ? -dist : dist;
    }
    virtual bool contains_local_point(const Vec3& point) const { return project_local_point(point, true).inside; }

    virtual PointProjection project_point(const Pose& pose, const Vec3& point, bool solid) const {
        return project_local_point(pose.inverse_transform_point(point), solid).transform_by(pose);
    }
    virtual float distance_to_point(const Pose& pose, const Vec3& point, bool solid) const {
        return distance_to_local_point(pose.inverse_transform_point(point), solid);
    }
    virtual std::pair<PointProjection, FeatureId> project_point_and_get_feature(const Pose& pose,
                                                                                const Vec3& point) const {
        const auto [proj, feature] = project_local_point_and_get_feature(pose.inverse_transform_point(point));
        return {proj.transform_by(pose), feature};
    }
    virtual bool contains_point(const Pose& pose, const Vec3& point) const {
        return contains_local_point(pose.inverse_transform_point(point));
    }
};

}  // namespace fendry3d
