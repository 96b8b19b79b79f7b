#pragma once

// Feature clipping: the contacts between two planar features (cuboid faces) that face each other
// across a contact normal. Both faces are projected onto the plane perpendicular to the normal;
// each face's vertices that fall inside the other face become contacts, and so do the crossings
// of their edges.

#include <array>
#include <cstddef>
#include <new>
#include <optional>

#include "fendry3d/math.hpp"
#include "fendry3d/query/contact_manifold.hpp"
#include "fendry3d/shape/feature_id.hpp"
#include "fendry3d/shape/polygonal_feature.hpp"

namespace fendry3d {

// Parameters of the closest points of two infinite 2-D lines: `s` along the first segment
// (0 at its start, 1 at its end) and `t` along the second.
struct LineParameters {
    float s = 0.0f;
    float t = 0.0f;
};

// The closest points of the lines through segments (a1, b1) and (a2, b2). A segment shorter
// than √ε counts as a point. Nothing when the lines are parallel: A·E − B² ≤ ε·A·E, a threshold
// relative to the squared lengths so that short crossing edges still meet, or A·E and B² within
// 4 units in the last place of each other.
std::optional<LineParameters> closest_points_line2d(const Vec2& a1, const Vec2& b1, const Vec2& a2, const Vec2& b2);

// One contact found by clipping, before it enters a manifold: the points on each shape in that
// shape's frame (metres), the signed distance along the normal and the two feature ids.
struct FeatureContact {
    Vec3 point1;
    Vec3 point2;
    float dist = 0.0f;
    PackedFeatureId feature1;
    PackedFeatureId feature2;
};

// The contacts of one clipping, in the order they are found. Two four-vertex faces give at most
// 4 + 4 + 16.
struct FeatureContacts {
    static constexpr std::size_t CAPACITY = 24;
    // Only the first `count` records exist; the others are left unwritten, since clearing all of
    // them would cost more than clipping most pairs of faces. `push` creates the next one.
    union {
        std::array<FeatureContact, CAPACITY> items;
    };
    std::size_t count = 0;

    FeatureContacts() {}
    FeatureContact& push() { return *new (&items[count++]) FeatureContact; }

    const FeatureContact* begin() const { return items.data(); }
    const FeatureContact* end() const { return items.data() + count; }
};

// Clips feature 1 (shape 1's frame) against feature 2 (shape 2's frame) across the unit normal
// `n` (shape 1's frame, from shape 1 toward shape 2). In order: the vertices of feature 1 inside
// feature 2, the vertices of feature 2 inside feature 1, then the edge crossings, edges of
// feature 2 outermost. No contact is dropped for its distance. With `flipped` the two points and
// the two ids of every contact trade places. Vertex containment needs a feature of at least three
// vertices to contain them; two two-vertex features (segments) give nothing, and a vertex count
// above 4 is read as 4.
FeatureContacts clip_polygonal_features(const Pose& pos12, const Vec3& n, const PolygonalFeature& feature1,
                                        const PolygonalFeature& feature2, bool flipped);

// Appends the clipped contacts of the two features to the manifold's points, each with the
// engine's default per-contact data. This is the feature clipping the cuboid manifold runs.
template <class ManifoldData, class ContactData>
void polygonal_feature_contacts(const Pose& pos12, const Vec3& n, const PolygonalFeature& feature1,
                                const PolygonalFeature& feature2, ContactManifold<ManifoldData, ContactData>& manifold,
                                bool flipped) {
    const FeatureContacts found = clip_polygonal_features(pos12, n, feature1, feature2, flipped);
    for (const FeatureContact& c : found) {
        TrackedContact<ContactData> contact;
        contact.point1 = c.point1;
        contact.point2 = c.point2;
        contact.dist = c.dist;
        contact.feature1 = c.feature1;
        contact.feature2 = c.feature2;
        contact.clipped_point1 = c.point1;
        manifold.points.push_back(contact);
    }
}

}  // namespace fendry3d
