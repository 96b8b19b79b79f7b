#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/brandor/data/arena.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/modified_objects.hpp"
#include "engine/brandor/data/prefetch.hpp"
#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider.hpp"

namespace brandor {

// The list of colliders changed since the pipeline last looked.
using ModifiedColliders = ModifiedObjects<ColliderHandle, Collider>;

// Every collider of the world, in a generational arena, with the colliders changed and the handles
// removed since the pipeline last looked.
class ColliderSet {
public:
    // An empty set whose arena starts with 4 free slots.
    ColliderSet() : colliders_(Arena<Collider>::with_capacity(4)) {}

    // Inserts a collider attached to no body, with every change flag set, and queues it in the
    // modified list.
    ColliderHandle insert(Collider collider);

    // Inserts a collider attached to `parent`. A collider without a parent record keeps its pose as
    // its pose relative to the body. The body is marked modified and takes the collider's mass, and
    // the collider is placed in the world. Stops with "Parent rigid body not found." (inserting
    // nothing) when `parent` names no body.
    ColliderHandle insert_with_parent(Collider collider, RigidBodyHandle parent, RigidBodySet& bodies);

    // Takes the collider out of the arena (and out of the set's own counts) and remembers its handle
    // in the removed list, leaving its parent body as it is: updating and waking the body is
    // `remove_collider`'s, which callers use. Nothing for a stale handle.
    std::optional<Collider> remove_internal(ColliderHandle handle);

    // Moves the collider to another body, or detaches it (`new_parent` empty). A re-parented collider
    // keeps its pose relative to the body and its portal prefix; a collider that had no parent is
    // attached with the identity relative pose. Nothing for a handle that names no collider.
    void set_parent(ColliderHandle handle, std::optional<RigidBodyHandle> new_parent, RigidBodySet& bodies);

    // Look-ups without side effects; null for a stale handle.
    const Collider* get(ColliderHandle handle) const { return colliders_.get(handle.id); }
    bool contains(ColliderHandle handle) const { return colliders_.contains(handle.id); }
    // Look-up for change: the collider is queued once in the modified list.
    Collider* get_mut(ColliderHandle handle) {
        Collider* collider = colliders_.get_mut(handle.id);
        if (collider != nullptr) modified_.push_once(handle, *collider);
        return collider;
    }
    // Look-ups that stop with "No element at index" for a stale handle; `index_mut` queues the
    // collider like `get_mut`.
    const Collider& index(ColliderHandle handle) const { return colliders_.index(handle.id); }
    Collider& index_mut(ColliderHandle handle) {
        Collider& collider = colliders_.index_mut(handle.id);
        modified_.push_once(handle, collider);
        return collider;
    }
    const Collider& operator[](ColliderHandle handle) const { return index(handle); }

    // Look-ups for change that do not queue the collider: for the pipeline and the bodies, which
    // queue into a modified list of their own.
    Collider* get_mut_internal(ColliderHandle handle) { return colliders_.get_mut(handle.id); }
    Collider& index_mut_internal(ColliderHandle handle) { return colliders_.index_mut(handle.id); }

    // Number of colliders.
    std::size_t len() const { return colliders_.len(); }
    bool is_empty() const { return colliders_.is_empty(); }

    // All colliders in slot order as (handle, collider).
    HandleRange<ColliderHandle, Collider, true> iter() const {
        return {{colliders_.begin(), nullptr}, {colliders_.end(), nullptr}};
    }
    // All colliders for change; each collider visited is queued in the modified list.
    HandleRange<ColliderHandle, Collider, false> iter_mut() {
        return {{colliders_.begin(), &modified_}, {colliders_.end(), &modified_}};
    }
    // All colliders for change without queuing them.
    HandleRange<ColliderHandle, Collider, false> iter_mut_internal() {
        return {{colliders_.begin(), nullptr}, {colliders_.end(), nullptr}};
    }

    // Clears the change flags of every collider (the pipeline's "every change has been seen"), over
    // the pool when there are many.
    void clear_all_changes();
    // Clears the change flags of the listed colliders that exist.
    void clear_changes(std::span<const ColliderHandle> handles);

    // The colliders changed since the pipeline last took the list, each once.
    const ModifiedColliders& modified() const { return modified_; }
    ModifiedColliders& modified_mut() { return modified_; }
    // Hands the modified list over, leaving it empty; the flags are the taker's to clear. The
    // colliders on it are counted again for `contact_force_event_count` first.
    std::vector<ColliderHandle> take_modified();

    // Number of colliders whose `active_events` ask for contact-force events. A collider is counted
    // when it is inserted and again when the modified list is taken, so a change made through a
    // look-up for change (which queues the collider) counts from then on. Zero lets the step skip
    // its contact-force pass.
    std::size_t contact_force_event_count() const { return force_events_.count(); }
    // The handles removed since the pipeline last took the list, in removal order.
    const std::vector<ColliderHandle>& removed() const { return removed_; }
    std::vector<ColliderHandle> take_removed() { return std::exchange(removed_, {}); }

    const Arena<Collider>& arena() const { return colliders_; }

    // A number no other set shares: a set made, copied or assigned gets a new one. A pipeline that
    // keeps notes about a set's colliders from step to step tells by it whether it meets the same
    // colliders again.
    uint64_t identity() const { return identity_.value; }

    // Asks the caches for the slot of `handle` ahead of a pass that reads it a little later: its
    // state and generation and the front of the collider up to its cold fields. A hint only:
    // nothing is read, so a stale or out-of-range handle is harmless.
    void prefetch(ColliderHandle handle) const {
        const auto& items = colliders_.items();
        constexpr std::size_t bytes = Arena<Collider>::VALUE_OFFSET + COLLIDER_FRONT_BYTES;
        if (handle.id.index < items.size()) prefetch_bytes(&items[handle.id.index], bytes);
    }

private:
    // Brings the count of colliders asking for contact-force events up to date for the collider in
    // `handle`'s slot.
    void count_force_events(ColliderHandle handle);

    // The set's `identity`: never copied, a copy or an assignment takes a new number.
    struct Identity {
        uint64_t value = next();
        Identity() = default;
        Identity(const Identity&) : value(next()) {}
        Identity& operator=(const Identity&) {
            value = next();
            return *this;
        }
        static uint64_t next() {
            static std::atomic<uint64_t> last{0};
            return last.fetch_add(1, std::memory_order_relaxed) + 1;
        }
    };

    Arena<Collider> colliders_;
    ModifiedColliders modified_;
    std::vector<ColliderHandle> removed_;
    SlotCount force_events_;
    Identity identity_;
};

}  // namespace brandor
