#pragma once

#include <optional>

#include "fendry3d/math.hpp"
#include "fendry3d/query/ray.hpp"
#include "fendry3d/shape/feature_id.hpp"

namespace fendry3d {

// Where a ray hit a shape: the time (in multiples of the ray's direction), the surface normal there
// and the feature hit.
struct RayIntersection {
    float time_of_impact = 0.0f;
    Vec3 normal;
    FeatureId feature;

    constexpr bool operator==(const RayIntersection&) const = default;
    // The same hit seen from the frame that `pose` maps into: the normal rotated, the rest kept.
    constexpr RayIntersection transform_by(const Pose& pose) const {
        return {time_of_impact, pose.transform_vector(normal), feature};
    }
};

// The ray-cast part of the shape interface. The local forms work in the shape's frame; each posed
// form takes the shape's pose and moves the ray into the shape's frame first. With `solid` set, a
// ray starting inside the shape hits at time 0; otherwise it hits where it leaves.
class RayCast {
public:
    virtual ~RayCast() = default;

    // The first hit time in [0, max_time], if any.
    virtual std::optional<float> cast_local_ray(const Ray& ray, float max_time, bool solid) const = 0;
    // The first hit in [0, max_time] with its normal and feature, if any.
    virtual std::optional<RayIntersection> cast_local_ray_and_get_normal(const Ray& ray, float max_time,
                                                                         bool solid) const = 0;
    // Whether the ray meets the solid shape within max_time.
    virtual bool intersects_local_ray(const Ray& ray, float max_time) const {
        return cast_local_ray(ray, max_time, true).has_value();
    }

    virtual std::optional<float> cast_ray(const Pose& pose, const Ray& ray, float max_time, bool solid) const {
        return cast_local_ray(ray.inverse_transform_by(pose), max_time, solid);
    }
    // The normal of the hit comes back in the caller's frame.
    virtual std::optional<RayIntersection> cast_ray_and_get_normal(const Pose& pose, const Ray& ray, float max_time,
                                                                   bool solid) const {
        const auto hit = cast_local_ray_and_get_normal(ray.inverse_transform_by(pose), max_time, solid);
        if (!hit) return std::nullopt;
        return hit->transform_by(pose);
    }
    virtual bool intersects_ray(const Pose& pose, const Ray& ray, float max_time) const {
        return intersects_local_ray(ray.inverse_transform_by(pose), max_time);
    }
};

}  // namespace fendry3d
