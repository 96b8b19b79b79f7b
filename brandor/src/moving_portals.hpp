#pragma once

// Moving portals: image colliders whose portal prefix follows another body, the anchor, and the
// refresh that re-applies every anchor, and moves the anchored clip regions, before each step.
//
// An image collider sits on a sub-level's own body and repeats its blocks at a second pose: its world
// pose is prefix × body pose. An anchored image takes its prefix P from the anchor body's pose A and
// a fixed offset S, either carried by the anchor (P = A × S) or seen from it (P = S × A⁻¹), and a
// prefix velocity that tells the contacts how the prefixed frame moves.

#include "brandor/src/image_anchor.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "fendry3d/math.hpp"

#include <optional>

namespace vlx_brandor {

struct CorvelSceneData;

}  // namespace vlx_brandor

namespace brandor {
class World;
}  // namespace brandor

namespace vlx_brandor {

namespace moving_portals {

// The prefix and prefix velocity that `anchor` gives an image collider now, from the anchor body's
// pose, velocities and centre of mass; absent when the anchor body does not exist.
struct AnchoredPrefix {
    fendry3d::Pose prefix;
    brandor::PrefixVelocity velocity;
};
std::optional<AnchoredPrefix> anchored_prefix(const brandor::World& simulation, const ImageAnchor& anchor);

// Sets the prefix and prefix velocity of `collider` from `anchor` and recomputes its world pose from
// its body's pose. Nothing when the anchor body, the collider or its body does not exist.
void apply_image_anchor(brandor::World& simulation, brandor::ColliderHandle collider, const ImageAnchor& anchor);

// Makes the prefix velocity of `collider` absent (its prefix pose stays), so that its contacts see a
// frame at rest. Nothing when the collider has no body or no prefix velocity.
void clear_prefix_velocity(brandor::World& simulation, brandor::ColliderHandle collider);

// Re-applies every image anchor of the side state, then moves every anchored clip region to its
// anchor body's pose. An image whose anchor body is gone keeps its last prefix and stands still (its prefix
// velocity is cleared); an anchor whose image collider is gone is dropped. Runs before each pipeline
// step under the step's holds of both.
void refresh(CorvelSceneData& side, brandor::World& simulation);

}  // namespace moving_portals
}  // namespace vlx_brandor
