/*
 * Copies the builder's settings into a fresh collider, turning the `enabled` flag into an enabled
 * state; the builder is left unchanged, so one builder can produce several colliders.
 */
#include "engine/brandor/geometry/collider_builder.hpp"

namespace brandor {

Collider ColliderBuilder::build() const {
    Collider collider(shape);
    collider.mass_source = mass_source;
    collider.position = position;
    collider.user_data = user_data;
    collider.active_hooks = active_hooks;
    collider.active_events = active_events;
    collider.collision_groups = collision_groups;
    collider.solver_groups = solver_groups;
    collider.active_collision_types = active_collision_types;
    collider.enabled_state = enabled ? ColliderEnabled::Enabled : ColliderEnabled::Disabled;
    collider.friction = friction;
    collider.restitution = restitution;
    collider.friction_rule = friction_rule;
    collider.restitution_rule = restitution_rule;
    // Every change flag is raised, whichever fields the caller touched, so a new collider counts
    // as changed in all respects.
    collider.changes = ColliderChanges::ALL;
    collider.contact_skin = contact_skin;
    collider.contact_force_event_threshold = contact_force_event_threshold;
    collider.sensor = sensor;
    return collider;
}

}  // namespace brandor
