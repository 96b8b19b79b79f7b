#pragma once

// Shared helpers of the hierarchy tests: a structural checker, and a brute-force model of what
// the tree stores (leaf boxes and change states) to compare its queries against.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/partitioning/bvh/bvh.hpp"
#include "fendry3d/partitioning/bvh/leaves.hpp"

namespace fendry3d::bvh_testing {

// The top two bits of a node's data word. An update in progress sets both, and a refit leaves just
// CHANGED_FLAG on the leaves that were pending.
inline constexpr std::uint32_t BOTH_FLAGS = 0xc0000000u;
inline constexpr std::uint32_t CHANGED_FLAG = 0x40000000u;

inline Aabb box(Vec3 center, float half) { return Aabb::from_half_extents(center, Vec3::repeat(half)); }

// What the checker may assume about boxes at this point of a step.
struct Expect {
    // Every internal box encloses its children's (false right after partial updates).
    bool enclosing = true;
    // A refit just ran: exact unions, compact pre-order, flags or-ed, no update pending.
    bool refitted = false;
};

// One bound of a child lies within the parent's bound; a NaN child bound is ignored (it can never
// meet anything), a NaN parent bound over a numeric child bound is a fault.
inline bool bound_within(float parent_min, float child_min) {
    if (std::isnan(child_min)) return true;
    return parent_min <= child_min;
}

inline bool encloses(const BvhNode& parent, const BvhNode& child) {
    for (int i = 0; i < 3; ++i) {
        // Negating both upper bounds turns "parent max is at least child max" into the lower-bound
        // test, so one helper and one NaN rule serve both ends. A parent max of 5 over a child max
        // of 3 becomes -5 <= -3, which holds.
        if (!bound_within(parent.mins[i], child.mins[i])) return false;
        if (!bound_within(-parent.maxs[i], -child.maxs[i])) return false;
    }
    return true;
}

// The smallest number of the two, a NaN counting only when both are NaN.
inline float min_of_numbers(float a, float b) {
    // The NaN cases come first because std::min compares with <, which is false for a NaN, so its
    // result would depend on the argument order.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
inline float max_of_numbers(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
// Plain == is false for two NaNs, so an untouched NaN bound would otherwise look like a mismatch.
// Other values must match exactly, without a tolerance.
inline bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Checks the tree's structure: slots, back-references, counts, boxes, flags and numbering.
inline ::testing::AssertionResult check_structure(const Bvh& tree, Expect expect) {
    auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
    const std::uint64_t n = tree.leaf_count();
    // This and the empty-tree test come before anything indexes nodes[0] or parents[0], and they
    // let the walk use one index for both arrays.
    if (tree.parents.size() != tree.nodes.size()) return fail("parents and nodes differ in length");
    if (n == 0) {
        if (!tree.nodes.empty()) return fail("an empty tree keeps wide nodes");
        return ::testing::AssertionSuccess();
    }
    if (tree.nodes.empty()) return fail("leaves but no nodes");
    if (tree.parents[0].value != 0) return fail("the root's parent entry is not 0");
    const BvhNodeWide& root = tree.nodes[0];
    if (root.left.is_empty()) return fail("the root's left slot is empty");
    // The comparison fails in both directions: an empty right slot with two or more leaves, or a
    // filled one with a single leaf.
    if ((n == 1) != root.right.is_empty()) return fail("the root's right slot is empty exactly when one leaf remains");
    // The walk checks each internal slot's count against its child's two counts. This test anchors
    // that chain at the top, where no slot holds the root's total.
    if (root.leaf_count() != n) return fail("root counts do not add up to the leaf count");

    std::set<std::uint32_t> seen_ids;
    // Nodes are marked when they are queued, not when they are visited. A cycle or a shared child
    // is therefore reported at the second reference, and the walk ends even on a broken tree.
    std::vector<bool> seen_wide(tree.nodes.size(), false);
    std::vector<std::uint32_t> preorder;
    std::vector<std::uint32_t> stack{0};
    seen_wide[0] = true;
    while (!stack.empty()) {
        const std::uint32_t w = stack.back();
        stack.pop_back();
        preorder.push_back(w);
        const BvhNodeWide& wn = tree.nodes[w];
        std::vector<std::uint32_t> internal_children;
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& s = wn.slot(side);
            const BvhNodeIndex slot = BvhNodeIndex::of(w, side);
            std::ostringstream where;
            where << "slot " << slot.value << ": ";
            if (s.is_empty()) {
                // The root's right slot is the one place where an empty slot is legal, as line-up
                // with a single leaf; deeper nodes must have both sides filled.
                if (!(w == 0 && side == 1)) return fail(where.str() + "empty slot below the root");
                continue;
            }
            if (s.is_leaf()) {
                // For a leaf, the children field holds the leaf id rather than a wide node index,
                // so it is looked up in the id map and must lead back to this very slot.
                const BvhNodeIndex* entry = tree.leaf_node_indices.get(s.children);
                if (entry == nullptr) return fail(where.str() + "leaf without a map entry");
                if (!(*entry == slot)) return fail(where.str() + "leaf entry points elsewhere");
                if (!seen_ids.insert(s.children).second) return fail(where.str() + "leaf id appears twice");
                // The top bit marks a pending update, which a refit must have turned into the
                // changed state.
                if (expect.refitted && (s.data.bits & 0x80000000u) != 0) return fail(where.str() + "leaf still pending after a refit");
                continue;
            }
            // The range test must precede the lookups below, since seen_wide, parents and nodes
            // are all indexed with this value.
            if (s.children >= tree.nodes.size()) return fail(where.str() + "child index out of range");
            if (seen_wide[s.children]) return fail(where.str() + "wide node reached twice");
            seen_wide[s.children] = true;
            if (!(tree.parents[s.children] == slot)) return fail(where.str() + "parent entry does not point back");
            const BvhNodeWide& child = tree.nodes[s.children];
            if (s.leaf_count() != child.left.leaf_count() + child.right.leaf_count()) {
                return fail(where.str() + "count is not the sum of the children's");
            }
            if (child.left.is_empty() || child.right.is_empty()) return fail(where.str() + "internal node with an empty child");
            // Comparing direct children is enough, because each level is tested in turn and
            // numeric bounds carry down the tree. Loose boxes pass here; the exact union is
            // demanded only after a refit.
            if (expect.enclosing && !(encloses(s, child.left) && encloses(s, child.right))) {
                return fail(where.str() + "box does not enclose its children");
            }
            if (expect.refitted) {
                for (int i = 0; i < 3; ++i) {
                    // A refitted bound must equal the union bit for value, so a box that is merely
                    // large enough fails. With child mins of NaN and 2, the expected min is 2.
                    if (!same_float(s.mins[i], min_of_numbers(child.left.mins[i], child.right.mins[i])) ||
                        !same_float(s.maxs[i], max_of_numbers(child.left.maxs[i], child.right.maxs[i]))) {
                        return fail(where.str() + "box is not the exact union after a refit");
                    }
                }
                if ((s.data.bits & BOTH_FLAGS) != ((child.left.data.bits | child.right.data.bits) & BOTH_FLAGS)) {
                    return fail(where.str() + "flags are not the or of the children's");
                }
            }
            internal_children.push_back(s.children);
        }
        // Right pushed first, so the left subtree is visited first (pre-order).
        stack.insert(stack.end(), internal_children.rbegin(), internal_children.rend());
    }
    // The walk proved that each reached leaf has a matching map entry and a unique id. This count
    // and the scan below cover the other direction: no leaf is missing, and no present entry
    // refers to an unreachable one.
    if (seen_ids.size() != n) return fail("reachable leaves differ from the leaf count");
    const auto& entries = tree.leaf_node_indices.entries();
    for (std::uint32_t id = 0; id < entries.size(); ++id) {
        if (entries[id].present != 0 && seen_ids.count(id) == 0) return fail("a present leaf id is not reachable");
    }
    if (expect.refitted) {
        // Wide nodes outside the walk are tolerated until a refit, which must compact them away.
        // Equal lengths also make the numbering test below cover the whole array.
        if (preorder.size() != tree.nodes.size()) return fail("unreachable wide nodes remain after a refit");
        for (std::uint32_t i = 0; i < preorder.size(); ++i) {
            if (preorder[i] != i) return fail("wide nodes are not numbered in depth-first pre-order");
        }
    }
    return ::testing::AssertionSuccess();
}

// Brute-force model of the tree's contents: per leaf id, the box the tree should store and its
// change state, following the update rules of the tree's interface.
class BvhModel {
public:
    // Insertion gives Pending, the next refit turns it into Changed, and a further refit without a
    // new update gives None.
    enum class Flags { None, Changed, Pending };
    struct Leaf {
        Aabb stored;
        Flags flags = Flags::Pending;
    };

    // Inserting an existing id replaces its box and makes it pending again. The box is stored as
    // given, without a margin.
    void insert_new(std::uint32_t id, const Aabb& aabb) { leaves_[id] = {aabb, Flags::Pending}; }

    // The change-detection rule of both update calls.
    void update(std::uint32_t id, const Aabb& aabb, float margin) {
        auto it = leaves_.find(id);
        if (it == leaves_.end()) {
            insert_new(id, aabb);
            return;
        }
        Leaf& leaf = it->second;
        if (margin > 0.0f) {
            // The test uses the stored box, which may already be widened, so small moves inside it
            // change neither box nor flags. With margin 0.1 and a stored range of 0 to 1, a new
            // range of 0.2 to 1.05 sticks out, so 0.1 to 1.15 is stored and the leaf becomes
            // pending.
            if (leaf.stored.contains(aabb)) return;
            leaf.stored = {aabb.mins - Vec3::repeat(margin), aabb.maxs + Vec3::repeat(margin)};
            leaf.flags = Flags::Pending;
        } else {
            // Without a positive margin the box is replaced exactly and the flags stay as they
            // were, so such a move alone does not make the leaf count as changed.
            leaf.stored = aabb;
        }
    }

    void remove(std::uint32_t id) { leaves_.erase(id); }

    void refit() {
        // Each leaf moves one step per refit, so the model must be refitted exactly as often as
        // the tree or the flags drift apart.
        for (auto& [id, leaf] : leaves_) leaf.flags = leaf.flags == Flags::Pending ? Flags::Changed : Flags::None;
    }

    const std::map<std::uint32_t, Leaf>& leaves() const { return leaves_; }
    bool contains(std::uint32_t id) const { return leaves_.count(id) != 0; }

    // The map iterates in ascending id order, so the result is already sorted, which queries_match
    // relies on when it compares vectors.
    std::vector<std::uint32_t> query(const Aabb& q) const {
        std::vector<std::uint32_t> out;
        for (const auto& [id, leaf] : leaves_) {
            if (leaf.stored.intersects(q)) out.push_back(id);
        }
        return out;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed_pairs() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (auto a = leaves_.begin(); a != leaves_.end(); ++a) {
            // Starting after a visits each unordered pair once, with the smaller id first and in
            // sorted order, the same form tree_pairs produces.
            for (auto b = std::next(a); b != leaves_.end(); ++b) {
                // One changed leaf is enough. Pending does not count, so an updated leaf
                // contributes its pairs only after refit() has run.
                const bool changed = a->second.flags == Flags::Changed || b->second.flags == Flags::Changed;
                if (changed && a->second.stored.intersects(b->second.stored)) out.emplace_back(a->first, b->first);
            }
        }
        return out;
    }

private:
    std::map<std::uint32_t, Leaf> leaves_;
};

// The tree's stored leaf boxes and flags agree with the model.
inline ::testing::AssertionResult matches_model(const Bvh& tree, const BvhModel& model) {
    // Equal counts, together with finding each model id in the tree below, rule out extra leaves
    // that the model does not know.
    if (tree.leaf_count() != model.leaves().size()) {
        return ::testing::AssertionFailure() << "leaf count " << tree.leaf_count() << " vs " << model.leaves().size();
    }
    for (const auto& [id, leaf] : model.leaves()) {
        const BvhNode* node = tree.leaf_node(id);
        if (node == nullptr) return ::testing::AssertionFailure() << "leaf " << id << " missing";
        for (int i = 0; i < 3; ++i) {
            if (!same_float(node->mins[i], leaf.stored.mins[i]) || !same_float(node->maxs[i], leaf.stored.maxs[i])) {
                return ::testing::AssertionFailure() << "leaf " << id << " stores another box";
            }
        }
        // Masking drops the other bits of the data word, leaving just the change state to compare.
        // Pending expects both bits, Changed only the lower of the two.
        const std::uint32_t flags = node->data.bits & BOTH_FLAGS;
        const std::uint32_t expected = leaf.flags == BvhModel::Flags::Pending   ? BOTH_FLAGS
                                       : leaf.flags == BvhModel::Flags::Changed ? CHANGED_FLAG
                                                                                : 0u;
        if (flags != expected) return ::testing::AssertionFailure() << "leaf " << id << " has other change flags";
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<std::uint32_t> query_tree(const Bvh& tree, const Aabb& q) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t id : Leaves(tree, q)) out.push_back(id);
    return out;
}

// Box query answers equal the brute-force scan (as sets, each id once).
inline ::testing::AssertionResult queries_match(const Bvh& tree, const BvhModel& model, const std::vector<Aabb>& queries) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::vector<std::uint32_t> got = query_tree(tree, queries[i]);
        // Sorting removes any dependence on the traversal order and puts repeated ids next to each
        // other, where adjacent_find can see them.
        std::sort(got.begin(), got.end());
        if (std::adjacent_find(got.begin(), got.end()) != got.end()) {
            return ::testing::AssertionFailure() << "query " << i << " yields a leaf twice";
        }
        const std::vector<std::uint32_t> expected = model.query(queries[i]);
        if (got != expected) {
            return ::testing::AssertionFailure() << "query " << i << ": " << got.size() << " leaves, brute force "
                                                 << expected.size();
        }
    }
    return ::testing::AssertionSuccess();
}

// All pairs reported by the self-intersection, each normalised, checked distinct and unique.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> tree_pairs(const Bvh& tree, BvhWorkspace& workspace,
                                                                       bool& distinct_and_unique) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    distinct_and_unique = true;
    tree.self_intersect(workspace, [&](std::uint32_t a, std::uint32_t b) {
        // The callback only records the fault and keeps collecting. The caller reads the flag
        // after the traversal, together with the full list.
        if (a == b) distinct_and_unique = false;
        // Ordering the ids makes (5, 2) and (2, 5) the same entry, so a pair reported once in each
        // direction is caught as a duplicate after sorting.
        out.emplace_back(std::min(a, b), std::max(a, b));
    });
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) distinct_and_unique = false;
    return out;
}

// The expected list must be sorted, with the smaller id first in each pair, because it is compared
// element by element with the normalised output of tree_pairs.
inline ::testing::AssertionResult pairs_match(const Bvh& tree, BvhWorkspace& workspace,
                                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& expected) {
    bool ok = true;
    const auto got = tree_pairs(tree, workspace, ok);
    if (!ok) return ::testing::AssertionFailure() << "a pair was reported twice or with itself";
    if (got != expected) {
        return ::testing::AssertionFailure() << got.size() << " pairs reported, brute force " << expected.size();
    }
    return ::testing::AssertionSuccess();
}

// Reported pairs equal the model's overlapping pairs with a changed leaf.
inline ::testing::AssertionResult pairs_match(const Bvh& tree, BvhWorkspace& workspace, const BvhModel& model) {
    return pairs_match(tree, workspace, model.changed_pairs());
}

// The pair traversal written as the plain recursion it stands for, on the tree as it is: the pairs
// inside the left child, inside the right child, then across; two internal nodes test their four
// slot pairs in the order (left, left), (left, right), (right, left), (right, right). The tree's
// own traversal must report the same pairs in the same order (the order reaches the broad phase's
// pair list and so the simulation).
class RecursiveTraversal {
public:
    explicit RecursiveTraversal(const Bvh& tree) : tree_(tree) {}

    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs() {
        out_.clear();
        if (!tree_.nodes.empty() && !tree_.nodes[0].right.is_empty()) self(0);
        return out_;
    }

private:
    static bool changed(const BvhNode& n) { return n.is_changed(); }
    static bool usable(const BvhNode& n) { return !n.is_empty(); }

    void self(std::uint32_t w) {
        const BvhNodeWide& wn = tree_.nodes[w];
        if (!changed(wn.left) && !changed(wn.right)) return;
        const bool o = usable(wn.left) && usable(wn.right) && wn.left.intersects(wn.right);
        if (wn.left.is_internal() && changed(wn.left)) self(wn.left.children);
        if (wn.right.is_internal() && changed(wn.right)) self(wn.right.children);
        if (o) pair(wn.left, wn.right);
    }

    void pair(const BvhNode& a, const BvhNode& b) {
        if (a.is_leaf() && b.is_leaf()) {
            out_.emplace_back(a.children, b.children);
        } else if (a.is_leaf() && b.is_internal()) {
            single(a, b.children);
        } else if (a.is_internal() && b.is_leaf()) {
            single(b, a.children);
        } else if (a.is_internal() && b.is_internal()) {
            const BvhNodeWide& wa = tree_.nodes[a.children];
            const BvhNodeWide& wb = tree_.nodes[b.children];
            for (std::uint32_t i = 0; i < 4; ++i) {
                const BvhNode& x = wa.slot(i >> 1);
                const BvhNode& y = wb.slot(i & 1u);
                if (usable(x) && usable(y) && (changed(x) || changed(y)) && x.intersects(y)) pair(x, y);
            }
        }
    }

    // A leaf against a subtree: left before right, the left subtree finished before the right one.
    void single(const BvhNode& leaf, std::uint32_t w) {
        const BvhNodeWide& wn = tree_.nodes[w];
        bool hit[2];
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& n = wn.slot(side);
            hit[side] = usable(n) && (changed(leaf) || changed(n)) && leaf.intersects(n);
            if (hit[side] && n.is_leaf()) out_.emplace_back(leaf.children, n.children);
        }
        for (std::uint32_t side = 0; side < 2; ++side) {
            if (hit[side] && wn.slot(side).is_internal()) single(leaf, wn.slot(side).children);
        }
    }

    const Bvh& tree_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out_;
};

// The tree's traversal reports exactly the pairs of the plain recursion, in its order.
inline ::testing::AssertionResult pairs_in_recursive_order(const Bvh& tree, BvhWorkspace& workspace) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    tree.self_intersect(workspace, [&](std::uint32_t a, std::uint32_t b) { got.emplace_back(a, b); });
    const auto expected = RecursiveTraversal(tree).pairs();
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure() << got.size() << " pairs reported, the recursion gives " << expected.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected[i]) return ::testing::AssertionFailure() << "pair " << i << " out of order";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace fendry3d::bvh_testing
