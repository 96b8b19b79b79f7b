#pragma once

// Separating-axis tests between two cuboids over their fifteen candidate axes: the three face
// normals of each box and the nine cross products of their edge directions. Throughout, pos12 is
// the pose of box 2 in box 1's frame, and the separation along a unit axis a is the smallest
// a-coordinate over box 2 minus the largest over box 1: positive when the boxes are apart along
// a, negative when they overlap.

#include <array>
#include <cstdint>
#include <limits>

#include "fendry3d/math.hpp"
#include "fendry3d/query/lanes.hpp"
#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {

// The best axis found by a separating-axis test: its separation (metres) and the unit axis in
// box 1's frame, pointing from box 1 toward box 2. The axis is zero when no candidate beat the
// start value (every separation was NaN, or every edge pair was parallel).
struct SeparatingAxis {
    float separation = -F32_MAX;
    Vec3 axis;
    // Which candidate gave the axis: the face axis k (0–2) of the face test, or 3·j + i of the edge
    // test for box 1's axis i crossed with box 2's axis j. 0 while the axis is zero.
    uint8_t candidate = 0;
};

// One of the fifteen candidate axes of two cuboids: 0–2 box 1's face axes x, y, z; 3–5 box 2's;
// 6 + 3·j + i the edge pair of box 1's axis i and box 2's axis j.
using CuboidAxisCandidate = uint8_t;
// No candidate.
inline constexpr CuboidAxisCandidate NO_AXIS_CANDIDATE = 0xFF;

// The face axis of box 1 with the largest separation. Each axis is oriented by the sign bit of
// the translation, so a component of −0.0 tests the negative face. Ties keep the earlier axis
// (x, then y, then z) and a NaN separation never wins. The search stops at the first axis whose
// separation exceeds `stop_above` (metres), for a caller that only asks whether one does.
SeparatingAxis cuboid_cuboid_find_local_separating_normal_oneway(
    const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12,
    float stop_above = std::numeric_limits<float>::infinity());

// The edge–edge axis (box 1's edge direction crossed with box 2's) with the largest separation.
// Parallel edge pairs are skipped; candidates run over box 2's axes, then box 1's, and ties keep
// the earlier one. The search stops at the first axis whose separation exceeds `stop_above`.
SeparatingAxis cuboid_cuboid_find_local_separating_edge_twoway(
    const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12,
    float stop_above = std::numeric_limits<float>::infinity());

// The nine edge-pair directions of a rotation r (box 2's in box 1's frame): for box 2's axis j,
// lane i of `axis[j]` holds box 1's axis e_i crossed with column j of r, scaled to unit length,
// and lane i of `length[j]` the length it had. The fourth lane has no axis (length 0).
struct CuboidEdgeAxes {
    std::array<Lanes3, 3> axis;
    std::array<Lanes, 3> length;
};
CuboidEdgeAxes cuboid_edge_axes(const Mat3& r);

// Box 2's rotation in box 1's frame as the searches use it: its matrix and its edge-pair
// directions. Made once, it serves every pair of boxes that shares the rotation (the blocks of two
// levels do); the results are those of the searches on the pose.
struct CuboidPairRotation {
    Mat3 matrix;
    CuboidEdgeAxes edges;
    explicit CuboidPairRotation(const Quat& rotation) : matrix(rotation.to_matrix()), edges(cuboid_edge_axes(matrix)) {}
};

// The two searches above on half extents `h1`, `h2` and box 2's rotation matrix `r` and
// translation `t` in box 1's frame, the edge search with the edge-pair directions of `r`.
SeparatingAxis cuboid_cuboid_face_search(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                         float stop_above);
SeparatingAxis cuboid_cuboid_edge_search(const Vec3& h1, const Vec3& h2, const Mat3& r, const Vec3& t,
                                         const CuboidEdgeAxes& edges, float stop_above);

// Whether one candidate axis separates the boxes by more than `distance` (metres), its separation
// computed exactly as the two searches above compute it, so that the answer agrees with theirs. A
// parallel edge pair or an unknown candidate separates nothing.
bool cuboid_cuboid_axis_separates(const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12,
                                  CuboidAxisCandidate candidate, float distance);
// The same with the rotation matrix `r` of pos12 made by the caller.
bool cuboid_cuboid_axis_separates(const Cuboid& cube1, const Cuboid& cube2, const Pose& pos12, const Mat3& r,
                                  CuboidAxisCandidate candidate, float distance);

}  // namespace fendry3d
