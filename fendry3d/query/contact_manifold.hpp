#pragma once

// The persistent contact record of one pair of shapes. The geometry layer fills the points and
// normals; the engine supplies its own per-manifold and per-contact records as template
// arguments, which this layer only default-constructs and copies from one step to the next.

#include <cstdint>
#include <optional>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/shape/feature_id.hpp"

namespace fendry3d {

// One contact point of a manifold. `ContactData` is the engine's per-contact record (the solver's
// accumulated impulses); it must be default-constructible and copyable.
template <class ContactData>
struct TrackedContact {
    // The contact point on shape 1, in shape 1's frame, metres.
    Vec3 point1;
    // The contact point on shape 2, in shape 2's frame, metres.
    Vec3 point2;
    // Signed distance between the two points along the manifold's normal, metres; negative means
    // penetration.
    float dist = 0.0f;
    // The features of shape 1 and shape 2 that produced the point; matched between steps to carry
    // `data` over.
    PackedFeatureId feature1;
    PackedFeatureId feature2;
    // The engine's per-contact record.
    ContactData data{};
    // `point1` as the last full clipping produced it. The cheap re-projection of later steps
    // measures sideways drift against this point rather than against its own last result, so a
    // slow slide cannot creep past the threshold a little at a time.
    Vec3 clipped_point1;
};

// The contact record of one pair of shapes, kept from step to step. `ManifoldData` is the engine's
// per-manifold record (with its solver contacts); this layer never touches it.
template <class ManifoldData, class ContactData>
struct ContactManifold {
    using Contact = TrackedContact<ContactData>;

    // Poses of the sub-shapes within composite shapes; always absent in this library.
    std::optional<Pose> subshape_pose1;
    std::optional<Pose> subshape_pose2;
    // The engine's per-manifold record.
    ManifoldData data{};
    // The tracked contacts.
    std::vector<Contact> points;
    // Unit contact normal in shape 1's frame, pointing from shape 1 toward shape 2.
    Vec3 local_normal1;
    // The same normal in shape 2's frame, reversed: it points from shape 2 toward shape 1.
    Vec3 local_normal2;
    // Sub-shape indices within composite shapes; always 0 in this library.
    std::uint32_t subshape1 = 0;
    std::uint32_t subshape2 = 0;
    // The candidate axis, numbered by the shapes' separating-axis test, that kept the shapes apart
    // at the last computation; 0xFF for none. A pair that was apart is usually still apart along
    // the same axis, so that axis is tried first.
    std::uint8_t separating_axis = 0xFF;
};

}  // namespace fendry3d
