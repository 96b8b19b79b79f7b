#pragma once

#include "fendry3d/math.hpp"

namespace fendry3d {

// The single deepest contact of two shapes.
struct Contact {
    // The contact point on shape 1, in shape 1's frame, metres.
    Vec3 point1;
    // The contact point on shape 2, in shape 2's frame, metres.
    Vec3 point2;
    // Unit normal in shape 1's frame, pointing from shape 1 toward shape 2.
    Vec3 normal1;
    // Unit normal in shape 2's frame, pointing from shape 2 toward shape 1.
    Vec3 normal2;
    // Signed distance along `normal1`, metres; negative when the shapes overlap.
    float dist = 0.0f;

    constexpr bool operator==(const Contact&) const = default;
};

}  // namespace fendry3d
