// The incremental optimiser: each call rebuilds a few subtrees, walking the leaf order with a
// cursor so that every part of the tree is eventually rebuilt, and on even calls the top of the
// tree. The budget grows with √n per call, spreading the cost over many steps.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fendry3d/partitioning/bvh/bvh.hpp"

namespace fendry3d {

namespace {

// Heap order by cost, largest first. A NaN cost counts as the smallest so that the order stays a
// strict weak ordering, which the standard heap algorithms require.
bool heap_less(const BvhOptimizationHeapEntry& a, const BvhOptimizationHeapEntry& b) {
    const bool a_nan = std::isnan(a.cost);
    const bool b_nan = std::isnan(b.cost);
    if (a_nan || b_nan) return a_nan && !b_nan;
    return a.cost < b.cost;
}

// A slot the top rebuild keeps whole: a leaf, or a subtree root reserved with both change flags.
bool is_top_item(const BvhNode& slot) { return slot.is_leaf() || (slot.is_internal() && slot.is_change_pending()); }

}  // namespace

void Bvh::collect_leaves(std::uint32_t wide, std::vector<BvhNode>& out) const {
    // Depth first, left before right, with an explicit stack of slots (right pushed first).
    std::vector<BvhNodeIndex> stack{BvhNodeIndex::right(wide), BvhNodeIndex::left(wide)};
    while (!stack.empty()) {
        const BvhNode& slot = node(stack.back());
        stack.pop_back();
        if (slot.is_leaf()) {
            out.push_back(slot);
        } else if (slot.is_internal()) {
            stack.push_back(BvhNodeIndex::right(slot.children));
            stack.push_back(BvhNodeIndex::left(slot.children));
        }
    }
}

void Bvh::gather_leaves(std::uint32_t wide, std::span<BvhNode> out) const {
    // As `collect_leaves`, into a place of the size the counts give.
    std::vector<BvhNodeIndex> stack{BvhNodeIndex::right(wide), BvhNodeIndex::left(wide)};
    std::size_t count = 0;
    while (!stack.empty()) {
        const BvhNode& slot = node(stack.back());
        stack.pop_back();
        if (slot.is_leaf()) {
            if (count >= out.size()) panic("index out of bounds");
            out[count++] = slot;
        } else if (slot.is_internal()) {
            stack.push_back(BvhNodeIndex::right(slot.children));
            stack.push_back(BvhNodeIndex::left(slot.children));
        }
    }
    if (count != out.size()) panic("index out of bounds");
}

void Bvh::find_optimization_roots(BvhWorkspace& workspace, std::uint32_t wide, std::uint32_t& cursor,
                                  std::uint32_t limit, std::uint32_t leaf_offset, std::uint32_t max_subtree_size) {
    std::vector<std::uint32_t>& roots = workspace.optimization_roots;
    // Pending right halves of the wide nodes whose left child the walk went into: (wide, offset).
    std::vector<std::uint32_t>& stack = workspace.traversal_stack;
    stack.clear();

    std::uint32_t w = wide;
    std::uint64_t offset = leaf_offset;
    bool resume_right = false;
    while (true) {
        if (roots.size() >= limit) return;
        BvhNodeWide& wn = wide_node(w);
        const std::uint32_t cl = wn.left.leaf_count();

        if (!resume_right) {
            // The left child's leaves occupy positions offset … offset + cL; only subtrees that
            // reach past the cursor are still to be visited.
            if (offset + cl > cursor) {
                if (cl >= max_subtree_size && wn.left.is_internal()) {
                    stack.push_back(w);
                    stack.push_back(static_cast<std::uint32_t>(offset));
                    w = wn.left.children;
                    continue;
                }
                if (cl >= 3 && cl < max_subtree_size) {
                    wn.left.data.set_change_pending();
                    roots.push_back(wn.left.children);
                    cursor += cl;
                }
            }
            if (roots.size() >= limit) return;
        }
        resume_right = false;

        const std::uint32_t cr = wn.right.leaf_count();
        if (offset + cl + cr > cursor) {
            if (cr >= max_subtree_size && wn.right.is_internal()) {
                offset += cl;
                w = wn.right.children;
                continue;
            }
            if (cr >= 3 && cr < max_subtree_size) {
                wn.right.data.set_change_pending();
                roots.push_back(wn.right.children);
                cursor += cr;
            }
        }

        // This wide node is done: go back to the right child of the nearest node whose left
        // child the walk entered.
        if (stack.empty()) return;
        offset = stack.back();
        stack.pop_back();
        w = stack.back();
        stack.pop_back();
        resume_right = true;
    }
}

void Bvh::optimize_incremental(BvhWorkspace& workspace) {
    plan_optimization(workspace, workspace.optimization_jobs);
    for (const BvhRebuildJob& job : workspace.optimization_jobs) run_optimization_job(workspace, job);
}

void Bvh::run_optimization_job(BvhWorkspace& workspace, const BvhRebuildJob& job, const BvhForkJoin* fork) {
    const std::span<BvhNode> all(workspace.leaf_buffer);
    if (static_cast<std::size_t>(job.item_begin) + job.item_count > all.size()) panic("index out of bounds");
    const std::span<BvhNode> items = all.subspan(job.item_begin, job.item_count);
    if (job.gather) gather_leaves(job.target, items);
    run_rebuild(job, items, fork);
}

void Bvh::plan_optimization(BvhWorkspace& workspace, std::vector<BvhRebuildJob>& jobs) {
    jobs.clear();
    if (nodes.empty()) return;
    // Only one plan between two refits keeps the layout: a second one could rebuild what the first
    // one built.
    const bool kept = layout_kept && layout_rebuilds.empty();
    std::vector<BvhNode>& items = workspace.leaf_buffer;
    items.clear();
    const std::uint32_t frame = workspace.optimization_frame++;
    const std::uint32_t n = nodes[0].leaf_count();

    // Budgets, in f32: r items for the top rebuild, subtrees of fewer than q leaves rebuilt whole,
    // and m such subtrees per call (at least one on odd calls).
    const float nf = static_cast<float>(n);
    const float sqrt_n = std::sqrt(nf);
    const float rf = std::ceil(sqrt_n);
    const float qf = std::ceil(4.0f * sqrt_n);
    const float wanted = std::ceil(5.0f * nf / 100.0f) / qf - (rf * std::log2(rf)) / (qf * std::log2(qf));
    const std::uint32_t top_budget = saturating_f32_to_u32(rf);
    const std::uint32_t max_subtree_size = saturating_f32_to_u32(qf);
    std::uint32_t root_count = saturating_f32_to_u32(std::round(wanted));
    if (frame % 2 == 1) root_count = std::max(root_count, 1u);

    workspace.optimization_roots.clear();
    std::uint32_t cursor = workspace.root_cursor;
    find_optimization_roots(workspace, 0, cursor, root_count, 0, max_subtree_size);
    workspace.root_cursor = cursor < n ? cursor : 0;

    // The top rebuild needs two real slots in the root: with at most one leaf (while removals have
    // left unreachable wide nodes behind) the root's empty slot must not become an item.
    if (nodes.size() >= 2 && n >= 2 && frame % 2 == 0) {
        if (frame % 32 == 0) {
            // Breadth first: the r shallowest slots.
            std::deque<std::uint32_t>& queue = workspace.breadth_queue;
            queue.clear();
            queue.push_back(0);
            while (items.size() + queue.size() < top_budget) {
                if (queue.empty()) break;
                const std::uint32_t w = queue.front();
                queue.pop_front();
                for (std::uint32_t side = 0; side < 2; ++side) {
                    const BvhNode& slot = wide_node(w).slot(side);
                    if (is_top_item(slot)) {
                        items.push_back(slot);
                    } else if (slot.is_internal()) {
                        queue.push_back(slot.children);
                    }
                }
            }
            for (const std::uint32_t w : queue) {
                items.push_back(wide_node(w).left);
                items.push_back(wide_node(w).right);
            }
            queue.clear();
        } else {
            // Largest cost first: open the most expensive wide nodes until the budget is reached.
            std::vector<BvhOptimizationHeapEntry>& heap = workspace.cost_heap;
            heap.clear();
            heap.push_back({F32_MAX, 0});
            while (items.size() + heap.size() < top_budget) {
                if (heap.empty()) break;
                std::pop_heap(heap.begin(), heap.end(), heap_less);
                const std::uint32_t w = heap.back().node;
                heap.pop_back();
                for (std::uint32_t side = 0; side < 2; ++side) {
                    const BvhNode& slot = wide_node(w).slot(side);
                    if (is_top_item(slot)) {
                        items.push_back(slot);
                    } else if (slot.is_internal()) {
                        heap.push_back({wide_node(slot.children).cost(), slot.children});
                        std::push_heap(heap.begin(), heap.end(), heap_less);
                    }
                }
            }
            for (const BvhOptimizationHeapEntry& entry : heap) {
                items.push_back(wide_node(entry.node).left);
                items.push_back(wide_node(entry.node).right);
            }
            heap.clear();
        }
        if (!items.empty()) jobs.push_back({0, 0, 0, static_cast<std::uint32_t>(items.size())});
    }

    // Each subtree's leaves after the top items, gathered there by its own rebuild: the top rebuild
    // leaves the subtrees below its items as they are, so they hold the leaves they held here.
    for (const std::uint32_t root : workspace.optimization_roots) {
        const std::size_t begin = items.size();
        const std::uint32_t count = wide_node(root).leaf_count();
        items.resize(begin + count);
        jobs.push_back({root, 0, static_cast<std::uint32_t>(begin), count, true});
    }
    workspace.optimization_roots.clear();

    // New wide nodes in the order the rebuilds would append them one after the other.
    for (BvhRebuildJob& job : jobs) {
        if (job.item_count < 2) panic("assertion failed: leaves.len() > 1");
        job.first_new_wide = reserve_rebuild(job.item_count);
    }
    if (kept) {
        layout_kept = true;
        layout_rebuilds.assign(jobs.begin(), jobs.end());
    }
}

}  // namespace fendry3d
