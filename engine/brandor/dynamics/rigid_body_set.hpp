#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/brandor/data/arena.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/modified_objects.hpp"
#include "engine/brandor/data/prefetch.hpp"
#include "engine/brandor/dynamics/rigid_body.hpp"
#include "engine/brandor/dynamics/rigid_body_builder.hpp"

namespace brandor {

// Walks the live values of a set's arena in slot order as (handle, value) pairs. When `modified` is
// given, every value handed out for change is first queued in that modified list, as a look-up for
// change would.
template <typename Handle, typename T, bool Const>
class HandleIter {
public:
    using ArenaIter = typename Arena<T>::template Iter<Const>;
    using Value = std::conditional_t<Const, const T, T>;
    using value_type = std::pair<Handle, Value&>;
    using difference_type = std::ptrdiff_t;

    HandleIter() = default;
    HandleIter(ArenaIter it, ModifiedObjects<Handle, T>* modified) : it_(it), modified_(modified) {}

    value_type operator*() const {
        auto [index, value] = *it_;
        const Handle handle(index);
        if constexpr (!Const) {
            if (modified_ != nullptr) modified_->push_once(handle, value);
        }
        return value_type(handle, value);
    }
    HandleIter& operator++() {
        ++it_;
        return *this;
    }
    HandleIter operator++(int) {
        HandleIter before = *this;
        ++*this;
        return before;
    }
    bool operator==(const HandleIter& o) const { return it_ == o.it_; }

private:
    ArenaIter it_;
    ModifiedObjects<Handle, T>* modified_ = nullptr;
};

// A begin/end pair of handle iterators, for range-for.
template <typename Handle, typename T, bool Const>
struct HandleRange {
    HandleIter<Handle, T, Const> first;
    HandleIter<Handle, T, Const> last;
    HandleIter<Handle, T, Const> begin() const { return first; }
    HandleIter<Handle, T, Const> end() const { return last; }
};

// How many slots of a set hold an object with some property, kept by the set as objects come, change
// and go: per slot, whether its object is counted.
class SlotCount {
public:
    // Counts the object in `slot` when `has` is true, and not otherwise.
    void set(uint32_t slot, bool has) {
        if (slot >= counted_.size()) {
            if (!has) return;
            counted_.resize(std::size_t{slot} + 1, 0);
        }
        const uint8_t now = has ? 1 : 0;
        count_ = count_ - counted_[slot] + now;
        counted_[slot] = now;
    }
    std::size_t count() const { return count_; }

private:
    std::vector<uint8_t> counted_;
    std::size_t count_ = 0;
};

// The modified-body list of the body set.
using ModifiedRigidBodies = ModifiedObjects<RigidBodyHandle, RigidBody>;

// Every rigid body of the world, in a generational arena, with the list of bodies changed since the
// pipeline last looked.
class RigidBodySet {
public:
    // An empty set whose arena starts with 4 free slots.
    RigidBodySet() : bodies_(Arena<RigidBody>::with_capacity(4)) {}
    // An empty set whose arena starts with max(n, 1) free slots.
    static RigidBodySet with_capacity(std::size_t n) { return RigidBodySet(Arena<RigidBody>::with_capacity(n)); }

    // Builds the body and inserts it; see `insert(RigidBody)`.
    RigidBodyHandle insert(const RigidBodyBuilder& builder) { return insert(builder.build()); }
    // Inserts a body with no colliders and no island and every change flag set, and queues it in the
    // modified list. Colliders are attached afterwards by `ColliderSet::insert_with_parent`.
    RigidBodyHandle insert(RigidBody body);

    // Takes the body out of the arena (and out of the set's own counts) and nothing more: leaving its
    // island and removing its colliders and joints is `remove_rigid_body`'s, which callers use.
    // Nothing for a stale handle.
    std::optional<RigidBody> remove_internal(RigidBodyHandle handle);

    // Look-ups without side effects; null for a stale handle.
    const RigidBody* get(RigidBodyHandle handle) const { return bodies_.get(handle.id); }
    bool contains(RigidBodyHandle handle) const { return bodies_.contains(handle.id); }
    // Look-up for change: the body is queued once in the modified list.
    RigidBody* get_mut(RigidBodyHandle handle) {
        RigidBody* body = bodies_.get_mut(handle.id);
        if (body != nullptr) modified_.push_once(handle, *body);
        return body;
    }
    // Look-ups that stop with "No element at index" for a stale handle; `index_mut` queues the body
    // in the modified list like `get_mut`.
    const RigidBody& index(RigidBodyHandle handle) const { return bodies_.index(handle.id); }
    RigidBody& index_mut(RigidBodyHandle handle) {
        RigidBody& body = bodies_.index_mut(handle.id);
        modified_.push_once(handle, body);
        return body;
    }
    const RigidBody& operator[](RigidBodyHandle handle) const { return index(handle); }

    // Look-ups for change that do not queue the body: for the pipeline and the island manager, which
    // keep their own books of what they change.
    RigidBody* get_mut_internal(RigidBodyHandle handle) { return bodies_.get_mut(handle.id); }
    RigidBody& index_mut_internal(RigidBodyHandle handle) { return bodies_.index_mut(handle.id); }

    // Number of bodies.
    std::size_t len() const { return bodies_.len(); }
    bool is_empty() const { return bodies_.is_empty(); }

    // All bodies in slot order as (handle, body).
    HandleRange<RigidBodyHandle, RigidBody, true> iter() const {
        return {{bodies_.begin(), nullptr}, {bodies_.end(), nullptr}};
    }
    // All bodies for change; each body visited is queued in the modified list.
    HandleRange<RigidBodyHandle, RigidBody, false> iter_mut() {
        return {{bodies_.begin(), &modified_}, {bodies_.end(), &modified_}};
    }
    // All bodies for change without queuing them.
    HandleRange<RigidBodyHandle, RigidBody, false> iter_mut_internal() {
        return {{bodies_.begin(), nullptr}, {bodies_.end(), nullptr}};
    }

    // The bodies changed since the pipeline last took the list, each once.
    const ModifiedRigidBodies& modified() const { return modified_; }
    ModifiedRigidBodies& modified_mut() { return modified_; }
    // Hands the modified list over, leaving it empty; the flags are the taker's to clear. The bodies
    // on it are counted again for `sweep_enabled_count` first.
    std::vector<RigidBodyHandle> take_modified();

    // Number of bodies that ask for continuous collision (`sweep_enabled`). A body is counted when
    // it is inserted and again when the modified list is taken, so a change made through a look-up
    // for change (which queues the body) counts from then on. Zero lets the step skip its
    // fast-motion checks.
    std::size_t sweep_enabled_count() const { return sweep_enabled_.count(); }

    const Arena<RigidBody>& arena() const { return bodies_; }

    // Below this many bodies in a pass, the records it reads stay in the core's cache from pass to
    // pass, and asking for them ahead (`prefetch`) only costs the asking.
    static constexpr std::size_t FETCH_MIN_BODIES = 512;

    // Asks the caches for the slot of `handle` ahead of a pass that reads it a little later. A hint
    // only: nothing is read, so a stale or out-of-range handle is harmless.
    void prefetch(RigidBodyHandle handle) const {
        const auto& items = bodies_.items();
        if (handle.id.index >= items.size()) return;
        prefetch_bytes(&items[handle.id.index], sizeof(items[0]));
    }

private:
    explicit RigidBodySet(Arena<RigidBody> bodies) : bodies_(std::move(bodies)) {}

    // Brings the count of `sweep_enabled` bodies up to date for the body in `handle`'s slot.
    void count_sweep_enabled(RigidBodyHandle handle);

    Arena<RigidBody> bodies_;
    ModifiedRigidBodies modified_;
    SlotCount sweep_enabled_;
};

}  // namespace brandor
