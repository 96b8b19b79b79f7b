#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// A sphere enclosing a shape: centre and radius, metres.
struct BoundingSphere {
    Vec3 center;
    float radius = 0.0f;

    constexpr bool operator==(const BoundingSphere&) const = default;
    // The same sphere around the moved centre.
    constexpr BoundingSphere transform_by(const Pose& pose) const { return {pose.transform_point(center), radius}; }
};

}  // namespace fendry3d
