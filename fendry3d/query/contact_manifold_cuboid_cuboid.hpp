#pragma once

// The contact manifold of two cuboids, refreshed in place from step to step: a cheap
// re-projection of the old contacts while the configuration has barely changed, otherwise the
// separating-axis test and feature clipping, after which contacts that reappear on the same pair
// of features inherit the engine data of their predecessors (warm start).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/query/clip.hpp"
#include "fendry3d/query/contact_manifold.hpp"
#include "fendry3d/query/lanes.hpp"
#include "fendry3d/query/sat.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// −cos 1°: the stored normals of both shapes must still be opposite within a degree for the old
// contacts to be re-projected instead of recomputed.
inline constexpr float CUBOID_FAST_PATH_MIN_OPPOSITION = -0.9998477f;
// Squared sideways drift (metres²) a contact may have moved since it was last clipped before it
// is recomputed: 0.001 m.
inline constexpr float CUBOID_FAST_PATH_MAX_DRIFT_SQUARED = 1.0e-6f;

// The result of a full cuboid–cuboid computation: the contact normal in each box's frame and the
// clipped contacts, with no engine data yet.
struct CuboidCuboidContacts {
    // Unit normal in box 1's frame, from box 1 toward box 2.
    Vec3 normal1;
    // The normal in box 2's frame, reversed.
    Vec3 normal2;
    FeatureContacts contacts;
};

// Separating axes and clipping of two cuboids, pos12 being box 2's pose in box 1's frame. Nothing
// when a face or edge axis separates them by more than `prediction` (metres). The two halves below
// are this, in order, for a caller that can tell from the normal alone that it needs no contacts.
std::optional<CuboidCuboidContacts> cuboid_cuboid_contacts(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                           float prediction);

// The contact normal of two cuboids in box 1's frame, from box 1 toward box 2: the axis of largest
// separation among both boxes' faces and their edge pairs; nothing when it exceeds `prediction`.
std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction);
// The same, `separating` naming the candidate axis that separated the boxes last time (tried
// first) and set to the one that separates them now, or NO_AXIS_CANDIDATE when none does. The
// result does not depend on it.
std::optional<Vec3> cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2,
                                                 float prediction, CuboidAxisCandidate& separating);
// The same as a flag: true with the normal in `n`, or false with `n` untouched when the boxes are
// apart by more than `prediction`.
bool cuboid_cuboid_contact_normal(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2, float prediction,
                                  CuboidAxisCandidate& separating, Vec3& n);

// The same, box 2's rotation in pos12 prepared once in `rotation` for many pairs of boxes that
// share it; the result is the one of the pose alone.
std::optional<Vec3> cuboid_cuboid_contact_normal(const CuboidPairRotation& rotation, const Pose& pos12,
                                                 const Cuboid& cube1, const Cuboid& cube2, float prediction);

// The normal `n` (box 1's frame) in box 2's frame, reversed.
inline Vec3 cuboid_cuboid_normal2(const Pose& pos12, const Vec3& n) { return pos12.inverse_transform_vector(-n); }

// The clipped contacts of two cuboids along their contact normal `n` (box 1's frame).
CuboidCuboidContacts cuboid_cuboid_clip(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2, const Vec3& n);

// Re-projects the manifold's contacts onto the current pose when both stored normals are still
// opposite within 1° and no contact changed the sign of its distance or drifted sideways by more
// than 0.001 m since it was clipped. Returns whether every contact passed. The contacts go four at
// a time, each lane through the scalar operations in their order, and a group is stored once all
// four passed; the groups before a failing one keep their updated values until the caller replaces
// the list.
template <class ManifoldData, class ContactData>
bool cuboid_cuboid_fast_path(const Pose& pos12, ContactManifold<ManifoldData, ContactData>& manifold) {
    const Vec3& n1 = manifold.local_normal1;
    const Vec3 n2_in_1 = pos12.transform_vector(manifold.local_normal2);
    // Written so a NaN normal fails.
    if (!(n1.dot(n2_in_1) <= CUBOID_FAST_PATH_MIN_OPPOSITION)) return false;
    std::vector<TrackedContact<ContactData>>& points = manifold.points;
    const std::size_t count = points.size();
    const Lanes nx = splat(n1.x), ny = splat(n1.y), nz = splat(n1.z);
    for (std::size_t first = 0; first < count; first += 4) {
        // A last group of fewer than four repeats its last contact in the spare lanes.
        using Contact = TrackedContact<ContactData>;
        std::array<Contact*, 4> c{};
        for (std::size_t i = 0; i < 4; ++i) c[i] = &points[std::min(first + i, count - 1)];
        const Lanes3 q = transform_point_lanes(pos12, vec3_lanes_of(c, &Contact::point2));
        const Lanes3 point1 = vec3_lanes_of(c, &Contact::point1);
        const Lanes d = (q.x - point1.x) * nx + (q.y - point1.y) * ny + (q.z - point1.z) * nz;
        const Lanes px = q.x - nx * d, py = q.y - ny * d, pz = q.z - nz * d;
        const Lanes3 clipped = vec3_lanes_of(c, &Contact::clipped_point1);
        const Lanes ex = clipped.x - px;
        const Lanes ey = clipped.y - py;
        const Lanes ez = clipped.z - pz;
        // A product of exactly 0 passes: a contact that was just touching may start to penetrate.
        // The drift is measured from where the clipping put the point, not from the last
        // re-projection, so a slow slide adds up and a contact cannot creep past the edge of its
        // face unnoticed.
        const LaneBits failed = (lanes_of(c, &Contact::dist) * d < splat(0.0f)) |
                                (ex * ex + ey * ey + ez * ez > splat(CUBOID_FAST_PATH_MAX_DRIFT_SQUARED));
        if ((failed[0] | failed[1] | failed[2] | failed[3]) != 0) return false;
        for (std::size_t i = 0; i < 4 && first + i < count; ++i) {
            c[i]->dist = d[i];
            c[i]->point1.x = px[i];
            c[i]->point1.y = py[i];
            c[i]->point1.z = pz[i];
        }
    }
    return true;
}

// Replaces the manifold's contacts and normals by `found`. Warm start: a new contact takes the
// engine data of the old contact on the same pair of features. The scan does not stop at the first
// match, so the last matching old contact wins. The data is gathered before any old contact is
// overwritten.
template <class ManifoldData, class ContactData>
void install_cuboid_cuboid_contacts(const CuboidCuboidContacts& found,
                                    ContactManifold<ManifoldData, ContactData>& manifold) {
    static_assert(std::is_trivially_destructible_v<ContactData>);
    const std::size_t count = found.contacts.count;
    // Only the first `count` entries are made: clearing all of them would cost more than the
    // matching itself.
    union Inherited {
        Inherited() {}
        std::array<ContactData, FeatureContacts::CAPACITY> data;
    } inherited;
    // Both ids of a contact as one word, so that a pair of features is matched in one comparison;
    // the match picks an index without a jump, and only whether any matched is branched on.
    const auto feature_pair = [](PackedFeatureId feature1, PackedFeatureId feature2) {
        return (static_cast<std::uint64_t>(feature1.value) << 32) | feature2.value;
    };
    const std::size_t old_count = manifold.points.size();
    for (std::size_t k = 0; k < count; ++k) {
        const FeatureContact& fresh = found.contacts.items[k];
        const std::uint64_t pair = feature_pair(fresh.feature1, fresh.feature2);
        std::size_t from = old_count;
        for (std::size_t j = 0; j < old_count; ++j) {
            const TrackedContact<ContactData>& old = manifold.points[j];
            from = feature_pair(old.feature1, old.feature2) == pair ? j : from;
        }
        if (from < old_count) {
            new (&inherited.data[k]) ContactData(manifold.points[from].data);
        } else {
            new (&inherited.data[k]) ContactData{};
        }
    }

    manifold.points.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const FeatureContact& fresh = found.contacts.items[k];
        TrackedContact<ContactData>& contact = manifold.points[k];
        contact.point1 = fresh.point1;
        contact.point2 = fresh.point2;
        contact.dist = fresh.dist;
        contact.feature1 = fresh.feature1;
        contact.feature2 = fresh.feature2;
        contact.data = inherited.data[k];
        contact.clipped_point1 = fresh.point1;
    }
    manifold.local_normal1 = found.normal1;
    manifold.local_normal2 = found.normal2;
}

// Refreshes `manifold` for two cuboids, pos12 being box 2's pose in box 1's frame and
// `prediction` (metres) the distance within which contacts are still produced. Beyond it the
// points are emptied and the stored normals kept. Every clipped contact is kept whatever its
// distance; the engine decides which become solver contacts.
template <class ManifoldData, class ContactData>
void contact_manifold_cuboid_cuboid(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2, float prediction,
                                    ContactManifold<ManifoldData, ContactData>& manifold) {
    if (!manifold.points.empty() && cuboid_cuboid_fast_path(pos12, manifold)) return;

    // The normal and the clipping apart rather than through `cuboid_cuboid_contacts`, so that the
    // clipped contacts are not copied once more on their way in.
    Vec3 n;
    if (!cuboid_cuboid_contact_normal(pos12, cube1, cube2, prediction, manifold.separating_axis, n)) {
        manifold.points.clear();
        return;
    }
    install_cuboid_cuboid_contacts(cuboid_cuboid_clip(pos12, cube1, cube2, n), manifold);
}

// The same for two shapes given through the shape interface; when either is not a cuboid the
// manifold is left untouched.
template <class ManifoldData, class ContactData>
void contact_manifold_cuboid_cuboid_shapes(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                           float prediction, ContactManifold<ManifoldData, ContactData>& manifold) {
    const Cuboid* cube1 = shape1.as_cuboid();
    const Cuboid* cube2 = shape2.as_cuboid();
    if (cube1 == nullptr || cube2 == nullptr) return;
    contact_manifold_cuboid_cuboid(pos12, *cube1, *cube2, prediction, manifold);
}

}  // namespace fendry3d
