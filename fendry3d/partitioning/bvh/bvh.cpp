#include "fendry3d/partitioning/bvh/bvh.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "fendry3d/partitioning/bvh/bvh_lanes.hpp"

namespace fendry3d {

namespace {

// A copy of `node` with its change flags aged as a refit does.
BvhNode aged(const BvhNode& node) {
    BvhNode out = node;
    out.data = node.data.aged();
    return out;
}

// The refit's state of a leaf after its flags were aged.
BvhLeafState state_of(const BvhNode& aged_leaf) {
    return aged_leaf.is_changed() ? BvhLeafState::Changed : BvhLeafState::Unchanged;
}

// Stores `value` in `place` unless `place` already holds exactly its bytes. The refit rewrites every
// leaf's slot and every wide node's parent, and while the tree keeps its shape most of them are what
// they were: a place left alone stays clean, in the caches of the threads that read it since.
template <class T>
void store_if_changed(T& place, const T& value) {
    if (std::memcmp(&place, &value, sizeof(T)) != 0) place = value;
}

}  // namespace

const BvhNode* Bvh::leaf_node(std::uint32_t leaf_id) const {
    const BvhNodeIndex* slot = leaf_node_indices.get(leaf_id);
    return slot != nullptr ? &node(*slot) : nullptr;
}

void Bvh::set_back_reference(const BvhNode& moved, BvhNodeIndex slot) {
    if (moved.is_leaf()) {
        BvhNodeIndex* entry = leaf_node_indices.get_mut(moved.children);
        if (entry == nullptr) panic("key not present");
        *entry = slot;
    } else if (moved.is_internal()) {
        parent_of(moved.children) = slot;
    }
}

bool Bvh::update_leaf(BvhNode& leaf, const Aabb& aabb, float margin) {
    if (margin > 0.0f) {
        // A slow leaf stays inside its loosened box for many steps and costs nothing then.
        if (leaf.contains(aabb)) return false;
        const Vec3 m = Vec3::repeat(margin);
        leaf.mins = aabb.mins - m;
        leaf.maxs = aabb.maxs + m;
        leaf.data.set_change_pending();
    } else {
        // Without a margin the box is stored exactly (it may shrink) and the flags stay.
        leaf.set_aabb(aabb);
    }
    return true;
}

void Bvh::insert_with_change_detection(const Aabb& aabb, std::uint32_t leaf_id, float margin) {
    if (leaf_node_indices.get(leaf_id) == nullptr) {
        insert_new_unchecked(aabb, leaf_id);
        return;
    }
    if (update_present_leaf(aabb, leaf_id, margin)) enlarge_ancestors(leaf_id);
}

bool Bvh::update_present_leaf(const Aabb& aabb, std::uint32_t leaf_id, float margin) {
    const BvhNodeIndex* entry = leaf_node_indices.get(leaf_id);
    if (entry == nullptr) panic("key not present");
    return update_leaf(node(*entry), aabb, margin) && !entry->is_in_root();
}

void Bvh::enlarge_ancestors(std::uint32_t leaf_id) {
    const BvhNodeIndex* entry = leaf_node_indices.get(leaf_id);
    if (entry == nullptr) panic("key not present");
    const BvhNodeIndex slot = *entry;
    // Ancestors grow by the box the leaf now stores (the loosened one when margin > 0), so they
    // keep enclosing it and box queries made before the next refit still find the leaf.
    const Aabb stored = node(slot).aabb();
    if (slot.is_in_root()) return;
    grow_ancestors(slot.wide(), stored);
}

void Bvh::grow_ancestors(std::uint32_t wide, const Aabb& stored) {
    while (true) {
        const BvhNodeIndex ancestor_slot = parent_of(wide);
        BvhNode& ancestor = node(ancestor_slot);
        if (ancestor.contains(stored)) return;
        ancestor.merge_aabb(stored);
        if (ancestor_slot.is_in_root()) return;
        wide = ancestor_slot.wide();
    }
}

namespace {

using bvh_lanes::lower_half;
using bvh_lanes::upper_half;

// The three box lanes of a corner; the fourth holds the node's word.
constexpr LaneBits BOX_LANES = {-1, -1, -1, 0};

bool any_box_lane(LaneBits mask) {
    mask &= BOX_LANES;
    return (mask[0] | mask[1] | mask[2]) != 0;
}

// Whether a leaf's box has a bound that is zero or NaN: such a box is walked alone (see
// `Bvh::split_enlarge_ancestors`).
bool walked_alone(Lanes lo, Lanes hi) {
    return any_box_lane((lo == 0.0f) | (lo != lo) | (hi == 0.0f) | (hi != hi));
}

// A node's corner grown by a bound as `bvh_min` / `bvh_max` grow it (the bound where it lies
// beyond, or where the corner is NaN); the word lane is kept. Says whether anything changed.
template <bool lower>
bool grow_corner(Lanes& corner, Lanes bound) {
    const LaneBits beyond = lower ? (bound < corner) : (bound > corner);
    const LaneBits take = (beyond | (corner != corner)) & BOX_LANES;
    corner = select_lanes(take, bound, corner);
    return any_box_lane(take);
}

}  // namespace

void Bvh::split_enlarge_ancestors(BvhWorkspace& workspace, std::span<const std::uint32_t> leaf_ids,
                                  std::uint32_t max_wide) {
    std::vector<BvhGrowthPiece>& pieces = workspace.growth_pieces;
    std::vector<std::uint32_t>& top = workspace.growth_top;
    pieces.clear();
    top.clear();
    // A sweep that stopped before its finish left its marks behind.
    if (workspace.growth_swept) workspace.growth_listed_ids.assign(workspace.growth_listed_ids.size(), 0);
    workspace.growth_swept = false;
    workspace.growth_listed = 0;
    if (!compact || nodes.empty()) return;

    // The subtrees below the top, in pre-order: in a compact tree the subtree under a slot of c
    // leaves holds the c − 1 wide nodes from the one the slot names on, so the leaf counts give
    // every piece's range.
    std::vector<BvhRefitSubtree>& stack = workspace.growth_stack;
    stack.clear();
    stack.push_back({0, 0, static_cast<std::uint32_t>(nodes.size()), BvhNodeIndex{0}});
    while (!stack.empty()) {
        const BvhRefitSubtree at = stack.back();
        stack.pop_back();
        top.push_back(at.old_wide);
        const BvhNodeWide& wn = wide_node(at.old_wide);
        std::uint64_t next = static_cast<std::uint64_t>(at.old_wide) + 1;
        BvhRefitSubtree below[2];
        bool internal[2] = {false, false};
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& child = wn.slot(side);
            if (!child.is_internal()) continue;
            // Not the next wide node in pre-order: the tree is not laid out as `compact` says.
            if (child.children != next) panic("index out of bounds");
            internal[side] = true;
            below[side] = {child.children, 0, child.leaf_count() - 1u, BvhNodeIndex::of(at.old_wide, side)};
            next += below[side].wide_count;
        }
        // The wide nodes of this subtree, or of the whole array for the root: anything else is a
        // tree that is not laid out as `compact` says.
        if (next - at.old_wide != at.wide_count) panic("index out of bounds");
        for (std::uint32_t side = 2; side-- > 0;) {
            if (!internal[side]) continue;
            if (below[side].wide_count > max_wide) {
                stack.push_back(below[side]);
            } else {
                pieces.push_back({below[side].old_wide, below[side].wide_count, 0, false});
            }
        }
    }

    // The listed leaves; an id beyond the map has no leaf.
    std::vector<std::uint8_t>& listed = workspace.growth_listed_ids;
    listed.resize(leaf_node_indices.entries().size(), 0);
    workspace.growth_swept = true;
    for (const std::uint32_t id : leaf_ids) {
        if (id >= listed.size()) panic("key not present");
        workspace.growth_listed += listed[id] == 0 ? 1u : 0u;
        listed[id] = 1;
    }
    workspace.growth_boxes.resize(nodes.size());
}

inline bool Bvh::gather_growth(BvhWorkspace& workspace, std::uint32_t wide, std::uint64_t begin, std::uint64_t end,
                               BvhGrowthPiece& piece) const {
    const std::vector<std::uint8_t>& listed = workspace.growth_listed_ids;
    const BvhGrowthBox* boxes = workspace.growth_boxes.data();
    const BvhNodeWide& wn = wide_node(wide);
    // Both slots are taken without a branch on their kind, whose outcome is as good as random: a
    // listed leaf brings its box, an internal slot what was gathered below it, anything else
    // nothing. No bound taken is zero or NaN, so equal bounds have equal bits and the order of
    // taking does not matter.
    Lanes lo = splat(std::numeric_limits<float>::infinity());
    Lanes hi = splat(-std::numeric_limits<float>::infinity());
    bool any = false;
    for (std::uint32_t side = 0; side < 2; ++side) {
        const BvhNode& child = wn.slot(side);
        const std::uint32_t id = child.children;
        const bool internal = child.is_internal();
        if (internal && (id <= wide || id < begin || id >= end)) panic("index out of bounds");
        const bool leaf = child.is_leaf() && id < listed.size() && listed[id] != 0;
        piece.leaves_met += leaf ? 1u : 0u;
        const void* from = internal ? static_cast<const void*>(&boxes[id]) : static_cast<const void*>(&child);
        Lanes l;
        Lanes h;
        std::memcpy(&l, from, sizeof(l));
        std::memcpy(&h, static_cast<const char*>(from) + sizeof(l), sizeof(h));
        const bool alone = leaf && walked_alone(l, h);
        piece.left_some |= alone;
        const bool take = (leaf && !alone) || (internal && boxes[id].mins[3] != 0.0f);
        const LaneBits mask = LaneBits{} - static_cast<std::int32_t>(take);
        lo = select_lanes(mask & (l < lo), l, lo);
        hi = select_lanes(mask & (h > hi), h, hi);
        any |= take;
    }
    BvhGrowthBox& out = workspace.growth_boxes[wide];
    lo[3] = any ? 1.0f : 0.0f;
    std::memcpy(out.mins, &lo, sizeof(lo));
    std::memcpy(out.maxs, &hi, sizeof(hi));
    return any;
}

inline void Bvh::grow_slot_above(BvhWorkspace& workspace, std::uint32_t wide) {
    const BvhGrowthBox& box = workspace.growth_boxes[wide];
    BvhNode& slot = node(parent_of(wide));
    Lanes lo = lower_half(slot);
    Lanes hi = upper_half(slot);
    Lanes bound_lo;
    Lanes bound_hi;
    std::memcpy(&bound_lo, box.mins, sizeof(bound_lo));
    std::memcpy(&bound_hi, box.maxs, sizeof(bound_hi));
    // Written only where it grows, so that a slot that already holds everything stays clean.
    const bool grew_lo = grow_corner<true>(lo, bound_lo);
    const bool grew_hi = grow_corner<false>(hi, bound_hi);
    if (grew_lo | grew_hi) {
        std::memcpy(static_cast<void*>(&slot), &lo, sizeof(lo));
        std::memcpy(reinterpret_cast<char*>(&slot) + offsetof(BvhNode, maxs), &hi, sizeof(hi));
    }
}

void Bvh::enlarge_piece(BvhWorkspace& workspace, std::size_t piece_index) {
    if (piece_index >= workspace.growth_pieces.size()) panic("index out of bounds");
    BvhGrowthPiece& piece = workspace.growth_pieces[piece_index];
    const std::uint64_t begin = piece.first_wide;
    const std::uint64_t end = begin + piece.wide_count;
    if (end > nodes.size() || end > workspace.growth_boxes.size()) panic("index out of bounds");
    piece.leaves_met = 0;
    piece.left_some = false;
    // Backwards in pre-order, every wide node after those below it; the slot above each one lies
    // in the piece, except for the piece's own top, which the finish grows.
    for (std::uint64_t c = end; c-- > begin;) {
        const auto wide = static_cast<std::uint32_t>(c);
        if (!gather_growth(workspace, wide, begin, end, piece) || c == begin) continue;
        const BvhNodeIndex above = parent_of(wide);
        if (above.wide() < begin || above.wide() >= c) panic("index out of bounds");
        grow_slot_above(workspace, wide);
    }
}

void Bvh::finish_enlarge_ancestors(BvhWorkspace& workspace, std::span<const std::uint32_t> leaf_ids) {
    if (!workspace.growth_swept) {
        for (const std::uint32_t id : leaf_ids) enlarge_ancestors(id);
        return;
    }
    workspace.growth_swept = false;
    // The top, backwards in pre-order, after every piece below it.
    BvhGrowthPiece top_piece{};
    const std::vector<std::uint32_t>& top = workspace.growth_top;
    for (std::size_t i = top.size(); i-- > 0;) {
        const std::uint32_t wide = top[i];
        if (gather_growth(workspace, wide, 0, nodes.size(), top_piece) && wide != 0) grow_slot_above(workspace, wide);
    }
    std::uint64_t met = top_piece.leaves_met;
    bool left_some = top_piece.left_some;
    for (const BvhGrowthPiece& piece : workspace.growth_pieces) {
        met += piece.leaves_met;
        left_some |= piece.left_some;
        if (workspace.growth_boxes[piece.first_wide].mins[3] != 0.0f) grow_slot_above(workspace, piece.first_wide);
    }
    // The leaves left out, walked in list order after the others. A slot ends at the furthest bound
    // of the leaves below it, of equal ones that of the first walked there: every zero and NaN bound
    // is in a leaf left out, so a leaf walked before its place only ever beats one of equal bits.
    std::vector<std::uint8_t>& listed = workspace.growth_listed_ids;
    if (left_some) {
        for (const std::uint32_t id : leaf_ids) {
            const BvhNodeIndex* entry = leaf_node_indices.get(id);
            if (entry == nullptr || entry->is_in_root()) continue;
            const BvhNode& leaf = node(*entry);
            if (walked_alone(lower_half(leaf), upper_half(leaf))) grow_ancestors(entry->wide(), leaf.aabb());
        }
    }
    for (const std::uint32_t id : leaf_ids) listed[id] = 0;
    // Every listed leaf is met once in a consistent tree; one met nowhere has no leaf.
    if (met != workspace.growth_listed) panic("key not present");
}

void Bvh::insert_or_update_partially(const Aabb& aabb, std::uint32_t leaf_id, float margin) {
    const BvhNodeIndex* entry = leaf_node_indices.get(leaf_id);
    if (entry == nullptr) {
        insert_new_unchecked(aabb, leaf_id);
        return;
    }
    update_leaf(node(*entry), aabb, margin);
}

void Bvh::rotate_left(std::uint32_t e, bool exchange_with_left_grandchild) {
    BvhNodeWide& top = wide_node(e);
    const BvhNode r = top.right;
    const std::uint32_t v = top.left.children;
    BvhNodeWide& below = wide_node(v);
    const BvhNode vl = below.left;
    const BvhNode vr = below.right;
    if (exchange_with_left_grandchild) {
        // R and VL swap places: e = (VL, V(R, VR)).
        below.left = r;
        top.left = vl;
        top.right = BvhNode::internal(r, vr, v);
        parent_of(v) = BvhNodeIndex::right(e);
        set_back_reference(vl, BvhNodeIndex::left(e));
        set_back_reference(r, BvhNodeIndex::left(v));
    } else {
        // R and VR swap places: e = (VR, V(VL, R)).
        below.right = r;
        top.left = vr;
        top.right = BvhNode::internal(vl, r, v);
        parent_of(v) = BvhNodeIndex::right(e);
        set_back_reference(vr, BvhNodeIndex::left(e));
        set_back_reference(r, BvhNodeIndex::right(v));
    }
}

void Bvh::rotate_right(std::uint32_t e, bool exchange_with_left_grandchild) {
    BvhNodeWide& top = wide_node(e);
    const BvhNode l = top.left;
    const std::uint32_t w = top.right.children;
    BvhNodeWide& below = wide_node(w);
    const BvhNode wl = below.left;
    const BvhNode wr = below.right;
    if (exchange_with_left_grandchild) {
        // L and WL swap places: e = (W(L, WR), WL).
        below.left = l;
        top.right = wl;
        top.left = BvhNode::internal(l, wr, w);
        parent_of(w) = BvhNodeIndex::left(e);
        set_back_reference(wl, BvhNodeIndex::right(e));
        set_back_reference(l, BvhNodeIndex::left(w));
    } else {
        // L and WR swap places: e = (W(WL, L), WR).
        below.right = l;
        top.right = wr;
        top.left = BvhNode::internal(wl, l, w);
        parent_of(w) = BvhNodeIndex::left(e);
        set_back_reference(wr, BvhNodeIndex::right(e));
        set_back_reference(l, BvhNodeIndex::right(w));
    }
}

void Bvh::insert_new_unchecked(const Aabb& aabb, std::uint32_t leaf_id) {
    compact = false;
    leaf_node_indices.insert(leaf_id, BvhNodeIndex{0});
    const BvhNode new_leaf = BvhNode::leaf(aabb, leaf_id);

    if (nodes.empty()) {
        nodes.push_back({new_leaf, BvhNode::zeros()});
        parents.clear();
        parents.push_back(BvhNodeIndex{0});
        return;
    }
    if (nodes[0].right.is_empty()) {
        nodes[0].right = new_leaf;
        *leaf_node_indices.get_mut(leaf_id) = BvhNodeIndex::right(0);
        return;
    }

    std::uint32_t e = 0;
    while (true) {
        {
            // Local rotation: exchange one child of e with a grandchild on the other side when
            // that lowers e's cost; the larger improvement wins, a tie rotates on the right.
            const BvhNode l = wide_node(e).left;
            const BvhNode r = wide_node(e).right;
            const float cl = static_cast<float>(l.leaf_count());
            const float cr = static_cast<float>(r.leaf_count());
            const float cost = cl * l.volume() + cr * r.volume();

            float gain_left = F32_MAX;
            bool left_with_first = false;
            if (l.is_internal()) {
                const BvhNodeWide& v = wide_node(l.children);
                const float cvl = static_cast<float>(v.left.leaf_count());
                const float cvr = static_cast<float>(v.right.leaf_count());
                const float a = cvl * v.left.volume() + (cr + cvr) * r.merged_aabb(v.right).volume();
                const float b = cvr * v.right.volume() + (cvl + cr) * v.left.merged_aabb(r).volume();
                left_with_first = a < b;
                gain_left = (a < b ? a : b) - cost;
            }
            float gain_right = F32_MAX;
            bool right_with_first = false;
            if (r.is_internal()) {
                const BvhNodeWide& w = wide_node(r.children);
                const float cwl = static_cast<float>(w.left.leaf_count());
                const float cwr = static_cast<float>(w.right.leaf_count());
                const float a = (cl + cwr) * l.merged_aabb(w.right).volume() + cwl * w.left.volume();
                const float b = (cl + cwl) * w.left.merged_aabb(l).volume() + cwr * w.right.volume();
                right_with_first = a < b;
                gain_right = (a < b ? a : b) - cost;
            }
            if (gain_left < 0.0f || gain_right < 0.0f) {
                if (gain_right > gain_left) {
                    rotate_left(e, left_with_first);
                } else {
                    rotate_right(e, right_with_first);
                }
            }
        }

        // Descend on the side whose growth costs less; on equal costs, towards the smaller count.
        const BvhNode l = wide_node(e).left;
        const BvhNode r = wide_node(e).right;
        const float cl = static_cast<float>(l.leaf_count());
        const float cr = static_cast<float>(r.leaf_count());
        const float cost_right = cl * l.volume() + (cr + 1.0f) * r.merged_aabb(aabb).volume();
        const float cost_left = (cl + 1.0f) * l.merged_aabb(aabb).volume() + cr * r.volume();
        const bool go_left = cost_right > cost_left || (cost_right == cost_left && cl < cr);
        const BvhNodeIndex slot = go_left ? BvhNodeIndex::left(e) : BvhNodeIndex::right(e);

        BvhNode& target = node(slot);
        if (target.is_internal()) {
            target.data.add_leaf();
            target.merge_aabb(aabb);
            e = target.children;
            continue;
        }
        if (target.is_empty()) {
            // Only an inconsistent tree has an empty slot below a full root; fill it.
            target = new_leaf;
            *leaf_node_indices.get_mut(leaf_id) = slot;
            return;
        }

        // A leaf slot: it becomes internal over a new wide node holding the old and the new leaf,
        // the old one staying on the side it came from.
        const BvhNode old_leaf = target;
        const std::uint32_t k = static_cast<std::uint32_t>(nodes.size());
        if (slot.is_left()) {
            nodes.push_back({old_leaf, new_leaf});
        } else {
            nodes.push_back({new_leaf, old_leaf});
        }
        parents.push_back(slot);
        set_back_reference(old_leaf, BvhNodeIndex::of(k, slot.side()));
        *leaf_node_indices.get_mut(leaf_id) = BvhNodeIndex::of(k, slot.side() ^ 1u);

        BvhNode& grown = node(slot);  // re-read: the push may have moved the array
        grown.children = k;
        grown.data.add_leaf();
        grown.merge_aabb(aabb);
        return;
    }
}

void Bvh::remove(std::uint32_t leaf_id) {
    const std::optional<BvhNodeIndex> removed = leaf_node_indices.remove(leaf_id);
    if (!removed) return;
    compact = false;
    if (leaf_node_indices.is_empty()) {
        nodes.clear();
        parents.clear();
        return;
    }

    const BvhNodeIndex slot = *removed;
    const BvhNode sibling = node(slot.sibling());
    if (slot.is_in_root()) {
        if (!sibling.is_internal()) {
            // The remaining leaf always sits on the left of a root with one leaf.
            if (slot.is_left()) {
                nodes[0].left = sibling;
                set_back_reference(sibling, BvhNodeIndex::left(0));
            }
            nodes[0].right = BvhNode::zeros();
        } else {
            // The sibling's wide node moves up into the root; its old copy becomes unreachable.
            nodes[0] = wide_node(sibling.children);
            set_back_reference(nodes[0].left, BvhNodeIndex::left(0));
            set_back_reference(nodes[0].right, BvhNodeIndex::right(0));
        }
        return;
    }

    // The sibling takes the place of the parent slot; the leaf's wide node becomes unreachable.
    const BvhNodeIndex parent = parent_of(slot.wide());
    set_back_reference(sibling, parent);
    node(parent) = sibling;

    // Every ancestor above lost one leaf and possibly some volume: recompute them from their
    // children up to the root wide node.
    BvhNodeIndex below = parent;
    while (!below.is_in_root()) {
        const std::uint32_t m = below.wide();
        const BvhNodeIndex above = parent_of(m);
        const BvhNodeWide& wn = wide_node(m);
        node(above) = BvhNode::internal(wn.left, wn.right, m);
        below = above;
    }
}

void Bvh::refit(BvhWorkspace& workspace) {
    // One piece of code for both forms: the whole tree as one subtree below the root, on this thread.
    split_refit(workspace, UINT32_MAX, workspace.refit_subtrees);
    for (const BvhRefitSubtree& subtree : workspace.refit_subtrees) refit_subtree(workspace, subtree, workspace.refit_stack);
    finish_refit(workspace);
}

void Bvh::split_refit(BvhWorkspace& workspace, std::uint32_t max_wide, std::vector<BvhRefitSubtree>& subtrees) {
    subtrees.clear();
    workspace.refit_top.clear();
    workspace.refit_wide_count = 0;
    std::vector<BvhLeafState>& states = workspace.leaf_states;
    states.assign(leaf_node_indices.entries().size(), BvhLeafState::Absent);
    if (nodes.empty()) {
        parents.clear();
        return;
    }
    std::vector<BvhNodeWide>& buffer = workspace.refit_buffer;
    const BvhNodeWide root = nodes[0];
    // The state of a root leaf, which keeps its slot (and so its entry) through the refit.
    const auto note_root_leaf = [&](const BvhNode& copy) {
        if (!copy.is_leaf()) return;
        if (leaf_node_indices.get(copy.children) == nullptr) panic("key not present");
        states[copy.children] = state_of(copy);
    };

    if (!root.left.is_internal() && !root.right.is_internal()) {
        // At most two leaves: the root alone, flags aged.
        buffer.clear();
        buffer.push_back({aged(root.left), aged(root.right)});
        note_root_leaf(buffer[0].left);
        note_root_leaf(buffer[0].right);
        nodes.swap(buffer);
        buffer.resize(1);
        parents.assign(1, BvhNodeIndex{0});
        compact = true;
        return;
    }

    // The reachable wide nodes go to the second buffer in depth-first pre-order (left subtree first),
    // so the array stays compact and cache-ordered. A subtree of c leaves holds c − 1 wide nodes, so
    // the leaf counts give every subtree's place in the new array before any of it is copied: the
    // left child of the copy at c comes at c + 1, the right one after the left's wide nodes. The
    // top of the tree is copied here; the subtrees of at most `max_wide` wide nodes are left to
    // `refit_subtree`, which may copy them at the same time. An explicit stack keeps a deep tree from
    // exhausting the thread's stack.
    const std::uint64_t total = static_cast<std::uint64_t>(root.leaf_count()) - 1u;
    // More wide nodes than the array holds means counts that do not match the tree: inconsistent.
    if (total > nodes.size()) panic("index out of bounds");
    const auto wide_count = static_cast<std::uint32_t>(total);
    buffer.resize(wide_count);
    if (parents.size() < wide_count) parents.resize(wide_count);
    workspace.refit_wide_count = wide_count;

    std::vector<BvhRefitSubtree>& stack = workspace.refit_top_stack;
    stack.clear();
    stack.push_back({0, 0, wide_count, BvhNodeIndex{0}});
    while (!stack.empty()) {
        const BvhRefitSubtree top = stack.back();
        stack.pop_back();
        const std::uint32_t c = top.new_wide;
        workspace.refit_top.push_back(c);
        store_if_changed(parents[c], top.parent);
        const BvhNodeWide& old = wide_node(top.old_wide);
        std::uint32_t next = c + 1;
        BvhRefitSubtree below[2];
        bool internal[2] = {false, false};
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& child = old.slot(side);
            if (child.is_internal()) {
                internal[side] = true;
                below[side] = {child.children, next, child.leaf_count() - 1u, BvhNodeIndex::of(c, side)};
                next += below[side].wide_count;
                continue;
            }
            buffer[c].slot(side) = aged(child);
            if (!child.is_leaf()) continue;
            if (c == 0) {
                // The root's leaves stay where they are.
                note_root_leaf(buffer[c].slot(side));
                continue;
            }
            BvhNodeIndex* entry = leaf_node_indices.get_mut(child.children);
            if (entry == nullptr) panic("key not present");
            store_if_changed(*entry, BvhNodeIndex::of(c, side));
            states[child.children] = state_of(buffer[c].slot(side));
        }
        if (next - c != top.wide_count) panic("index out of bounds");
        // Right pushed first, so the left subtree is copied first.
        for (std::uint32_t side = 2; side-- > 0;) {
            if (!internal[side]) continue;
            if (below[side].wide_count > max_wide) {
                stack.push_back(below[side]);
            } else {
                subtrees.push_back(below[side]);
            }
        }
    }
    // The subtrees in the order of their places in the new array.
    std::reverse(subtrees.begin(), subtrees.end());
}

void Bvh::refit_subtree(BvhWorkspace& workspace, const BvhRefitSubtree& subtree, std::vector<BvhRefitTask>& stack) {
    std::vector<BvhNodeWide>& buffer = workspace.refit_buffer;
    std::vector<BvhLeafState>& states = workspace.leaf_states;
    const std::uint64_t end = static_cast<std::uint64_t>(subtree.new_wide) + subtree.wide_count;
    if (end > buffer.size()) panic("index out of bounds");
    stack.clear();
    stack.push_back({subtree.old_wide, subtree.parent});
    std::uint64_t counter = subtree.new_wide;
    while (!stack.empty()) {
        const BvhRefitTask task = stack.back();
        stack.pop_back();
        // More wide nodes than the leaf count allows means a cycle or a wrong count: an
        // inconsistent tree. The check also keeps the copy inside this subtree's range.
        if (counter >= end) panic("index out of bounds");
        const std::uint32_t c = static_cast<std::uint32_t>(counter++);
        store_if_changed(parents[c], task.parent);
        const BvhNodeWide& old = wide_node(task.old_wide);
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& child = old.slot(side);
            if (child.is_internal()) continue;
            buffer[c].slot(side) = aged(child);
            if (child.is_leaf()) {
                BvhNodeIndex* entry = leaf_node_indices.get_mut(child.children);
                if (entry == nullptr) panic("key not present");
                store_if_changed(*entry, BvhNodeIndex::of(c, side));
                // Present in the map, so within the states the refit sized from it.
                states[child.children] = state_of(buffer[c].slot(side));
            }
        }
        if (old.right.is_internal()) stack.push_back({old.right.children, BvhNodeIndex::right(c)});
        if (old.left.is_internal()) stack.push_back({old.left.children, BvhNodeIndex::left(c)});
    }
    if (counter != end) panic("index out of bounds");

    // In pre-order every wide node comes after its parent, so walking the copies backwards
    // finishes both children of a slot before the slot itself is recomputed; the last one written
    // is the slot above the subtree.
    for (std::uint64_t c = end; c-- > subtree.new_wide;) {
        const BvhNodeIndex parent = parents[c];
        if (c != subtree.new_wide && (parent.wide() < subtree.new_wide || parent.wide() >= c)) panic("index out of bounds");
        const BvhNodeWide& wn = buffer[c];
        buffer[parent.wide()].slot(parent.side()) = BvhNode::internal(wn.left, wn.right, static_cast<std::uint32_t>(c));
    }
}

void Bvh::finish_refit(BvhWorkspace& workspace) {
    const std::uint32_t wide_count = workspace.refit_wide_count;
    if (wide_count == 0) return;
    workspace.refit_wide_count = 0;
    std::vector<BvhNodeWide>& buffer = workspace.refit_buffer;
    // The top's slots, below before above: its wide nodes backwards in pre-order.
    const std::vector<std::uint32_t>& top = workspace.refit_top;
    for (std::size_t i = top.size(); i-- > 1;) {
        const std::uint32_t c = top[i];
        const BvhNodeIndex parent = parents[c];
        const BvhNodeWide& wn = buffer[c];
        buffer[parent.wide()].slot(parent.side()) = BvhNode::internal(wn.left, wn.right, c);
    }
    nodes.swap(buffer);
    buffer.resize(wide_count);
    parents.resize(wide_count);
    parents[0] = BvhNodeIndex{0};
    compact = true;
}

}  // namespace fendry3d
