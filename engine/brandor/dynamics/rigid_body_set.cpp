#include "engine/brandor/dynamics/rigid_body_set.hpp"

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"
#include "engine/brandor/geometry/collider_set.hpp"

namespace brandor {

RigidBodyHandle RigidBodySet::insert(RigidBody body) {
    body.reset_internal_references();
    body.changes = RigidBodyChanges::ALL;
    const RigidBodyHandle handle(bodies_.insert(std::move(body)));
    // The body already carries IN_MODIFIED_SET, so it is queued directly.
    modified_.push_unchecked(handle);
    return handle;
}

std::optional<RigidBody> RigidBodySet::remove(RigidBodyHandle handle, IslandManager& islands, ColliderSet& colliders,
                                              ImpulseJointSet& impulse_joints, bool remove_attached_colliders) {
    std::optional<RigidBody> body = bodies_.remove(handle.id);
    if (!body) return std::nullopt;

    islands.rigid_body_removed_or_disabled(handle, *body, *this);

    // The body is gone from the arena already, so the collider set finds no parent to update.
    for (const ColliderHandle collider : body->colliders) {
        if (remove_attached_colliders) {
            colliders.remove(collider, islands, *this, false);
        } else {
            colliders.set_parent(collider, std::nullopt, *this);
        }
    }

    impulse_joints.remove_joints_attached_to_rigid_body(handle);
    return body;
}

}  // namespace brandor
