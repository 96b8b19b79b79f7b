/*
 * Keeps the per-slot tally of sweep-enabled bodies in step with the arena as bodies are inserted,
 * removed or taken off the modified list.
 */
#include "engine/brandor/dynamics/rigid_body_set.hpp"

namespace brandor {

RigidBodyHandle RigidBodySet::insert(RigidBody body) {
    body.reset_internal_references();
    body.changes = RigidBodyChanges::ALL;
    const RigidBodyHandle handle(bodies_.insert(std::move(body)));
    // The body already carries IN_MODIFIED_SET, so it is queued directly.
    modified_.push_unchecked(handle);
    count_sweep_enabled(handle);
    return handle;
}

std::optional<RigidBody> RigidBodySet::remove_internal(RigidBodyHandle handle) {
    std::optional<RigidBody> body = bodies_.remove(handle.id);
    // A stale handle removes nothing, so it must not uncount a newer body in the same slot.
    if (body) sweep_enabled_.set(handle.id.index, false);
    return body;
}

std::vector<RigidBodyHandle> RigidBodySet::take_modified() {
    // Must precede the take, which empties the list.
    for (const RigidBodyHandle handle : modified_.handles()) count_sweep_enabled(handle);
    return modified_.take();
}

void RigidBodySet::count_sweep_enabled(RigidBodyHandle handle) {
    // A queued handle may have gone stale; removal already uncounted that body.
    if (const RigidBody* body = get(handle)) sweep_enabled_.set(handle.id.index, body->sweep_enabled);
}

}  // namespace brandor
