/*
 * Stores colliders in an arena and tracks which were modified, which were removed and which slots
 * ask for contact-force events. Insertion queues the new handle and marks its slot; later edits
 * reach the mark only when the modified list is taken. Changing a parent first releases the
 * collider from its old body, then attaches it to the new one.
 */
#include "engine/brandor/geometry/collider_set.hpp"

#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

void ColliderSet::clear_all_changes() {
    // Each slot's collider alone is written, so the slots may be taken in any order on any thread.
    parallel_pass(colliders_.capacity(), [&](std::size_t slot) {
        // The loop covers the whole capacity, so free slots come up too and are skipped.
        // IN_MODIFIED_SET is cleared with the rest, but `modified_` keeps its handles until it is
        // taken.
        if (auto found = colliders_.get_unknown_gen(static_cast<uint32_t>(slot))) found->second->changes = ColliderChanges::empty();
    });
}

void ColliderSet::clear_changes(std::span<const ColliderHandle> handles) {
    for (const ColliderHandle handle : handles) {
        // The internal look-up matters: `get_mut` would queue the collider again while its flags
        // are being cleared.
        if (Collider* collider = get_mut_internal(handle)) collider->changes = ColliderChanges::empty();
    }
}

ColliderHandle ColliderSet::insert(Collider collider) {
    collider.reset_internal_references();
    // Any parent record the collider arrives with is dropped, since no body here would list it.
    collider.parent.reset();
    const ColliderHandle handle(colliders_.insert(std::move(collider)));
    // The collider already carries IN_MODIFIED_SET, so it is queued directly.
    modified_.push_unchecked(handle);
    count_force_events(handle);
    return handle;
}

ColliderHandle ColliderSet::insert_with_parent(Collider collider, RigidBodyHandle parent, RigidBodySet& bodies) {
    collider.reset_internal_references();
    if (!collider.parent) {
        // A collider built on its own is placed by its pose; attached, that pose is relative to the body.
        collider.parent = ColliderParent{std::nullopt, collider.position, std::nullopt, parent};
    }
    // A record that came with the collider keeps its relative pose and portal prefix; only the
    // body it names is replaced.
    collider.parent->handle = parent;

    RigidBody* body = bodies.get_mut(parent);
    // Checked before the arena insertion, so a failure leaves no orphan in the set.
    if (body == nullptr) fendry3d::panic("Parent rigid body not found.");

    const ColliderHandle handle(colliders_.insert(std::move(collider)));
    modified_.push_unchecked(handle);
    count_force_events(handle);
    // `collider` has been moved from, so the stored element is attached. It is fetched straight
    // from the arena because its handle is already queued.
    attach_collider_to_body(*body, handle, colliders_.index_mut(handle.id));
    return handle;
}

std::optional<Collider> ColliderSet::remove_internal(ColliderHandle handle) {
    std::optional<Collider> collider = colliders_.remove(handle.id);
    if (collider) {
        removed_.push_back(handle);
        // Marks belong to slots, and `count_force_events` skips a handle that no longer resolves,
        // so the mark has to be cleared here.
        force_events_.set(handle.id.index, false);
    }
    return collider;
}

std::vector<ColliderHandle> ColliderSet::take_modified() {
    // Must run before `take` empties the list, which is the only record of whose events may have
    // changed.
    for (const ColliderHandle handle : modified_.handles()) count_force_events(handle);
    return modified_.take();
}

void ColliderSet::count_force_events(ColliderHandle handle) {
    // Sets the slot's mark to on or off instead of adding to a total, so counting the same
    // collider twice does no harm.
    if (const Collider* collider = get(handle))
        force_events_.set(handle.id.index, collider->active_events.contains(ActiveEvents::CONTACT_FORCE_EVENTS));
}

void ColliderSet::set_parent(ColliderHandle handle, std::optional<RigidBodyHandle> new_parent, RigidBodySet& bodies) {
    Collider* collider = get_mut(handle);
    if (collider == nullptr) return;

    if (collider->parent) {
        if (new_parent && *new_parent == collider->parent->handle) return;
        collider->changes.insert(ColliderChanges::PARENT);
        // Done while the record still names the old body, as the handle is overwritten below.
        if (RigidBody* old_body = bodies.get_mut(collider->parent->handle)) old_body->remove_collider_internal(handle);
        if (!new_parent) {
            collider->parent.reset();
            return;
        }
    } else {
        if (!new_parent) return;
        collider->changes.insert(ColliderChanges::PARENT);
        collider->parent = ColliderParent{std::nullopt, fendry3d::Pose::identity(), std::nullopt, *new_parent};
    }

    // Re-parented: the pose relative to the body and the portal prefix stay.
    collider->parent->handle = *new_parent;
    if (RigidBody* new_body = bodies.get_mut(*new_parent)) attach_collider_to_body(*new_body, handle, *collider);
}

}  // namespace brandor
