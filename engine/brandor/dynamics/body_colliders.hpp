#pragma once

// The operations that change a body together with its colliders: the body's mass from them, their
// world poses from the body's, and the removals that must also update the other set, the islands and
// the joints. They need the body set and the collider set at once, so they live above both, and
// neither set reaches into the other's bookkeeping.

#include <optional>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/math.hpp"

namespace brandor {

class ImpulseJointSet;
class IslandManager;

// Rebuilds the body's `local_mass` from its enabled colliders (each moved by its pose relative to
// the body) and its extra mass, then refreshes the world values from its pose.
void recompute_mass_properties_from_colliders(RigidBody& body, const ColliderSet& colliders);

// Moves every collider attached to `body` to the body at `body_pose`, marking each modified (queued
// once in `modified`) with its `POSITION` change. Stops with "No element at index" when an attached
// handle finds no collider.
void update_collider_positions(const RigidBody& body, ColliderSet& colliders, ModifiedColliders& modified,
                               const fendry3d::Pose& body_pose);

// Removes the collider. Its live parent body is marked modified, forgets it and, with `wake_up`, is
// woken. The handle is remembered in the removed list. A handle that names no collider returns
// nothing.
std::optional<Collider> remove_collider(ColliderSet& colliders, ColliderHandle handle, IslandManager& islands,
                                        RigidBodySet& bodies, bool wake_up);

// Removes the body: takes it out of its island, removes its colliders (or, without
// `remove_attached_colliders`, leaves them in the world without a parent) and removes its joints.
// A handle that names no body returns nothing and changes nothing.
std::optional<RigidBody> remove_rigid_body(RigidBodySet& bodies, RigidBodyHandle handle, IslandManager& islands,
                                           ColliderSet& colliders, ImpulseJointSet& impulse_joints,
                                           bool remove_attached_colliders);

}  // namespace brandor
