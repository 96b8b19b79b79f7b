#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// A half-line: the point at time t is origin + t · dir. `dir` need not be unit length, so times are
// measured in multiples of it.
struct Ray {
    Vec3 origin;
    Vec3 dir;

    constexpr Ray() = default;
    constexpr Ray(const Vec3& origin_, const Vec3& dir_) : origin(origin_), dir(dir_) {}

    constexpr bool operator==(const Ray&) const = default;
    // The point reached at time `t`.
    constexpr Vec3 point_at(float t) const { return origin + dir * t; }
    // This ray moved by `pose` (origin as a point, direction as a vector).
    constexpr Ray transform_by(const Pose& pose) const {
        return {pose.transform_point(origin), pose.transform_vector(dir)};
    }
    // This ray moved by the inverse of `pose`: the ray seen from the frame that `pose` places.
    constexpr Ray inverse_transform_by(const Pose& pose) const {
        return {pose.inverse_transform_point(origin), pose.inverse_transform_vector(dir)};
    }
};

}  // namespace fendry3d
