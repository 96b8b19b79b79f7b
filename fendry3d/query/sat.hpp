#pragma once

// Separating-axis tests between two cuboids over their fifteen candidate axes: the three face
// normals of each box and the nine cross products of their edge directions. Throughout, pos12 is
// the pose of box 2 in box 1's frame, and the separation along a unit axis a is the smallest
// a-coordinate over box 2 minus the largest over box 1: positive when the boxes are apart along
// a, negative when they overlap.

#include "fendry3d/math.hpp"
#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {

// The best axis found by a separating-axis test: its separation (metres) and the unit axis in
// box 1's frame, pointing from box 1 toward box 2. The axis is zero when no candidate beat the
// start value (every separation was NaN, or every edge pair was parallel).
struct SeparatingAxis {
    float separation = -F32_MAX;
    Vec3 axis;
};

// The face axis of box 1 with the largest separation. Each axis is oriented by the sign bit of
// the translation, so a component of −0.0 tests the negative face. Ties keep the earlier axis
// (x, then y, then z) and a NaN separation never wins.
SeparatingAxis cuboid_cuboid_find_local_separating_normal_oneway(const Cuboid& cube1, const Cuboid& cube2,
                                                                 const Pose& pos12);

// The edge–edge axis (box 1's edge direction crossed with box 2's) with the largest separation.
// Parallel edge pairs are skipped; candidates run over box 2's axes, then box 1's, and ties keep
// the earlier one.
SeparatingAxis cuboid_cuboid_find_local_separating_edge_twoway(const Cuboid& cube1, const Cuboid& cube2,
                                                               const Pose& pos12);

}  // namespace fendry3d
