#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"

#include "fendry3d/query/sat.hpp"

namespace fendry3d {

namespace {

// The contact normal with box 2's rotation matrix `r` made once for all the searches, and its
// edge-pair directions when the caller has them (made here otherwise, and only when the edge search
// is reached). A flag and an out-parameter rather than an optional: the optional's flag byte,
// written alone and read back with the vector, stalled every caller.
bool contact_normal(const Pose& pos12, const Mat3& r, const CuboidEdgeAxes* edges, const Cuboid& cube1,
                    const Cuboid& cube2, float prediction, CuboidAxisCandidate& separating, Vec3& n) {
    // Any one axis beyond the prediction settles it, whichever it is, so each search stops at the
    // first such axis and the one that separated the boxes last time is tried before all others.
    // A NaN separation never counts as beyond the prediction.
    if (separating != NO_AXIS_CANDIDATE && cuboid_cuboid_axis_separates(cube1, cube2, pos12, r, separating, prediction)) {
        return false;
    }
    separating = NO_AXIS_CANDIDATE;
    const Vec3& h1 = cube1.half_extents;
    const Vec3& h2 = cube2.half_extents;
    const SeparatingAxis face1 = cuboid_cuboid_face_search(h1, h2, r, pos12.translation, prediction);
    if (face1.separation > prediction) {
        separating = face1.candidate;
        return false;
    }
    // Box 1 in box 2's frame. The inverse rotation's matrix is the transpose, to the bit:
    // conjugating the quaternion only flips the signs of the products that the transpose swaps.
    const SeparatingAxis face2 =
        cuboid_cuboid_face_search(h2, h1, r.transpose(), pos12.inverse().translation, prediction);
    if (face2.separation > prediction) {
        separating = static_cast<CuboidAxisCandidate>(3 + face2.candidate);
        return false;
    }
    CuboidEdgeAxes made;
    if (edges == nullptr) {
        made = cuboid_edge_axes(r);
        edges = &made;
    }
    const SeparatingAxis edge = cuboid_cuboid_edge_search(h1, h2, r, pos12.translation, *edges, prediction);
    if (edge.separation > prediction) {
        separating = static_cast<CuboidAxisCandidate>(6 + edge.candidate);
        return false;
    }

    // The largest separation gives the normal. Strict comparisons: ties go to box 1's face over
    // both others, and to the edge axis over box 2's face.
    if (face2.separation > face1.separation && face2.separation > edge.separation) {
        n = -pos12.transform_vector(face2.axis);
    } else if (edge.separation > face1.separation) {
        n = edge.axis;
    } else {
        n = face1.axis;
    }
    return true;
}

}  // namespace

bool cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2, float prediction,
                                  CuboidAxisCandidate& separating, Vec3& n) {
    return contact_normal(pos12, pos12.rotation.to_matrix(), nullptr, cube1, cube2, prediction, separating, n);
}

std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction, CuboidAxisCandidate& separating) {
    Vec3 n;
    if (!cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction, separating, n)) return std::nullopt;
    return n;
}

std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction) {
    CuboidAxisCandidate separating = NO_AXIS_CANDIDATE;
    return cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction, separating);
}

std::optional<Vec3> cuboid_cuboid_contact_normal(const CuboidPairRotation& rotation, const Pose& pos12,
                                                 const Cuboid& cube1, const Cuboid& cube2, float prediction) {
    CuboidAxisCandidate separating = NO_AXIS_CANDIDATE;
    Vec3 n;
    if (!contact_normal(pos12, rotation.matrix, &rotation.edges, cube1, cube2, prediction, separating, n)) {
        return std::nullopt;
    }
    return n;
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
