#include "fendry3d/query/sat.hpp"

#include <cmath>
#include <cstdint>

#include "fendry3d/query/lanes.hpp"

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

SeparatingAxis cuboid_cuboid_face_search(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                         float stop_above) {
    // The three axes side by side, lane k for axis k, through the operations of `face_separation`:
    // lane k of column c_j is row k's entry j, and lane k of r·p + t is component k.
    const Lanes c0 = {r.c0.x, r.c0.y, r.c0.z, 0.0f};
    const Lanes c1 = {r.c1.x, r.c1.y, r.c1.z, 0.0f};
    const Lanes c2 = {r.c2.x, r.c2.y, r.c2.z, 0.0f};
    const Lanes t4 = {t.x, t.y, t.z, 0.0f};
    const Lanes sign = copysign_lanes(splat(1.0f), t4);
    const Lanes toward_1 = -sign;
    const Lanes px = copysign_lanes(splat(h2.x), c0 * toward_1);
    const Lanes py = copysign_lanes(splat(h2.y), c1 * toward_1);
    const Lanes pz = copysign_lanes(splat(h2.z), c2 * toward_1);
    const Lanes separation = sign * (c0 * px + c1 * py + c2 * pz + t4) - Lanes{h1.x, h1.y, h1.z, 0.0f};
    SeparatingAxis best;
    for (int k = 0; k < 3; ++k) {
        if (separation[k] > best.separation) {
            best.separation = separation[k];
            best.axis = Vec3::axis(k) * sign[k];
            best.candidate = static_cast<uint8_t>(k);
            if (separation[k] > stop_above) break;
        }
    }
    return best;
}

SeparatingAxis cuboid_cuboid_find_local_separating_normal_oneway(const Cuboid& cube1, const Cuboid& cube2,
                                                                 const Pose& pos12, float stop_above) {
    return cuboid_cuboid_face_search(cube1.half_extents, cube2.half_extents, pos12.rotation.to_matrix(),
                                     pos12.translation, stop_above);
}

CuboidEdgeAxes cuboid_edge_axes(const Mat3& r) {
    // Lane i crosses box 1's axis e_i with column j, through the same operations as
    // `edge_separation`.
    const Lanes ex = {1.0f, 0.0f, 0.0f, 0.0f};
    const Lanes ey = {0.0f, 1.0f, 0.0f, 0.0f};
    const Lanes ez = {0.0f, 0.0f, 1.0f, 0.0f};
    CuboidEdgeAxes edges;
    for (int j = 0; j < 3; ++j) {
        const Vec3 c = r.col(j);
        const Lanes cx = splat(c.x), cy = splat(c.y), cz = splat(c.z);
        const Lanes ax = ey * cz - ez * cy;
        const Lanes ay = ez * cx - ex * cz;
        const Lanes az = ex * cy - ey * cx;
        const Lanes length_squared = ax * ax + ay * ay + az * az;
        // Built from its lanes in registers (the fourth stays 0): lanes stored one by one and
        // read back as a vector would stall.
        const Lanes length = {std::sqrt(length_squared[0]), std::sqrt(length_squared[1]),
                              std::sqrt(length_squared[2]), 0.0f};
        edges.axis[j] = {ax / length, ay / length, az / length};
        edges.length[j] = length;
    }
    return edges;
}

SeparatingAxis cuboid_cuboid_edge_search(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                         const CuboidEdgeAxes& edges, float stop_above) {
    // The three candidates of one axis j of box 2 side by side, lane i for box 1's axis e_i,
    // through the same operations as `edge_separation`. The fourth lane has no axis and always
    // counts as parallel.
    SeparatingAxis best;
    for (int j = 0; j < 3; ++j) {
        const Lanes& length = edges.length[j];
        Lanes ax = edges.axis[j].x;
        Lanes ay = edges.axis[j].y;
        Lanes az = edges.axis[j].z;
        // Point toward box 2; a dot product of −0.0 flips the axis, like the face test.
        const Lanes toward = copysign_lanes(splat(1.0f), splat(t.x) * ax + splat(t.y) * ay + splat(t.z) * az);
        ax = ax * toward;
        ay = ay * toward;
        az = az * toward;
        const Lanes p1x = copysign_lanes(splat(h1.x), ax);
        const Lanes p1y = copysign_lanes(splat(h1.y), ay);
        const Lanes p1z = copysign_lanes(splat(h1.z), az);
        const Lanes nx = -ax, ny = -ay, nz = -az;
        const Lanes p2x = copysign_lanes(splat(h2.x), splat(r.c0.x) * nx + splat(r.c0.y) * ny + splat(r.c0.z) * nz);
        const Lanes p2y = copysign_lanes(splat(h2.y), splat(r.c1.x) * nx + splat(r.c1.y) * ny + splat(r.c1.z) * nz);
        const Lanes p2z = copysign_lanes(splat(h2.z), splat(r.c2.x) * nx + splat(r.c2.y) * ny + splat(r.c2.z) * nz);
        const Lanes dx = splat(r.c0.x) * p2x + splat(r.c1.x) * p2y + splat(r.c2.x) * p2z + splat(t.x) - p1x;
        const Lanes dy = splat(r.c0.y) * p2x + splat(r.c1.y) * p2y + splat(r.c2.y) * p2z + splat(t.y) - p1y;
        const Lanes dz = splat(r.c0.z) * p2x + splat(r.c1.z) * p2y + splat(r.c2.z) * p2z + splat(t.z) - p1z;
        const Lanes separation = dx * ax + dy * ay + dz * az;
        for (int i = 0; i < 3; ++i) {
            if (!(length[i] > F32_EPSILON)) continue;  // parallel edges
            if (separation[i] > best.separation) {
                best.separation = separation[i];
                best.axis = Vec3(ax[i], ay[i], az[i]);
                best.candidate = static_cast<uint8_t>(3 * j + i);
                if (separation[i] > stop_above) return best;
            }
        }
    }
    return best;
}

SeparatingAxis cuboid_cuboid_find_local_separating_edge_twoway(const Cuboid& cube1, const Cuboid& cube2,
                                                               const Pose& pos12, float stop_above) {
    const Mat3 r = pos12.rotation.to_matrix();
    return cuboid_cuboid_edge_search(cube1.half_extents, cube2.half_extents, r, pos12.translation,
                                     cuboid_edge_axes(r), stop_above);
}

bool cuboid_cuboid_axis_separates(const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12, const Mat3& r,
                                  CuboidAxisCandidate candidate, float distance) {
    if (candidate < 3) {
        float sign = 1.0f;
        return face_separation(cube1.half_extents, cube2.half_extents, r, pos12.translation, candidate, sign) >
               distance;
    }
    if (candidate < 6) {
        // The inverse rotation's matrix is the transpose, to the bit: conjugating the quaternion
        // only flips the signs of the products that the transpose swaps.
        float sign = 1.0f;
        const Vec3 t21 = pos12.inverse().translation;
        return face_separation(cube2.half_extents, cube1.half_extents, r.transpose(), t21, candidate - 3, sign) >
               distance;
    }
    if (candidate < 15) {
        const int edge = candidate - 6;
        Vec3 axis;
        float separation = 0.0f;
        return edge_separation(cube1.half_extents, cube2.half_extents, r, pos12.translation, edge % 3, edge / 3, axis,
                               separation) &&
               separation > distance;
    }
    return false;
}

bool cuboid_cuboid_axis_separates(const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12,
                                  CuboidAxisCandidate candidate, float distance) {
    return cuboid_cuboid_axis_separates(cube1, cube2, pos12, pos12.rotation.to_matrix(), candidate, distance);
}

}  // namespace fendry3d
