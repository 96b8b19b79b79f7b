#pragma once

// The broad phase: every enabled collider is a leaf of one bounding-volume hierarchy, named by the
// collider's arena slot, and the pairs whose leaves overlap are reported to the narrow phase as they
// appear and disappear.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/position_table.hpp"
#include "engine/brandor/data/prefetch.hpp"
#include "engine/brandor/geometry/collider_pair.hpp"
#include "engine/brandor/pipeline/step_settings.hpp"
#include "fendry3d/partitioning/bvh/bvh.hpp"
#include "fendry3d/partitioning/bvh/bvh_workspace.hpp"

namespace brandor {

class ColliderSet;
class RigidBodySet;

// A pair that appeared in (`AddPair`, 0) or disappeared from (`DeletePair`, 1) the broad phase.
struct BroadPhasePairEvent {
    enum class Kind : uint32_t { AddPair = 0, DeletePair = 1 };

    Kind kind = Kind::AddPair;
    ColliderPair pair;

    static constexpr BroadPhasePairEvent add_pair(ColliderPair p) { return {Kind::AddPair, p}; }
    static constexpr BroadPhasePairEvent delete_pair(ColliderPair p) { return {Kind::DeletePair, p}; }
    constexpr bool operator==(const BroadPhasePairEvent&) const = default;
};

// The pairs the broad phase has reported, each with the detection frame in which it was last seen.
// The entries live in one dense array whose walk follows the history of insertions and removals (a
// removal moves the last entry into the hole), so the order of the removal events does not depend
// on any hash-table layout; an open-addressing index finds a pair's entry.
class BroadPhasePairMap {
public:
    struct Entry {
        ColliderPair pair;
        uint32_t frame = 0;
    };

    // The frame of `pair`, or null when it is not in the map.
    uint32_t* find(const ColliderPair& pair) { return find(pair, hash(pair)); }
    // The same with the pair's `hash` already computed.
    uint32_t* find(const ColliderPair& pair, std::size_t pair_hash) {
        const uint32_t* position = positions_.find(pair, pair_hash);
        return position == nullptr ? nullptr : &entries_[*position].frame;
    }
    const uint32_t* find(const ColliderPair& pair) const {
        const uint32_t* position = positions_.find(pair);
        return position == nullptr ? nullptr : &entries_[*position].frame;
    }
    bool contains(const ColliderPair& pair) const { return positions_.contains(pair); }
    // Starts fetching what a look-up of `pair` reads first.
    void prefetch(const ColliderPair& pair) const { positions_.prefetch(pair); }
    void prefetch_hashed(std::size_t pair_hash) const { positions_.prefetch_hashed(pair_hash); }
    // The hash under which the map files `pair`.
    static std::size_t hash(const ColliderPair& pair) { return std::hash<ColliderPair>{}(pair); }
    // Starts fetching the pair of the entry at `position` of the walk.
    void prefetch_entry(std::size_t position) const { prefetch_bytes(&entries_[position].pair, sizeof(ColliderPair)); }
    // Makes room for `count` entries, so that adding pairs up to it moves none of them.
    void reserve(std::size_t count) {
        if (entries_.capacity() < count) entries_.reserve(std::max(count, 2 * entries_.capacity()));
    }
    // The number of pairs that can be added before the entries move.
    std::size_t spare_capacity() const { return entries_.capacity() - entries_.size(); }
    // Adds a pair that is not in the map.
    void insert_new(const ColliderPair& pair, uint32_t frame) {
        positions_.insert_new(pair, static_cast<uint32_t>(entries_.size()));
        entries_.push_back({pair, frame});
    }
    // Removes the entry at `position` of the walk; the last entry moves into its place.
    void erase_at(std::size_t position);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entries in walk order.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    PositionTable<ColliderPair> positions_;
};

// The hierarchy of collider boxes and the reported pairs.
class BroadPhaseBvh {
public:
    // Leaf id = the collider's arena slot number.
    fendry3d::Bvh tree;
    // The hierarchy's scratch storage, reused between updates.
    fendry3d::BvhWorkspace workspace;
    // Reported pairs, the smaller slot number first, with the frame of their last sighting.
    BroadPhasePairMap pairs;
    // Detection counter, bumped by every update.
    uint32_t frame = 0;
    // While 0, every update runs the hierarchy's incremental optimisation.
    uint8_t no_optimization = 0;
    // Scratch of `update`: the new box of each modified collider (none for one it leaves alone).
    std::vector<std::optional<fendry3d::Aabb>> modified_boxes;
    // Scratch of `update`: the overlapping leaf pairs of this detection in traversal order (when
    // the traversal is not split), and the pairs of colliders among them that are not in `pairs`
    // yet, in the same order.
    std::vector<std::pair<uint32_t, uint32_t>> found_pairs;
    std::vector<ColliderPair> new_pairs;
    // Scratch of a split traversal: its items, each item's new pairs, and a thread's stacks and
    // leaf pairs.
    struct alignas(64) SplitStacks {
        std::vector<fendry3d::BvhTraversalTask> tasks;
        std::vector<uint32_t> subtrees;
        std::vector<std::pair<uint32_t, uint32_t>> found;
    };
    struct SplitPiece {
        std::vector<ColliderPair> new_pairs;
    };
    std::vector<fendry3d::BvhSplitItem> split_items;
    std::vector<SplitPiece> split_pieces;
    // The number of items of the last split and of the pairs it added, and each pool thread's
    // stacks (by its index).
    std::size_t split_count = 0;
    std::size_t added_count = 0;
    std::vector<SplitStacks> thread_stacks;
    // Scratch of a refit in place split over the pool: its subtrees and the wide nodes above them.
    std::vector<fendry3d::BvhGrowthPiece> refit_pieces;
    std::vector<uint32_t> refit_top;
    // Scratch of `update`: what the walk over the pairs does with each entry.
    enum class PairVerdict : uint8_t { Keep, Drop, Remove };
    std::vector<PairVerdict> pair_verdicts;
    // Scratch of `update`: the positions whose verdict is not `Keep`, rising.
    std::vector<uint32_t> changed_positions;
    // Scratch of `update`: per arena slot of the collider set, `LIVE_SLOT` | the generation of the
    // collider living there, 0 for a free slot. The pair look-ups and the walk over the pairs read
    // it instead of the set's large entries, which they would otherwise fetch many times each.
    static constexpr uint64_t LIVE_SLOT = uint64_t{1} << 32;
    std::vector<uint64_t> slot_generations;
    // What `slot_generations` was taken from: the set's slot array, and the arena's generation,
    // count, slot count and free-list head at that time. Every removal bumps the generation and
    // every insertion changes the count, so while all of them are the same the set holds the same
    // colliders in the same slots and the index is still exact.
    struct SlotIndexSource {
        const void* items = nullptr;
        uint32_t generation = 0;
        std::size_t len = 0;
        std::size_t capacity = 0;
        std::optional<uint32_t> free_list_head;
        bool operator==(const SlotIndexSource&) const = default;
    };
    std::optional<SlotIndexSource> slot_index_source;

    BroadPhaseBvh() = default;

    // One detection: drops the leaves of the removed colliders, refreshes the boxes of the modified
    // ones that moved, changed shape, parent or enabled state, optimises and refits the tree, then
    // appends to `events` an added event for every new overlapping pair and a removed event for every
    // reported pair whose leaves moved apart. Boxes of sweeping bodies cover the next `dt` seconds.
    void update(const StepSettings& settings, float dt, const ColliderSet& colliders, const RigidBodySet& bodies,
                std::span<const ColliderHandle> modified, std::span<const ColliderHandle> removed,
                std::vector<BroadPhasePairEvent>& events);

    // Runs the tree's incremental optimisation, its rebuilds over the pool (the tree is the same).
    void optimize_tree();
    // Refits the tree, splitting a large one over the pool (the tree is the same either way).
    void refit_tree();
    // Stores the box `boxes[i]` (none: nothing) of each collider `moved[i]` in its leaf, which must be
    // in the tree, and grows the ancestors of the leaves that outgrew their loosened boxes, as
    // `Bvh::insert_with_change_detection` called for them in list order does; many are split over
    // the pool in pieces of the tree (the tree is the same either way).
    void store_moved_boxes(std::span<const ColliderHandle> moved, std::span<const std::optional<fendry3d::Aabb>> boxes,
                           float margin);

    // Fills `slot_generations` from the collider set, unless the set is unchanged since it was last
    // filled; says whether it filled it.
    bool index_collider_slots(const ColliderSet& colliders);
    // The handle of the collider in arena slot `slot`, whatever its generation (from
    // `slot_generations`).
    std::optional<ColliderHandle> collider_in_slot(uint32_t slot) const {
        if (slot >= slot_generations.size() || slot_generations[slot] == 0) return std::nullopt;
        return ColliderHandle::from_raw_parts(slot, static_cast<uint32_t>(slot_generations[slot]));
    }
    // Whether `handle` names a live collider (from `slot_generations`).
    bool collider_exists(ColliderHandle handle) const {
        const uint32_t slot = handle.id.index;
        return slot < slot_generations.size() && slot_generations[slot] == (LIVE_SLOT | handle.id.generation);
    }

    // Whether the refitted tree holds a leaf of `leaf_id` and whether it is changed, as the refit
    // recorded it. The walk over the pairs reads this instead of two slots of the tree per pair.
    using LeafState = fendry3d::BvhLeafState;
    LeafState leaf_state(uint32_t leaf_id) const {
        const std::vector<LeafState>& states = workspace.leaf_states;
        return leaf_id < states.size() ? states[leaf_id] : LeafState::Absent;
    }

    // Finds the overlapping leaf pairs of the tree that involve a changed leaf, stamps those already
    // in `pairs` with this frame and adds the others, in the order of the tree's self-intersection,
    // with an added event each; a large traversal is split over the pool, and then the same pass
    // decides the verdicts of every pair that was in `pairs` (`pair_verdicts`), which the call says
    // it did.
    bool find_new_pairs(bool set_changed, std::vector<BroadPhasePairEvent>& events);
    // Adds the pairs `added`, which are not in `pairs`, in order, each with an added event.
    void insert_new_pairs(std::span<const ColliderPair> added, std::vector<BroadPhasePairEvent>& events);
    // What the walk over the pairs does with `entry` (kept, dropped silently, or removed with an
    // event); with `set_changed`, the collider set changed since the index of its slots was filled.
    PairVerdict pair_verdict(const BroadPhasePairMap::Entry& entry, bool set_changed) const;
    // The verdicts of the entries of block `block` (`PARALLEL_PASS_GRAIN` entries each) of
    // `pair_verdicts`, which is sized to the entries to decide (`entries`, the map's, taken before
    // any pair is added); blocks may be decided at once.
    void decide_verdicts(const BroadPhasePairMap::Entry* entries, std::size_t block, bool set_changed);
    // The look-ups of `find_new_pairs` for some of the leaf pairs: a pair of a slot without a
    // collider is ignored, a known pair gets this frame, a new one is appended to `new_pairs`.
    // Calls for different leaf pairs may run at the same time (each pair names its own entry).
    void look_up_found_pairs(std::span<const std::pair<uint32_t, uint32_t>> found, std::vector<ColliderPair>& new_pairs);

    // The loosening margin of the leaves, metres: 1 % of the scene's length unit.
    static float loosening_margin(const StepSettings& settings) { return settings.length_scale * 0.01f; }
};

}  // namespace brandor
