#include "brandor/src/moving_portals.hpp"

#include "brandor/src/side_state.hpp"
#include "engine/brandor/pipeline/world.hpp"

namespace vlx_brandor {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

namespace moving_portals {

std::optional<AnchoredPrefix> anchored_prefix(const brandor::World& simulation, const ImageAnchor& anchor) {
    const brandor::RigidBody* body = simulation.bodies.get(anchor.anchor_body);
    if (body == nullptr) return std::nullopt;
    const Pose& a = body->position;
    const Vec3& v = body->linear_velocity;
    const Vec3& w = body->angular_velocity;
    const Vec3& c = body->world_center_of_mass;
    const Pose offset(anchor.rotation, anchor.shift);

    // Products of unit quaternions are left as they come: the error stays at rounding level.
    if (anchor.follow_anchor) {
        // Carried by the anchor: the prefixed frame moves like a point of the anchor body.
        return AnchoredPrefix{a * offset, brandor::PrefixVelocity{v, w, c}};
    }
    // Seen from the anchor: a point fixed before the prefix moves, after it, opposite to the anchor's
    // motion turned into the prefixed frame, about the image of the anchor's centre of mass.
    const Quat a_inverse = a.rotation.conjugate();
    const Pose prefix(anchor.rotation * a_inverse, anchor.shift + anchor.rotation.rotate(a_inverse.rotate(-a.translation)));
    return AnchoredPrefix{prefix, brandor::PrefixVelocity{-prefix.rotation.rotate(v), -prefix.rotation.rotate(w),
                                                          prefix.transform_point(c)}};
}

void apply_image_anchor(brandor::World& simulation, brandor::ColliderHandle handle, const ImageAnchor& anchor) {
    const std::optional<AnchoredPrefix> anchored = anchored_prefix(simulation, anchor);
    if (!anchored.has_value()) return;
    const brandor::Collider* found = simulation.colliders.get(handle);
    if (found == nullptr || !found->parent.has_value()) return;
    const brandor::RigidBody* body = simulation.bodies.get(found->parent->handle);
    if (body == nullptr) return;
    const Pose body_pose = body->position;

    brandor::Collider& collider = *simulation.colliders.get_mut(handle);
    collider.parent->portal_prefix = anchored->prefix;
    collider.parent->prefix_velocity = anchored->velocity;
    collider.refresh_portal_prefixed_pose(body_pose);
}

void clear_prefix_velocity(brandor::World& simulation, brandor::ColliderHandle handle) {
    const brandor::Collider* found = simulation.colliders.get(handle);
    if (found == nullptr || !found->parent.has_value() || !found->parent->prefix_velocity.has_value()) return;
    brandor::Collider& collider = *simulation.colliders.get_mut(handle);
    collider.parent->prefix_velocity.reset();
    // The pair's contacts are rebuilt only for a collider flagged as moved: they must stop seeing the
    // old motion.
    collider.changes.insert(brandor::ColliderChanges::POSITION);
}

namespace {

// Moves every anchored clip region of the bodies listed as having them to its anchor body's current
// pose. Regions whose anchor body is gone, and bodies without a level record, keep their geometry.
void refresh_anchored_clip_regions(CorvelSceneData& side, const brandor::RigidBodySet& bodies) {
    const auto place = [&bodies](std::vector<NuvClipRegion>& regions) {
        for (NuvClipRegion& region : regions) {
            if (!region.anchoring.has_value()) continue;
            if (const brandor::RigidBody* anchor = bodies.get(region.anchoring->anchor_body)) {
                region.place_at(anchor->position);
            }
        }
    };
    for (const std::int64_t key : side.anchored_clip_regions) {
        const auto record = side.level_records.find(key);
        if (record == side.level_records.end()) continue;
        place(record->second.clip_regions);
        for (auto& [collider, regions] : record->second.collider_clip_regions) place(regions);
    }
}

// Re-applies every image anchor; drops the anchors whose image is gone.
void refresh_image_anchors(CorvelSceneData& side, brandor::World& simulation) {
    for (auto it = side.image_anchors.begin(); it != side.image_anchors.end();) {
        const auto& [handle, anchor] = *it;
        if (!simulation.colliders.contains(handle)) {
            // The image went with its body: the anchor goes with it.
            it = side.image_anchors.erase(it);
            continue;
        }
        if (simulation.bodies.contains(anchor.anchor_body)) {
            apply_image_anchor(simulation, handle, anchor);
        } else {
            // The anchor body is gone: the image keeps its last pose and no longer moves.
            clear_prefix_velocity(simulation, handle);
        }
        ++it;
    }
}

}  // namespace

void refresh(CorvelSceneData& side, brandor::World& simulation) {
    refresh_image_anchors(side, simulation);
    refresh_anchored_clip_regions(side, simulation.bodies);
}

}  // namespace moving_portals
}  // namespace vlx_brandor
