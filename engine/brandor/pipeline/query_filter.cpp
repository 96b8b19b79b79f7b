/*
 * Runs a collider through a chain of rejections, from excluded handles through groups, sensor
 * state and body kind to the caller's predicate; the first match ends the test.
 */
#include "engine/brandor/pipeline/query_filter.hpp"

#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

bool QueryFilter::test(const RigidBodySet& bodies, ColliderHandle handle, const Collider& collider) const {
    if (exclude_collider && *exclude_collider == handle) return false;

    const std::optional<RigidBodyHandle> parent = collider.parent_handle();
    if (exclude_rigid_body && parent && *exclude_rigid_body == *parent) return false;

    if (groups && !groups->test(collider.collision_groups)) return false;

    if (flags.contains(QueryFilterFlags::EXCLUDE_SENSORS) && collider.is_sensor()) return false;
    // With both this flag and EXCLUDE_SENSORS set, no collider passes.
    if (flags.contains(QueryFilterFlags::EXCLUDE_SOLIDS) && !collider.is_sensor()) return false;

    if (!parent) {
        // A collider without a body stays where it is: it counts as fixed.
        if (flags.contains(QueryFilterFlags::EXCLUDE_FIXED)) return false;
    } else if (const RigidBody* body = bodies.get(*parent)) {
        // ONLY_DYNAMIC is 0x3 (0x1 | 0x2), so fixed and kinematic bodies stop here and a dynamic
        // one goes on. A null body skips these three tests.
        if (flags.contains(QueryFilterFlags::EXCLUDE_FIXED) && body->is_fixed()) return false;
        if (flags.contains(QueryFilterFlags::EXCLUDE_KINEMATIC) && body->is_kinematic()) return false;
        if (flags.contains(QueryFilterFlags::EXCLUDE_DYNAMIC) && body->is_dynamic()) return false;
    }

    // Checked for emptiness first, since calling an empty std::function throws.
    if (predicate && !predicate(handle, collider)) return false;
    return true;
}

}  // namespace brandor
