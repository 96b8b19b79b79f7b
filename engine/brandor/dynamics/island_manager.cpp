#include "engine/brandor/dynamics/island_manager.hpp"

#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

void IslandManager::rigid_body_removed_or_disabled(RigidBodyHandle handle, const RigidBodyIds& ids,
                                                   RigidBodySet& bodies) {
    // No island exists, so `ids` names none and no other body's island index has to move.
    (void)handle;
    (void)ids;
    (void)bodies;
}

void IslandManager::wake_up(RigidBodySet& bodies, RigidBodyHandle handle, bool strong) {
    RigidBody* body = bodies.get_mut_internal(handle);
    if (body == nullptr || body->is_fixed()) return;
    body->RigidBodyActivation::wake_up(strong);
}

}  // namespace brandor
