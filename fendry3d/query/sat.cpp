#include "fendry3d/query/sat.hpp"

#include <cmath>

namespace fendry3d {

namespace {

// The corner of a box of half extents `h` furthest along `dir`, whatever the signs stored in `h`.
Vec3 box_support(const Vec3& h, const Vec3& dir) {
    return {std::copysign(std::fabs(h.x), dir.x), std::copysign(std::fabs(h.y), dir.y),
            std::copysign(std::fabs(h.z), dir.z)};
}

}  // namespace

SeparatingAxis cuboid_cuboid_find_local_separating_normal_oneway(const Cuboid& cube1, const Cuboid& cube2,
                                                                 const Pose& pos12) {
    const Mat3 r = pos12.rotation.to_matrix();
    const Vec3& t = pos12.translation;
    SeparatingAxis best;
    for (int k = 0; k < 3; ++k) {
        const float sign = std::copysign(1.0f, t[k]);
        // Box 2's corner furthest along −axis, found in box 2's frame: Rᵀ(−sign·e_k) = −sign·row k.
        const Vec3 p = box_support(cube2.half_extents, r.row(k) * -sign);
        const Vec3 p_in_1 = r * p + t;
        const float separation = sign * p_in_1[k] - cube1.half_extents[k];
        if (separation > best.separation) {
            best.separation = separation;
            best.axis = Vec3::axis(k) * sign;
        }
    }
    return best;
}

SeparatingAxis cuboid_cuboid_find_local_separating_edge_twoway(const Cuboid& cube1, const Cuboid& cube2,
                                                               const Pose& pos12) {
    const Mat3 r = pos12.rotation.to_matrix();
    const Vec3& t = pos12.translation;
    SeparatingAxis best;
    for (int j = 0; j < 3; ++j) {
        const Vec3 edge2 = r.col(j);
        for (int i = 0; i < 3; ++i) {
            Vec3 axis = Vec3::axis(i).cross(edge2);
            float length = 0.0f;
            if (!axis.try_normalize(F32_EPSILON, axis, length)) continue;  // parallel edges
            // Point toward box 2; a dot product of −0.0 flips the axis, like the face test.
            axis = axis * std::copysign(1.0f, t.dot(axis));
            const Vec3 p1 = box_support(cube1.half_extents, axis);
            const Vec3 p2 = box_support(cube2.half_extents, r.tr_mul(-axis));
            const float separation = (r * p2 + t - p1).dot(axis);
            if (separation > best.separation) {
                best.separation = separation;
                best.axis = axis;
            }
        }
    }
    return best;
}

}  // namespace fendry3d
