#pragma once

#include "fendry3d/math.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

// A point of the Minkowski difference of two shapes (shape 1 minus shape 2, in shape 1's frame),
// kept together with the two support points it was made of, so that witness points on each
// shape can be rebuilt from barycentric weights.
struct CsoPoint {
    // `support1` − `support2`.
    Vec3 point;
    // The support point of shape 1.
    Vec3 support1;
    // The support point of shape 2, placed by pos12.
    Vec3 support2;

    // The difference point furthest along `dir` (which need not be unit length): shape 1's support
    // toward `dir` minus shape 2's toward −`dir`, shape 2 placed at `pos12` in shape 1's frame.
    static CsoPoint from_shapes(const Pose& pos12, const SupportMap& shape1, const SupportMap& shape2,
                                const Vec3& dir) {
        const Vec3 s1 = shape1.local_support_point(dir);
        const Vec3 s2 = shape2.support_point(pos12, -dir);
        return {s1 - s2, s1, s2};
    }

    // A lone point standing for both supports (the second one at the origin).
    static constexpr CsoPoint single_point(const Vec3& p) { return {p, p, Vec3::zeros()}; }

    // The same point moved by `shift`; the supports stay where they are.
    constexpr CsoPoint translated(const Vec3& shift) const { return {point + shift, support1, support2}; }
};

}  // namespace fendry3d
