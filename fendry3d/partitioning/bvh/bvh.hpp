#pragma once

// The dynamic bounding-volume hierarchy of the broad phase and of continuous collision: a binary
// tree of axis-aligned boxes whose leaves carry caller-chosen 32-bit ids (the broad phase uses
// collider arena indices).
//
// Life of a step: leaves are inserted top-down with local rotations, updated in place with a
// loosening margin and change flags, removed by splicing in their sibling; then the incremental
// optimiser rebuilds a few subtrees and the top of the tree with a binned volume heuristic; then
// the refit recomputes internal boxes exactly and compacts the array in depth-first order; then
// the pair traversal reports the overlapping pairs that involve a leaf changed since the refit
// before.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/partitioning/bvh/bvh_node.hpp"
#include "fendry3d/partitioning/bvh/bvh_workspace.hpp"
#include "fendry3d/partitioning/bvh/vec_map.hpp"
#include "fendry3d/panic.hpp"

namespace fendry3d {

// The growable array of wide nodes; wide node 0 is the root.
using BvhNodeVec = std::vector<BvhNodeWide>;

// A non-owning reference to the pair callback of the traversals: called with two leaf ids. The
// callable must outlive the traversal call (a lambda written in the call's argument list does);
// it must not modify the tree it is called from.
class BvhPairCallback {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, BvhPairCallback> &&
                 std::invocable<std::remove_reference_t<F>&, std::uint32_t, std::uint32_t>)
    BvhPairCallback(F&& f)  // NOLINT: implicit on purpose, so lambdas pass straight in
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::uint32_t a, std::uint32_t b) {
              (*static_cast<std::remove_reference_t<F>*>(object))(a, b);
          }) {}

    void operator()(std::uint32_t a, std::uint32_t b) const { call_(object_, a, b); }

private:
    void* object_;
    void (*call_)(void*, std::uint32_t, std::uint32_t);
};

// The tree. Fields are public plain data, like the library's other records; the methods keep
// them consistent:
// - every present leaf id's slot holds a leaf whose `children` is that id;
// - every internal slot's `children` names a wide node whose `parents` entry is that slot;
// - an internal node's count is the sum of its children's counts;
// - every internal box encloses its children's boxes (exactly their union after a refit, when the
//   reachable wide nodes also occupy 0 … n−1 in depth-first pre-order, left subtree first).
// Between a removal or rebuild and the next refit, unreachable wide nodes may remain in `nodes`.
struct Bvh {
    BvhNodeVec nodes;
    // Per wide node, the slot that points at it; entry 0 (the root's) is 0.
    std::vector<BvhNodeIndex> parents;
    // Per leaf id, the slot holding the leaf; its length is the number of leaves.
    VecMap<BvhNodeIndex> leaf_node_indices;
    // Whether the tree is as the last refit laid it out (the reachable wide nodes in depth-first
    // pre-order, nothing else in the array): set by the refit, cleared by every insertion, removal
    // and rebuild. Box updates keep it.
    bool compact = false;
    // Whether every wide node the last refit laid out (`laid_out_count` of them, refitted with
    // `laid_out_with`) is still where the next refit would put it, but for the optimiser's rebuilds
    // since (`layout_rebuilds`, in the order they were planned): no insertion or removal came in
    // between, and the rebuilds keep their subtrees' leaf counts. The next refit then moves the
    // rebuilt wide nodes into their places and recomputes the boxes in place (`refit_in_place`).
    bool layout_kept = false;
    std::uint32_t laid_out_count = 0;
    const BvhWorkspace* laid_out_with = nullptr;
    std::vector<BvhRebuildJob> layout_rebuilds;

    bool is_empty() const { return leaf_node_indices.is_empty(); }
    // Whether some leaf is changed, as the last refit left the flags (the root's slots carry the
    // flags of every leaf below them): false after a refit in which no leaf had moved.
    bool has_changed_leaf() const { return !nodes.empty() && (nodes[0].left.is_changed() || nodes[0].right.is_changed()); }
    // Number of leaves in the tree.
    std::uint64_t leaf_count() const { return leaf_node_indices.len(); }
    // The leaf node of `leaf_id`, or null when the id has no leaf.
    const BvhNode* leaf_node(std::uint32_t leaf_id) const;
    // Whether storing `aabb` in `leaf` with loosening `margin` leaves the leaf as it is: a loosened
    // box that still holds the new one is kept (without a margin every box is stored).
    static constexpr bool keeps_box(const BvhNode& leaf, const Aabb& aabb, float margin) {
        return margin > 0.0f && leaf.contains(aabb);
    }

    // Updates a present leaf and enlarges its ancestors until one already holds the leaf's box, or
    // inserts a new leaf. With margin > 0 (metres) a leaf whose stored box still holds `aabb` is
    // left alone; otherwise it stores `aabb` loosened by the margin and is marked changed. With
    // margin ≤ 0 (or NaN) it stores `aabb` exactly and keeps its flags.
    void insert_with_change_detection(const Aabb& aabb, std::uint32_t leaf_id, float margin);
    // The two halves of `insert_with_change_detection` for a leaf that is present (a missing one
    // stops with "key not present"): `update_present_leaf` stores the leaf's new box and says whether
    // its ancestors must grow; `enlarge_ancestors` grows them by the box the leaf stores. Updates of
    // different leaves touch nothing in common and may run at the same time; the ancestor walks may
    // not.
    bool update_present_leaf(const Aabb& aabb, std::uint32_t leaf_id, float margin);
    void enlarge_ancestors(std::uint32_t leaf_id);
    // `update_present_leaf` of many leaves, then `enlarge_ancestors` of those that grew in list
    // order, cut into pieces that may run at the same time. The caller opens the store with
    // `workspace.begin_box_store` and gives each leaf id its box's position in `boxes` with
    // `workspace.list_stored_box` (a position without a value stores nothing). `split_store_boxes` lists
    // in `workspace.growth_pieces` subtrees of at most `max_wide` wide nodes below the top of a
    // compact tree (a tree that is not compact is all top); `store_piece_boxes` stores the boxes of
    // one piece's leaves, in tree order, and grows their ancestors inside the piece (calls for
    // different pieces touch nothing in common); `finish_store_boxes`, after all of them, does the
    // leaves of the top and the growth above the pieces. The tree is exactly the one of the calls in
    // list order: a slot's bounds end as the furthest of the boxes that reach it whatever their
    // order, except where equal bounds differ in their bits (zeros of either sign) or a bound is
    // NaN, so the leaves with such a bound grow their ancestors at the finish, in list order. The
    // finish returns how many of the listed ids it found leaves of: fewer than were listed means
    // ids without a leaf, whose boxes were not stored.
    void split_store_boxes(BvhWorkspace& workspace, std::uint32_t max_wide);
    void store_piece_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin,
                           std::size_t piece);
    std::size_t finish_store_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin);
    // Like `insert_with_change_detection` but without the ancestor walk: ancestors keep stale
    // boxes until the next refit, which the broad phase runs right after its updates.
    void insert_or_update_partially(const Aabb& aabb, std::uint32_t leaf_id, float margin);
    // Inserts a new leaf, descending by the volume cost with local rotations. The id must not be
    // present: a second leaf under the same id would be left behind as a stale copy.
    void insert_new_unchecked(const Aabb& aabb, std::uint32_t leaf_id);
    // Removes the leaf of `leaf_id` if present, splicing its sibling into its parent's slot.
    void remove(std::uint32_t leaf_id);

    // Recomputes every internal box (exact unions), count and flag, ages the leaf flags, and
    // rewrites the tree compactly in depth-first pre-order through the workspace's second buffer.
    // Records in `workspace.leaf_states` whether each leaf id has a leaf and whether it is changed.
    void refit(BvhWorkspace& workspace);
    // The refit of a tree whose layout the last refit left in place (see `layout_kept`): the wide
    // nodes the rebuilds since appended go to the places of the ones they replaced, then every
    // slot is recomputed in place, from the last wide node back (children before parents), and
    // written only where it changes. The tree and the leaf states are exactly those of `refit`.
    // Returns false, having changed nothing, when the layout was not kept, or when a top rebuild
    // moved any subtree below it to another place in the depth-first order.
    bool refit_in_place(BvhWorkspace& workspace);
    // `refit_in_place` cut into pieces that may run at the same time: `relayout_for_refit` moves the
    // rebuilt wide nodes into their places (false, having changed nothing, where `refit_in_place`
    // would refuse), leaving the tree compact; then `refit_wide_range_in_place` recomputes the slots
    // of wide nodes `begin` … `end` − 1, from the last back. Calls for the ranges of disjoint
    // subtrees touch nothing in common, and once every wide node's range is done, each range after
    // the ranges below it (the subtrees of `split_into_subtrees` in any order, then its top in
    // reverse), the tree and the leaf states are exactly those of `refit_in_place`.
    bool relayout_for_refit(BvhWorkspace& workspace);
    void refit_wide_range_in_place(BvhWorkspace& workspace, std::uint64_t begin, std::uint64_t end);
    // Lists in `pieces` the subtrees of at most `max_wide` wide nodes below the top of a compact
    // tree, and in `top` the wide nodes above them in pre-order (a tree that is not compact is all
    // top). In a compact tree a subtree's wide nodes are one run of the array.
    void split_into_subtrees(BvhWorkspace& workspace, std::uint32_t max_wide, std::vector<BvhGrowthPiece>& pieces,
                             std::vector<std::uint32_t>& top) const;
    // The refit cut into pieces that may run at the same time: `split_refit` copies the top of the
    // tree and lists in `subtrees` the subtrees of at most `max_wide` wide nodes below it, each with
    // its place in the new array; `refit_subtree` copies one of them (each call with its own stack;
    // calls for different subtrees touch nothing in common); `finish_refit`, after all of them,
    // recomputes the top and puts the new array in place. The result is exactly `refit`'s. A tree
    // of at most two leaves is refitted whole by `split_refit`, with no subtree listed.
    void split_refit(BvhWorkspace& workspace, std::uint32_t max_wide, std::vector<BvhRefitSubtree>& subtrees);
    void refit_subtree(BvhWorkspace& workspace, const BvhRefitSubtree& subtree, std::vector<BvhRefitTask>& stack);
    void finish_refit(BvhWorkspace& workspace);

    // Improves the tree a little: rebuilds a few subtrees and, on even calls, the top of the tree
    // with the binned builder. The budget grows with √(leaf count) per call.
    void optimize_incremental(BvhWorkspace& workspace);
    // Collects into `workspace.optimization_roots` up to `limit` disjoint subtrees of 3 to
    // `max_subtree_size` − 1 leaves, starting at leaf position `cursor` and advancing it past
    // each subtree taken; marks each taken slot with both change flags.
    void find_optimization_roots(BvhWorkspace& workspace, std::uint32_t wide, std::uint32_t& cursor,
                                 std::uint32_t limit, std::uint32_t leaf_offset, std::uint32_t max_subtree_size);
    // Appends the leaves under wide node `wide` to `out`, depth first, left before right.
    void collect_leaves(std::uint32_t wide, std::vector<BvhNode>& out) const;
    // Fills wide node `target` with a binned (volume heuristic) tree over `items` (leaves, or
    // subtree roots kept whole), appending new wide nodes for everything below it. Reorders
    // `items`. Needs at least two items.
    void rebuild_range_binned(std::uint32_t target, std::span<BvhNode> items);

    // The optimiser cut into pieces that may run at the same time: `plan_optimization` does what
    // `optimize_incremental` decides (the subtrees to rebuild, the top items), gathers every
    // rebuild's items into `workspace.leaf_buffer` and gives each rebuild its own range of new wide
    // nodes, in the order the whole optimisation would append them; `run_optimization_job` runs one
    // rebuild (calls for different jobs of one plan touch nothing in common). Running every job of
    // the plan, in any order, gives exactly the tree of `optimize_incremental`. With `fork`, a
    // rebuild shares the two halves of its large splits out through it (the tree is the same).
    void plan_optimization(BvhWorkspace& workspace, std::vector<BvhRebuildJob>& jobs);
    void run_optimization_job(BvhWorkspace& workspace, const BvhRebuildJob& job, const BvhForkJoin* fork = nullptr);

    // Reports every unordered pair of distinct leaves under wide node `wide` whose boxes overlap
    // (closed test) and at least one of which is changed, exactly once. Meaningful after a refit.
    void self_intersect_node(BvhWorkspace& workspace, std::uint32_t wide, BvhPairCallback callback) const;
    // `self_intersect_node` on the root, when the tree holds at least two leaves.
    void self_intersect(BvhWorkspace& workspace, BvhPairCallback callback) const;
    // Reports the leaves under wide node `wide` that overlap `leaf`, when `leaf` or they are changed.
    void traverse_single_subtree(BvhWorkspace& workspace, const BvhNode& leaf, std::uint32_t wide,
                                 BvhPairCallback callback) const;

    // The self-intersection cut into pieces that may run at the same time: `split_self_intersection`
    // walks the top of the traversal in its own order and lists, in that order, the pairs of two
    // leaves it meets and the tasks it leaves whole (self-intersections of at most `max_leaves`
    // leaves, pairs of subtrees of at most `max_pair_leaves` leaves together); running each
    // listed task with `run_split_task` (each with its own stacks) and taking the items in list
    // order reports the pairs of `self_intersect`, in its order.
    void split_self_intersection(BvhWorkspace& workspace, std::uint32_t max_leaves, std::uint32_t max_pair_leaves,
                                 std::vector<BvhSplitItem>& items) const;
    // The same split written into `items`, at most its size (past that, the tasks still pending are
    // listed whole, which reports the same pairs in the same order), each item published by storing
    // the count written so far into `published` (release) as soon as it is written, so that other
    // threads may run the first items while the rest is split. Returns the count of items.
    std::size_t split_self_intersection_into(BvhWorkspace& workspace, std::uint32_t max_leaves,
                                             std::uint32_t max_pair_leaves, std::span<BvhSplitItem> items,
                                             std::atomic<std::size_t>& published) const;
    void run_split_task(const BvhTraversalTask& task, std::vector<BvhTraversalTask>& stack,
                        std::vector<std::uint32_t>& subtree_stack, BvhPairCallback callback) const;

    // Steps of the pair traversal and of its split.
    // Pushes the overlapping slot pairs of wide nodes `a` and `b` that involve a changed slot.
    void push_two_branches(std::vector<BvhTraversalTask>& stack, std::uint32_t a, std::uint32_t b) const;
    // Pushes what the self-intersection of wide node `wide` leads to, in the traversal's order; the
    // left child's self-intersection, which comes first, only with `push_left` (the caller may go on
    // with it directly).
    void expand_self_intersection(std::vector<BvhTraversalTask>& stack, std::uint32_t wide, bool push_left) const;
    // Checked access to a wide node and to a slot; an index beyond the array stops the operation.
    const BvhNodeWide& wide_node(std::uint32_t wide) const {
        if (wide >= nodes.size()) panic("index out of bounds");
        return nodes[wide];
    }
    BvhNodeWide& wide_node(std::uint32_t wide) {
        if (wide >= nodes.size()) panic("index out of bounds");
        return nodes[wide];
    }
    const BvhNode& node(BvhNodeIndex slot) const { return wide_node(slot.wide()).slot(slot.side()); }
    BvhNode& node(BvhNodeIndex slot) { return wide_node(slot.wide()).slot(slot.side()); }

private:
    // Step shared by both updates: rewrites a present leaf's box and flags. Returns false when the
    // call has nothing more to do (the stored, loosened box still holds the new one).
    bool update_leaf(BvhNode& leaf, const Aabb& aabb, float margin);
    // Points the structure at `node`'s new slot: its leaf entry, or its wide node's `parents` entry.
    void set_back_reference(const BvhNode& node, BvhNodeIndex slot);
    // The ancestor walk of `enlarge_ancestors` from the slot above wide node `wide`, which grows each
    // slot by `stored` until one already holds it or the root's slot is done. Only slots of wide
    // nodes `begin` … `end` − 1 are touched: returns the wide node whose parent slot lies outside
    // them when the walk must go on there, `BVH_GROWTH_DONE` when it ended.
    std::uint32_t grow_ancestors(std::uint32_t wide, const Aabb& stored, std::uint64_t begin, std::uint64_t end);
    // The box store of the leaves in wide node `wide` (see `split_store_boxes`), whose ancestor walks
    // stay within wide nodes `begin` … `end` − 1; what they leave goes to `result`.
    void store_wide_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin,
                          std::uint32_t wide, std::uint64_t begin, std::uint64_t end, BvhStoreResult& result);
    // Where `refit_in_place` puts the wide nodes of rebuild `job`: appends (old index, new index,
    // new parent slot) to `moves` in depth-first pre-order; false when a subtree kept whole by the
    // rebuild would land elsewhere than where it is.
    bool place_rebuild(const BvhRebuildJob& job, std::vector<BvhRelayoutMove>& moves,
                       std::vector<BvhNodeIndex>& stack) const;
    // Marks the tree as laid out by a refit with `workspace`.
    void note_laid_out(const BvhWorkspace& workspace);
    // Checked access to the `parents` entry of a wide node.
    BvhNodeIndex& parent_of(std::uint32_t wide) {
        if (wide >= parents.size()) panic("index out of bounds");
        return parents[wide];
    }
    // The local rotations of the insertion descent at wide node `e`.
    void rotate_left(std::uint32_t e, bool exchange_with_left_grandchild);
    void rotate_right(std::uint32_t e, bool exchange_with_left_grandchild);
    // Places the items of one side of a split into slot `slot`: a single item directly, several
    // through a new wide node built recursively.
    void place_binned_part(BvhNodeIndex slot, std::span<BvhNode> items, std::span<std::uint8_t> scratch,
                           std::uint32_t& next, const BvhForkJoin* fork);
    // The binned build into wide node `target`, its new wide nodes numbered from `next` on; the
    // halves of its splits of at least `fork->min_items` items go through `fork` (when not null).
    // `scratch` holds one byte per item (or nothing when there are too few items to need it).
    void build_binned(std::uint32_t target, std::span<BvhNode> items, std::span<std::uint8_t> scratch,
                      std::uint32_t& next, const BvhForkJoin* fork);
    // Writes the leaves below wide node `wide` into `out`, depth first, left before right; stops
    // with "index out of bounds" unless they fill it exactly.
    void gather_leaves(std::uint32_t wide, std::span<BvhNode> out) const;
    // Appends the k − 2 wide nodes (zeroed) and parent entries that a rebuild over k ≥ 2 items
    // fills; returns the first one's index.
    std::uint32_t reserve_rebuild(std::size_t item_count);
    // One rebuild over `items` into the job's target and range.
    void run_rebuild(const BvhRebuildJob& job, std::span<BvhNode> items, const BvhForkJoin* fork = nullptr);
    // Runs the pair traversal's task stack until it is empty.
    void run_pair_tasks(BvhWorkspace& workspace, BvhPairCallback callback) const;
    void run_pair_tasks(std::vector<BvhTraversalTask>& stack, std::vector<std::uint32_t>& subtree_stack,
                        BvhPairCallback callback) const;
    void traverse_single_subtree(std::vector<std::uint32_t>& stack, const BvhNode& leaf, std::uint32_t wide,
                                 BvhPairCallback callback) const;
};

}  // namespace fendry3d
