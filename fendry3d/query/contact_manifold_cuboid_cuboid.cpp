#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"

#include "fendry3d/query/sat.hpp"

namespace fendry3d {

std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction, CuboidAxisCandidate& separating) {
    // Any one axis beyond the prediction settles it, whichever it is, so each search stops at the
    // first such axis and the one that separated the boxes last time is tried before all others.
    // A NaN separation never counts as beyond the prediction.
    if (separating != NO_AXIS_CANDIDATE && cuboid_cuboid_axis_separates(cube1, cube2, pos12, separating, prediction)) {
        return std::nullopt;
    }
    separating = NO_AXIS_CANDIDATE;
    const SeparatingAxis face1 = cuboid_cuboid_find_local_separating_normal_oneway(cube1, cube2, pos12, prediction);
    if (face1.separation > prediction) {
        separating = face1.candidate;
        return std::nullopt;
    }
    const SeparatingAxis face2 =
        cuboid_cuboid_find_local_separating_normal_oneway(cube2, cube1, pos12.inverse(), prediction);
    if (face2.separation > prediction) {
        separating = static_cast<CuboidAxisCandidate>(3 + face2.candidate);
        return std::nullopt;
    }
    const SeparatingAxis edge = cuboid_cuboid_find_local_separating_edge_twoway(cube1, cube2, pos12, prediction);
    if (edge.separation > prediction) {
        separating = static_cast<CuboidAxisCandidate>(6 + edge.candidate);
        return std::nullopt;
    }

    // The largest separation gives the normal. Strict comparisons: ties go to box 1's face over
    // both others, and to the edge axis over box 2's face.
    if (face2.separation > face1.separation && face2.separation > edge.separation) {
        return -pos12.transform_vector(face2.axis);
    }
    if (edge.separation > face1.separation) return edge.axis;
    return face1.axis;
}

std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction) {
    CuboidAxisCandidate separating = NO_AXIS_CANDIDATE;
    return cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction, separating);
}

CuboidCuboidContacts cuboid_cuboid_clip(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2, const Vec3& n) {
    // Each box's face most aligned with the normal (box 2's with −n); both serve as reference for
    // each other in the clipping. The contacts are clipped straight into the result, not copied.
    const Vec3 normal2 = cuboid_cuboid_normal2(pos12, n);
    const PolygonalFeature feature1 = cube1.support_feature(n);
    const PolygonalFeature feature2 = cube2.support_feature(normal2);
    return {n, normal2, clip_polygonal_features(pos12, n, feature1, feature2, false)};
}

std::optional<CuboidCuboidContacts> cuboid_cuboid_contacts(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                           float prediction) {
    const std::optional<Vec3> n = cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction);
    if (!n) return std::nullopt;
    return cuboid_cuboid_clip(pos12, cube1, cube2, *n);
}

}  // namespace fendry3d
