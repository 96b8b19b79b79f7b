#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

RigidBodyHandle RigidBodySet::insert(RigidBody body) {
    body.reset_internal_references();
    body.changes = RigidBodyChanges::ALL;
    const RigidBodyHandle handle(bodies_.insert(std::move(body)));
    // The body already carries IN_MODIFIED_SET, so it is queued directly.
    modified_.push_unchecked(handle);
    return handle;
}

}  // namespace brandor
