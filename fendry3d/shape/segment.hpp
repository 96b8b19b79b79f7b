#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// A line segment between two points, metres (an edge of a shape, for instance).
struct Segment {
    Vec3 a;
    Vec3 b;

    constexpr bool operator==(const Segment&) const = default;
};

}  // namespace fendry3d
