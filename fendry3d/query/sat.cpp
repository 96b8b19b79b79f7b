#include "fendry3d/query/sat.hpp"

#include <cmath>

namespace fendry3d {

namespace {

// The corner of a box of half extents `h` furthest along `dir`, whatever the signs stored in `h`.
Vec3 box_support(const Vec3& h, const Vec3& dir) {
    return {std::copysign(std::fabs(h.x), dir.x), std::copysign(std::fabs(h.y), dir.y),
            std::copysign(std::fabs(h.z), dir.z)};
}

// The separation along box 1's face axis k, oriented toward box 2 by the sign bit of t_k (`sign`),
// box 2 having rotation `r` and translation `t` in box 1's frame.
// Inlined into each search: called once per candidate, the call costs more than the test.
[[gnu::always_inline]] inline float face_separation(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                                    int k, float& sign) {
    sign = std::copysign(1.0f, t[k]);
    // Box 2's corner furthest along −axis, found in box 2's frame: Rᵀ(−sign·e_k) = −sign·row k.
    const Vec3 p = box_support(h2, r.row(k) * -sign);
    const Vec3 p_in_1 = r * p + t;
    return sign * p_in_1[k] - h1[k];
}

// The separation along box 1's axis i crossed with box 2's axis j, and that unit axis pointing
// toward box 2; false for parallel edges, which give no axis.
[[gnu::always_inline]] inline bool edge_separation(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                                   int i, int j, Vec3& axis, float& separation) {
    float length = 0.0f;
    if (!Vec3::axis(i).cross(r.col(j)).try_normalize(F32_EPSILON, axis, length)) return false;
    // Point toward box 2; a dot product of −0.0 flips the axis, like the face test.
    axis = axis * std::copysign(1.0f, t.dot(axis));
    const Vec3 p1 = box_support(h1, axis);
    const Vec3 p2 = box_support(h2, r.tr_mul(-axis));
    separation = (r * p2 + t - p1).dot(axis);
    return true;
}

}  // namespace

SeparatingAxis cuboid_cuboid_find_local_separating_normal_oneway(const Cuboid& cube1, const Cuboid& cube2,
                                                                 const Pose& pos12, float stop_above) {
    const Mat3 r = pos12.rotation.to_matrix();
    SeparatingAxis best;
    for (int k = 0; k < 3; ++k) {
        float sign = 1.0f;
        const float separation = face_separation(cube1.half_extents, cube2.half_extents, r, pos12.translation, k, sign);
        if (separation > best.separation) {
            best.separation = separation;
            best.axis = Vec3::axis(k) * sign;
            best.candidate = static_cast<uint8_t>(k);
            if (separation > stop_above) break;
        }
    }
    return best;
}

SeparatingAxis cuboid_cuboid_find_local_separating_edge_twoway(const Cuboid& cube1, const Cuboid& cube2,
                                                               const Pose& pos12, float stop_above) {
    const Mat3 r = pos12.rotation.to_matrix();
    const Vec3& h1 = cube1.half_extents;
    const Vec3& h2 = cube2.half_extents;
    SeparatingAxis best;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            Vec3 axis;
            float separation = 0.0f;
            if (!edge_separation(h1, h2, r, pos12.translation, i, j, axis, separation)) continue;  // parallel edges
            if (separation > best.separation) {
                best.separation = separation;
                best.axis = axis;
                best.candidate = static_cast<uint8_t>(3 * j + i);
                if (separation > stop_above) return best;
            }
        }
    }
    return best;
}

bool cuboid_cuboid_axis_separates(const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12,
                                  CuboidAxisCandidate candidate, float distance) {
    if (candidate < 3) {
        float sign = 1.0f;
        const Mat3 r = pos12.rotation.to_matrix();
        return face_separation(cube1.half_extents, cube2.half_extents, r, pos12.translation, candidate, sign) >
               distance;
    }
    if (candidate < 6) {
        float sign = 1.0f;
        const Pose pos21 = pos12.inverse();
        const Mat3 r = pos21.rotation.to_matrix();
        return face_separation(cube2.half_extents, cube1.half_extents, r, pos21.translation, candidate - 3, sign) >
               distance;
    }
    if (candidate < 15) {
        const int edge = candidate - 6;
        const Mat3 r = pos12.rotation.to_matrix();
        Vec3 axis;
        float separation = 0.0f;
        return edge_separation(cube1.half_extents, cube2.half_extents, r, pos12.translation, edge % 3, edge / 3, axis,
                               separation) &&
               separation > distance;
    }
    return false;
}

}  // namespace fendry3d
