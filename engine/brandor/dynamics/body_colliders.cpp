/*
 * Keeps a body and its colliders consistent when either changes: mass flows from colliders to
 * body, poses flow from body to colliders, and a removal is carried through to whatever still
 * refers to the removed object. Both removals take the object out of its own set first and then
 * work from the returned copy. Removing a body with its colliders runs through the single-collider
 * removal, once for each handle in the body's list.
 */
#include "engine/brandor/dynamics/body_colliders.hpp"

#include <variant>

#include "engine/brandor/dynamics/island_manager.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"

namespace brandor {

using fendry3d::MassProperties;
using fendry3d::Pose;

void recompute_mass_properties_from_colliders(RigidBody& body, const ColliderSet& colliders) {
    MassProperties& local_mass = body.local_mass;
    // The sum starts again from zero, so repeated calls do not count a collider twice.
    local_mass = MassProperties::zero();
    for (const ColliderHandle handle : body.colliders) {
        const Collider* collider = colliders.get(handle);
        if (collider == nullptr || !collider->is_enabled() || !collider->parent) continue;
        local_mass += collider->mass_properties().transform_by(collider->parent->pos_wrt_parent);
    }

    if (body.extra_mass) {
        if (const float* extra = std::get_if<float>(&body.extra_mass->value)) {
            // The extra mass is spread like the colliders' mass: the centre stays and the inertia grows
            // in proportion to the mass.
            const float colliders_mass = local_mass.mass();
            const float total = colliders_mass + *extra;
            local_mass.inverse_mass = fendry3d::inv(total);
            // For example, colliders of mass 2 with an extra 2 give an inverse mass of 1/4 and a
            // scale of 0.5, which halves the inverse inertia. A total of zero gives scale 0
            // instead of a division by zero.
            const float scale = total != 0.0f ? colliders_mass / total : 0.0f;
            local_mass.inverse_principal_inertia = local_mass.inverse_principal_inertia * scale;
        } else {
            // Full mass properties are summed like one more collider's, with no rescaling.
            local_mass += std::get<MassProperties>(body.extra_mass->value);
        }
    }

    body.update_world_mass_properties();
}

void update_collider_positions(const RigidBody& body, ColliderSet& colliders, ModifiedColliders& modified,
                               const Pose& body_pose) {
    for (const ColliderHandle handle : body.colliders) {
        Collider& collider = colliders.index_mut_internal(handle);
        if (collider.parent) collider.position = collider.parent->world_pose(body_pose);
        // A collider already queued for another change is not queued again, but still gains the
        // `POSITION` flag below.
        modified.push_once(handle, collider);
        collider.changes.insert(ColliderChanges::POSITION);
    }
}

std::optional<Collider> remove_collider(ColliderSet& colliders, ColliderHandle handle, IslandManager& islands,
                                        RigidBodySet& bodies, bool wake_up) {
    std::optional<Collider> collider = colliders.remove_internal(handle);
    if (!collider) return std::nullopt;

    if (collider->parent) {
        const RigidBodyHandle parent = collider->parent->handle;
        // Finds nothing when `remove_rigid_body` is the caller, so the collider list it is looping
        // over is not altered here.
        if (RigidBody* body = bodies.get_mut(parent)) {
            body->remove_collider_internal(handle);
            if (wake_up) islands.wake_up(bodies, parent, true);
        }
    }
    return collider;
}

std::optional<RigidBody> remove_rigid_body(RigidBodySet& bodies, RigidBodyHandle handle, IslandManager& islands,
                                           ColliderSet& colliders, ImpulseJointSet& impulse_joints,
                                           bool remove_attached_colliders) {
    std::optional<RigidBody> body = bodies.remove_internal(handle);
    if (!body) return std::nullopt;

    // The body is passed along because its handle no longer finds it in `bodies`.
    islands.rigid_body_removed_or_disabled(handle, *body, bodies);

    // The body is gone from the arena already, so the collider set finds no parent to update.
    for (const ColliderHandle collider : body->colliders) {
        if (remove_attached_colliders) {
            remove_collider(colliders, collider, islands, bodies, false);
        } else {
            colliders.set_parent(collider, std::nullopt, bodies);
        }
    }

    impulse_joints.remove_joints_attached_to_rigid_body(handle);
    return body;
}

}  // namespace brandor
