#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>
#include <vector>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/partitioning/bvh/bvh_node.hpp"

namespace fendry3d {

// An entry of the optimiser's max-heap: a wide node and its cost (largest cost first).
struct BvhOptimizationHeapEntry {
    float cost = 0.0f;
    std::uint32_t node = 0;
};

// A pending step of the refit's pre-order walk: an old wide node to copy, and the slot of the new
// array that will point at its copy.
struct BvhRefitTask {
    std::uint32_t old_wide = 0;
    BvhNodeIndex parent;
};

// One piece of a split refit (see `Bvh::split_refit`): the subtree below old wide node `old_wide`,
// whose `wide_count` wide nodes go to new indices `new_wide` … `new_wide` + `wide_count` − 1 in
// pre-order, and the slot of the new array that points at it.
struct BvhRefitSubtree {
    std::uint32_t old_wide = 0;
    std::uint32_t new_wide = 0;
    std::uint32_t wide_count = 0;
    BvhNodeIndex parent;
};

// One piece of a split box store (see `Bvh::split_store_boxes`): the subtree whose wide nodes are
// `first_wide` … `first_wide` + `wide_count` − 1.
struct BvhGrowthPiece {
    std::uint32_t first_wide = 0;
    std::uint32_t wide_count = 0;
};

// A leaf of a split box store whose ancestors grow at the finish: its box's position in the
// caller's list and its slot.
struct BvhDeferredGrowth {
    std::uint32_t position = 0;
    BvhNodeIndex slot;
};

// What one piece of a split box store (see `Bvh::split_store_boxes`) leaves to the finish: the
// number of listed leaves it found (with a box or without), the union of the boxes whose ancestor walks reached the slot
// above the piece (with `exits`), and the leaves whose boxes have a zero or NaN bound, which grow
// their ancestors in list order at the finish.
struct BvhStoreResult {
    std::uint32_t stored = 0;
    bool exits = false;
    Aabb exit_box;
    std::vector<BvhDeferredGrowth> deferred;
};

// A rebuilt wide node's move into its place in an in-place refit (see `Bvh::refit_in_place`): its
// index now, its index after the refit, and the slot that will point at it.
struct BvhRelayoutMove {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    BvhNodeIndex parent;
};

// One rebuild of an optimisation plan (see `Bvh::plan_optimization`): wide node `target` rebuilt
// over items `item_begin` … `item_begin` + `item_count` − 1 of the workspace's `leaf_buffer`, its
// new wide nodes numbered from `first_new_wide` on. With `gather`, the rebuild first gathers its
// items there itself: the leaves below `target`, depth first, left before right.
struct BvhRebuildJob {
    std::uint32_t target = 0;
    std::uint32_t first_new_wide = 0;
    std::uint32_t item_begin = 0;
    std::uint32_t item_count = 0;
    bool gather = false;
};

// A non-owning reference to a callable taking no arguments; it must outlive the call it is given to.
class BvhTaskRef {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, BvhTaskRef> && std::invocable<std::remove_reference_t<F>&>)
    BvhTaskRef(F&& f)  // NOLINT: implicit on purpose, so lambdas pass straight in
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object) { (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}

    void operator()() const { call_(object_); }

private:
    void* object_;
    void (*call_)(void*);
};

// How a rebuild may share out its work: `run_both` runs two tasks that touch nothing in common, one
// after the other or at the same time (on the caller's pool), and returns when both are done. A
// rebuild hands it the two halves of every split of at least `min_items` items.
struct BvhForkJoin {
    void* context = nullptr;
    void (*run_both)(void* context, BvhTaskRef first, BvhTaskRef second) = nullptr;
    std::size_t min_items = 0;
};

// A pending step of the pair traversal: the self-intersection of a wide node, or a pair of slots
// whose boxes were found to overlap. Kept on an explicit stack, in the order a depth-first
// recursion would take them, so a degenerate (deep) tree cannot exhaust the thread's stack.
struct BvhTraversalTask {
    enum class Kind : std::uint32_t { SelfIntersect, Pair };

    Kind kind = Kind::SelfIntersect;
    std::uint32_t wide = 0;
    BvhNodeIndex first;
    BvhNodeIndex second;
};

// One item of a split self-intersection (see `Bvh::split_self_intersection`): a task left whole, or
// a pair of leaf ids met while splitting.
struct BvhSplitItem {
    bool is_task = false;
    BvhTraversalTask task;
    std::uint32_t leaf1 = 0;
    std::uint32_t leaf2 = 0;
};

// An ancestor walk with nothing left to grow.
inline constexpr std::uint32_t BVH_GROWTH_DONE = 0xffffffffu;
// The position of a leaf that has no box in an open box store.
inline constexpr std::uint32_t BVH_NO_STORED_BOX = 0xffffffffu;

// What the last refit found of a leaf id: no leaf, a leaf that is unchanged, or a changed one (the
// state the pair traversal reports pairs of).
enum class BvhLeafState : std::uint8_t { Absent, Unchanged, Changed };

// Scratch storage of one tree, owned by the caller and reused between steps so that the refit,
// the optimiser and the traversals allocate nothing once the buffers have grown.
struct BvhWorkspace {
    // The second node buffer of the refit; exchanged with the tree's nodes on every refit.
    std::vector<BvhNodeWide> refit_buffer;
    // Items (leaves or whole subtrees) handed to a binned rebuild.
    std::vector<BvhNode> leaf_buffer;
    // Wide indices of the subtrees that this optimisation call rebuilds.
    std::vector<std::uint32_t> optimization_roots;
    // Binary max-heap of the largest-cost-first top rebuild.
    std::vector<BvhOptimizationHeapEntry> cost_heap;
    // Queue of the breadth-first top rebuild.
    std::deque<std::uint32_t> breadth_queue;
    // Stack of the leaf-against-subtree walk and of the optimiser's root search.
    std::vector<std::uint32_t> traversal_stack;
    // Number of optimisation calls so far; its parity and residue pick the top-rebuild strategy.
    std::uint32_t optimization_frame = 0;
    // Leaf position where the next search for subtrees to rebuild resumes.
    std::uint32_t root_cursor = 0;
    // Explicit stacks of the refit and of the pair traversal (see the task types above).
    std::vector<BvhRefitTask> refit_stack;
    // A split refit between `Bvh::split_refit` and `Bvh::finish_refit`: the new indices of the wide
    // nodes copied at the top, in pre-order, the top's own walk, the subtrees left below it (copied
    // on one thread or over a pool), and the number of wide nodes of the new array (0 while no
    // refit is open).
    std::vector<std::uint32_t> refit_top;
    std::vector<BvhRefitSubtree> refit_top_stack;
    std::vector<BvhRefitSubtree> refit_subtrees;
    std::uint32_t refit_wide_count = 0;
    // The rebuilds of an optimisation's plan (`Bvh::plan_optimization`), run one after the other or
    // over a pool.
    std::vector<BvhRebuildJob> optimization_jobs;
    std::vector<BvhTraversalTask> pair_stack;
    // The moves of an in-place refit and the stack of the walk that plans them.
    std::vector<BvhRelayoutMove> relayout_moves;
    std::vector<BvhNodeIndex> relayout_stack;
    // Per leaf id, what the last refit found (see `BvhLeafState`), written while the refit copies the
    // leaves, so that callers need not look the leaves up in the tree again. Valid until the tree
    // next changes.
    std::vector<BvhLeafState> leaf_states;
    // The pieces of a split box store and the stack of the walk that lists them.
    std::vector<BvhGrowthPiece> growth_pieces;
    std::vector<BvhRefitSubtree> growth_stack;
    // A split box store between `Bvh::split_store_boxes` and `Bvh::finish_store_boxes`: per leaf
    // id, `store_stamp` << 32 | the leaf's position in the caller's list of boxes (an entry of an
    // older stamp names no box); the wide nodes above the pieces (in `growth_pieces`); and what
    // each piece leaves to the finish.
    std::vector<std::uint64_t> store_tags;
    std::uint32_t store_stamp = 0;
    std::vector<std::uint32_t> store_top;
    std::vector<BvhStoreResult> store_results;
    std::vector<BvhDeferredGrowth> store_deferred;

    // Opens a box store for leaf ids below `leaf_id_bound`: no leaf has a box yet.
    void begin_box_store(std::size_t leaf_id_bound) {
        if (++store_stamp == 0) {
            store_tags.assign(store_tags.size(), 0);
            store_stamp = 1;
        }
        if (store_tags.size() < leaf_id_bound) store_tags.resize(leaf_id_bound, 0);
    }
    // Gives leaf `leaf_id` the box at `position` of the caller's list (an id beyond the bound has no
    // leaf to find); false when the id already has one in this store.
    bool list_stored_box(std::uint32_t leaf_id, std::uint32_t position) {
        if (leaf_id >= store_tags.size()) return true;
        if ((store_tags[leaf_id] >> 32) == store_stamp) return false;
        store_tags[leaf_id] = static_cast<std::uint64_t>(store_stamp) << 32 | position;
        return true;
    }
    // The position of leaf `leaf_id`'s box in the open store, or `BVH_NO_STORED_BOX`.
    std::uint32_t stored_box_position(std::uint32_t leaf_id) const {
        if (leaf_id >= store_tags.size()) return BVH_NO_STORED_BOX;
        const std::uint64_t tag = store_tags[leaf_id];
        return (tag >> 32) == store_stamp ? static_cast<std::uint32_t>(tag) : BVH_NO_STORED_BOX;
    }
};

}  // namespace fendry3d
