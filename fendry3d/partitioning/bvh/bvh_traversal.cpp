// The pair traversal of the tree: overlapping leaf pairs that involve a changed leaf.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fendry3d/partitioning/bvh/bvh.hpp"
#include "fendry3d/partitioning/bvh/bvh_lanes.hpp"

namespace fendry3d {

namespace {

using Task = BvhTraversalTask;

// The closed overlap test of two nodes' boxes with every comparison made, so that the tests of the
// traversal run without unpredictable branches (a NaN bound gives false, as in the branching
// form). Each half of a node (a corner and its word) loads as one four-lane vector and is compared
// at once; the fourth lane, the node's word, is left out of the result.
using bvh_lanes::boxes_overlap;

// Whether two slots' boxes must be compared at all (at least one changed) and overlap. The empty
// root slot never takes part: its all-zero box would otherwise meet boxes around the origin.
bool changed_and_overlapping(const BvhNode& a, const BvhNode& b) {
    if (a.is_empty() || b.is_empty()) return false;
    return (a.is_changed() || b.is_changed()) && boxes_overlap(a, b);
}

inline bool changed_bit(const BvhNode& n) {
    return (n.data.bits & BvhNodeData::CHANGE_FLAGS) == BvhNodeData::CHANGED;
}

// The slot pairs of wide nodes `a` and `b` that `changed_and_overlapping` accepts, as a mask: bit
// 2·sa + sb for the pair (a's slot sa, b's slot sb), so the bits in rising order are the pairs in
// the traversal's order (a.left, b.left), (a.left, b.right), (a.right, b.left), (a.right, b.right).
inline unsigned two_branch_hits(const BvhNodeWide& a, const BvhNodeWide& b) {
    const bool al = changed_bit(a.left), ar = changed_bit(a.right);
    const bool bl = changed_bit(b.left), br = changed_bit(b.right);
    // Tested in full, without branches (the operands are named first, as a bitwise test of two
    // calls reads like a slip).
    const bool a_left = !a.left.is_empty(), a_right = !a.right.is_empty();
    const bool b_left = !b.left.is_empty(), b_right = !b.right.is_empty();
    const bool a_full = a_left & a_right;
    const bool b_full = b_left & b_right;
    unsigned hits = 0;
    if (a_full & b_full) {
        hits = static_cast<unsigned>((al | bl) & boxes_overlap(a.left, b.left)) |
               static_cast<unsigned>((al | br) & boxes_overlap(a.left, b.right)) << 1 |
               static_cast<unsigned>((ar | bl) & boxes_overlap(a.right, b.left)) << 2 |
               static_cast<unsigned>((ar | br) & boxes_overlap(a.right, b.right)) << 3;
    } else {
        for (std::uint32_t i = 0; i < 4; ++i) {
            if (changed_and_overlapping(a.slot(i >> 1), b.slot(i & 1u))) hits |= 1u << i;
        }
    }
    return hits;
}

}  // namespace

void Bvh::self_intersect(BvhWorkspace& workspace, BvhPairCallback callback) const {
    if (nodes.empty() || nodes[0].right.is_empty()) return;
    self_intersect_node(workspace, 0, callback);
}

void Bvh::self_intersect_node(BvhWorkspace& workspace, std::uint32_t wide, BvhPairCallback callback) const {
    workspace.pair_stack.clear();
    workspace.pair_stack.push_back({Task::Kind::SelfIntersect, wide, {}, {}});
    run_pair_tasks(workspace, callback);
}

void Bvh::push_two_branches(std::vector<Task>& stack, std::uint32_t a, std::uint32_t b) const {
    const BvhNodeWide& wa = wide_node(a);
    const BvhNodeWide& wb = wide_node(b);
    // The four slot pairs in the order (a.left, b.left), (a.left, b.right), (a.right, b.left),
    // (a.right, b.right); pushed in reverse so that they are handled in that order.
    for (std::uint32_t i = 4; i-- > 0;) {
        const std::uint32_t sa = i >> 1;
        const std::uint32_t sb = i & 1u;
        if (changed_and_overlapping(wa.slot(sa), wb.slot(sb))) {
            stack.push_back({Task::Kind::Pair, 0, BvhNodeIndex::of(a, sa), BvhNodeIndex::of(b, sb)});
        }
    }
}

void Bvh::run_pair_tasks(BvhWorkspace& workspace, BvhPairCallback callback) const {
    run_pair_tasks(workspace.pair_stack, workspace.traversal_stack, callback);
}

void Bvh::run_pair_tasks(std::vector<Task>& stack, std::vector<std::uint32_t>& subtree_stack,
                         BvhPairCallback callback) const {
    // Tasks are handled in the order a depth-first recursion would reach them: whatever a task
    // leads to is finished before the tasks below it on the stack. The first thing a task leads to
    // is continued with at once instead of going through the stack.
    while (!stack.empty()) {
        const Task task = stack.back();
        stack.pop_back();

        if (task.kind == Task::Kind::SelfIntersect) {
            // Pairs inside the left child come first, so its self-intersection is continued with.
            std::uint32_t wide = task.wide;
            while (true) {
                const BvhNode& l = wide_node(wide).left;
                expand_self_intersection(stack, wide, false);
                if (!(l.is_internal() && l.is_changed())) break;
                wide = l.children;
            }
            continue;
        }

        BvhNodeIndex first = task.first;
        BvhNodeIndex second = task.second;
        while (true) {
            const BvhNode& a = node(first);
            const BvhNode& b = node(second);
            if (a.is_leaf() && b.is_leaf()) {
                callback(a.children, b.children);
                break;
            }
            if (a.is_leaf() && b.is_internal()) {
                traverse_single_subtree(subtree_stack, a, b.children, callback);
                break;
            }
            if (a.is_internal() && b.is_leaf()) {
                traverse_single_subtree(subtree_stack, b, a.children, callback);
                break;
            }
            if (!a.is_internal() || !b.is_internal()) break;

            // Two internal nodes: their overlapping slot pairs in order. Pairs that end at once (a
            // leaf involved) are handled on the spot until the first pair of two internal nodes,
            // which is continued with; the pairs after it wait on the stack, last pushed first.
            const std::uint32_t wa = a.children;
            const std::uint32_t wb = b.children;
            const BvhNodeWide& na = wide_node(wa);
            const BvhNodeWide& nb = wide_node(wb);
            unsigned hits = two_branch_hits(na, nb);
            bool descend = false;
            while (hits != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(hits));
                hits &= hits - 1u;
                const BvhNode& x = na.slot(k >> 1);
                const BvhNode& y = nb.slot(k & 1u);
                if (x.is_internal() && y.is_internal()) {
                    for (unsigned rest = hits; rest != 0;) {
                        const unsigned j = 31u - static_cast<unsigned>(__builtin_clz(rest));
                        rest &= ~(1u << j);
                        stack.push_back({Task::Kind::Pair, 0, BvhNodeIndex::of(wa, j >> 1), BvhNodeIndex::of(wb, j & 1u)});
                    }
                    first = BvhNodeIndex::of(wa, k >> 1);
                    second = BvhNodeIndex::of(wb, k & 1u);
                    descend = true;
                    break;
                }
                if (x.is_leaf() && y.is_leaf()) {
                    callback(x.children, y.children);
                } else if (x.is_leaf()) {
                    traverse_single_subtree(subtree_stack, x, y.children, callback);
                } else {
                    traverse_single_subtree(subtree_stack, y, x.children, callback);
                }
            }
            if (!descend) break;
        }
    }
}

void Bvh::expand_self_intersection(std::vector<Task>& stack, std::uint32_t wide, bool push_left) const {
    const BvhNodeWide& wn = wide_node(wide);
    const BvhNode& l = wn.left;
    const BvhNode& r = wn.right;
    if (!l.is_changed() && !r.is_changed()) return;
    const bool overlap = !l.is_empty() && !r.is_empty() && boxes_overlap(l, r);
    // Order of handling: pairs inside the left child, inside the right child, then across.
    if (overlap) stack.push_back({Task::Kind::Pair, 0, BvhNodeIndex::left(wide), BvhNodeIndex::right(wide)});
    if (r.is_internal() && r.is_changed()) stack.push_back({Task::Kind::SelfIntersect, r.children, {}, {}});
    if (push_left && l.is_internal() && l.is_changed()) stack.push_back({Task::Kind::SelfIntersect, l.children, {}, {}});
}

namespace {

// The walk of `Bvh::split_self_intersection`, handing each item to `emit` in order. Once `capacity`
// items would not leave room for one item per pending task and what the next step may push, every
// task still pending is listed whole: the items still report the traversal's pairs in its order.
template <class Emit>
void split_walk(const Bvh& tree, std::vector<Task>& stack, std::uint32_t max_leaves, std::uint32_t max_pair_leaves,
                std::size_t capacity, Emit&& emit) {
    stack.clear();
    stack.push_back({Task::Kind::SelfIntersect, 0, {}, {}});
    // At most four tasks pushed per step, and one item listed.
    constexpr std::size_t STEP_ROOM = 5;
    std::size_t listed = 0;
    const auto list = [&](const BvhSplitItem& item) {
        emit(item);
        ++listed;
    };
    // The traversal's own order, with every self-intersection of at most `max_leaves` leaves, every
    // pair of subtrees of at most `max_pair_leaves` leaves together (and every leaf against a
    // subtree) left whole in its place; pairs of two leaves met on the way are listed.
    while (!stack.empty()) {
        const Task task = stack.back();
        stack.pop_back();
        const bool whole = capacity - listed < stack.size() + STEP_ROOM;
        if (task.kind == Task::Kind::SelfIntersect) {
            if (whole || tree.wide_node(task.wide).leaf_count() <= max_leaves) {
                list({true, task, 0, 0});
            } else {
                tree.expand_self_intersection(stack, task.wide, true);
            }
            continue;
        }
        const BvhNode& a = tree.node(task.first);
        const BvhNode& b = tree.node(task.second);
        if (a.is_leaf() && b.is_leaf()) {
            list({false, task, a.children, b.children});
        } else if (!whole && a.is_internal() && b.is_internal() && a.leaf_count() + b.leaf_count() > max_pair_leaves) {
            tree.push_two_branches(stack, a.children, b.children);
        } else if (!a.is_empty() && !b.is_empty()) {
            list({true, task, 0, 0});
        }
    }
}

}  // namespace

void Bvh::split_self_intersection(BvhWorkspace& workspace, std::uint32_t max_leaves, std::uint32_t max_pair_leaves,
                                  std::vector<BvhSplitItem>& items) const {
    items.clear();
    if (nodes.empty() || nodes[0].right.is_empty()) return;
    split_walk(*this, workspace.pair_stack, max_leaves, max_pair_leaves, SIZE_MAX,
               [&](const BvhSplitItem& item) { items.push_back(item); });
}

std::size_t Bvh::split_self_intersection_into(BvhWorkspace& workspace, std::uint32_t max_leaves,
                                              std::uint32_t max_pair_leaves, std::span<BvhSplitItem> items,
                                              std::atomic<std::size_t>& published) const {
    std::size_t count = 0;
    if (!nodes.empty() && !nodes[0].right.is_empty() && !items.empty()) {
        split_walk(*this, workspace.pair_stack, max_leaves, max_pair_leaves, items.size(), [&](const BvhSplitItem& item) {
            // The walk leaves room for every item it lists; a full span means a walk gone wrong.
            if (count >= items.size()) panic("index out of bounds");
            items[count++] = item;
            published.store(count, std::memory_order_release);
        });
    }
    return count;
}

void Bvh::run_split_task(const Task& task, std::vector<Task>& stack, std::vector<std::uint32_t>& subtree_stack,
                         BvhPairCallback callback) const {
    stack.clear();
    stack.push_back(task);
    run_pair_tasks(stack, subtree_stack, callback);
}

void Bvh::traverse_single_subtree(BvhWorkspace& workspace, const BvhNode& leaf, std::uint32_t wide,
                                  BvhPairCallback callback) const {
    traverse_single_subtree(workspace.traversal_stack, leaf, wide, callback);
}

void Bvh::traverse_single_subtree(std::vector<std::uint32_t>& stack, const BvhNode& leaf, std::uint32_t wide,
                                  BvhPairCallback callback) const {
    stack.clear();
    const bool leaf_changed = leaf.is_changed();
    std::uint32_t current = wide;
    while (true) {
        const BvhNodeWide& wn = wide_node(current);
        const BvhNode& l = wn.left;
        const BvhNode& r = wn.right;
        // A changed leaf meets everything; an unchanged one only the changed parts of the subtree.
        // Both tests made in full, without branches: their outcomes are as good as random.
        const bool l_used = !l.is_empty(), r_used = !r.is_empty();
        const bool l_changed = leaf_changed | changed_bit(l), r_changed = leaf_changed | changed_bit(r);
        const bool l_meets = boxes_overlap(leaf, l), r_meets = boxes_overlap(leaf, r);
        const bool hit_left = l_used & l_changed & l_meets;
        const bool hit_right = r_used & r_changed & r_meets;
        if (hit_left && l.is_leaf()) callback(leaf.children, l.children);
        if (hit_right && r.is_leaf()) callback(leaf.children, r.children);

        const bool down_left = hit_left && l.is_internal();
        const bool down_right = hit_right && r.is_internal();
        if (down_left && down_right) {
            stack.push_back(r.children);
            current = l.children;
        } else if (down_left) {
            current = l.children;
        } else if (down_right) {
            current = r.children;
        } else {
            if (stack.empty()) break;
            current = stack.back();
            stack.pop_back();
        }
    }
}

}  // namespace fendry3d
