#include "fendry3d/partitioning/bvh/bvh.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The two halves of `BvhNode::internal(below.left, below.right, wide)`, on four lanes: each bound
// comes out bit for bit as there.
struct NodeHalves {
    LaneWords lower;
    LaneWords upper;
};
NodeHalves internal_halves(const BvhNodeWide& below, std::uint32_t wide) {
    using namespace bvh_lanes;
    // The words go in by mask rather than by lane: a lane written alone goes through memory, and
    // the node read back whole right after it would stall.
    constexpr LaneWords BOX = {~0u, ~0u, ~0u, 0u};
    const std::uint32_t data = BvhNodeData::combine(below.left.data, below.right.data).bits;
    const LaneWords words = {wide, wide, wide, wide};
    const LaneWords datas = {data, data, data, data};
    const auto lower = reinterpret_cast<LaneWords>(min4(lower_half(below.left), lower_half(below.right)));
    const auto upper = reinterpret_cast<LaneWords>(max4(upper_half(below.left), upper_half(below.right)));
    return {(lower & BOX) | (words & ~BOX), (upper & BOX) | (datas & ~BOX)};
}

// Rewrites `slot`, an internal slot whose children sit in `below`, as `BvhNode::internal` computes
// it, but only where its bits change. The new node is compared in registers: a node built in
// memory and read back word by word for the comparison stalls on every read.
void recompute_internal(BvhNode& slot, const BvhNodeWide& below) {
    const auto [lower, upper] = internal_halves(below, slot.children);
    LaneWords old_lower;
    LaneWords old_upper;
    std::memcpy(&old_lower, &slot, sizeof(old_lower));
    std::memcpy(&old_upper, reinterpret_cast<const char*>(&slot) + offsetof(BvhNode, maxs), sizeof(old_upper));
    const LaneBits same = (lower == old_lower) & (upper == old_upper);
    if ((same[0] & same[1] & same[2] & same[3]) != 0) return;
    std::memcpy(reinterpret_cast<char*>(&slot), &lower, sizeof(lower));
    std::memcpy(reinterpret_cast<char*>(&slot) + offsetof(BvhNode, maxs), &upper, sizeof(upper));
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
    // A slow leaf stays inside its loosened box for many steps and costs nothing then.
    if (keeps_box(leaf, aabb, margin)) return false;
    if (margin > 0.0f) {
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
    grow_ancestors(slot.wide(), stored, 0, UINT64_MAX);
}

std::uint32_t Bvh::grow_ancestors(std::uint32_t wide, const Aabb& stored, std::uint64_t begin, std::uint64_t end) {
    while (true) {
        const BvhNodeIndex ancestor_slot = parent_of(wide);
        if (ancestor_slot.wide() < begin || ancestor_slot.wide() >= end) return wide;
        BvhNode& ancestor = node(ancestor_slot);
        if (ancestor.contains(stored)) return BVH_GROWTH_DONE;
        ancestor.merge_aabb(stored);
        if (ancestor_slot.is_in_root()) return BVH_GROWTH_DONE;
        wide = ancestor_slot.wide();
    }
}

void Bvh::split_store_boxes(BvhWorkspace& workspace, std::uint32_t max_wide) {
    split_into_subtrees(workspace, max_wide, workspace.growth_pieces, workspace.store_top);
    workspace.store_results.resize(workspace.growth_pieces.size());
}

void Bvh::split_into_subtrees(BvhWorkspace& workspace, std::uint32_t max_wide, std::vector<BvhGrowthPiece>& pieces,
                              std::vector<std::uint32_t>& top) const {
    pieces.clear();
    top.clear();
    if (nodes.empty()) return;
    // The top in pre-order, and below it the subtrees of at most `max_wide` wide nodes: in a compact
    // tree the subtree under a slot of c leaves holds the c − 1 wide nodes from the one the slot
    // names on, so the leaf counts give every piece's range. A tree that is not compact is walked
    // whole as the top.
    std::vector<BvhRefitSubtree>& stack = workspace.growth_stack;
    stack.clear();
    stack.push_back({0, 0, static_cast<std::uint32_t>(nodes.size()), BvhNodeIndex{0}});
    while (!stack.empty()) {
        const BvhRefitSubtree at = stack.back();
        stack.pop_back();
        // More wide nodes than the array holds: a cycle or wrong counts, an inconsistent tree.
        if (top.size() >= nodes.size()) panic("index out of bounds");
        top.push_back(at.old_wide);
        const BvhNodeWide& wn = wide_node(at.old_wide);
        std::uint64_t next = static_cast<std::uint64_t>(at.old_wide) + 1;
        BvhRefitSubtree below[2];
        bool internal[2] = {false, false};
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& child = wn.slot(side);
            if (!child.is_internal()) continue;
            // Not the next wide node in pre-order: the tree is not laid out as `compact` says.
            if (compact && child.children != next) panic("index out of bounds");
            internal[side] = true;
            below[side] = {child.children, 0, child.leaf_count() - 1u, BvhNodeIndex::of(at.old_wide, side)};
            next += below[side].wide_count;
        }
        // The wide nodes of this subtree, or of the whole array for the root.
        if (compact && next - at.old_wide != at.wide_count) panic("index out of bounds");
        for (std::uint32_t side = 2; side-- > 0;) {
            if (!internal[side]) continue;
            if (compact && below[side].wide_count <= max_wide) {
                pieces.push_back({below[side].old_wide, below[side].wide_count});
            } else {
                stack.push_back(below[side]);
            }
        }
    }
}

void Bvh::store_wide_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin,
                           std::uint32_t wide, std::uint64_t begin, std::uint64_t end, BvhStoreResult& result) {
    BvhNodeWide& wn = wide_node(wide);
    for (std::uint32_t side = 0; side < 2; ++side) {
        BvhNode& leaf = wn.slot(side);
        if (!leaf.is_leaf()) continue;
        const std::uint32_t position = workspace.stored_box_position(leaf.children);
        if (position == BVH_NO_STORED_BOX) continue;
        if (position >= boxes.size()) panic("index out of bounds");
        ++result.stored;
        if (!boxes[position]) continue;
        // A leaf of the root has no ancestor to grow.
        if (!update_leaf(leaf, *boxes[position], margin) || wide == 0) continue;
        const Aabb stored = leaf.aabb();
        const bool order_matters = [&] {
            for (const float bound : {stored.mins.x, stored.mins.y, stored.mins.z, stored.maxs.x, stored.maxs.y, stored.maxs.z}) {
                if (bound == 0.0f || bound != bound) return true;
            }
            return false;
        }();
        if (order_matters) {
            result.deferred.push_back({position, BvhNodeIndex::of(wide, side)});
            continue;
        }
        const std::uint32_t exit = grow_ancestors(wide, stored, begin, end);
        if (exit == BVH_GROWTH_DONE) continue;
        // Only the piece's first wide node hangs from a slot outside it.
        if (exit != begin) panic("index out of bounds");
        // Every walk that leaves a piece goes on from the slot above it; with no zero or NaN bound
        // among them, one walk with their union grows every slot above as they all would.
        result.exit_box = result.exits ? Aabb(bvh_min(result.exit_box.mins, stored.mins), bvh_max(result.exit_box.maxs, stored.maxs))
                                       : stored;
        result.exits = true;
    }
}

void Bvh::store_piece_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin,
                            std::size_t piece) {
    if (piece >= workspace.growth_pieces.size() || piece >= workspace.store_results.size()) panic("index out of bounds");
    const BvhGrowthPiece& range = workspace.growth_pieces[piece];
    BvhStoreResult& result = workspace.store_results[piece];
    result.stored = 0;
    result.exits = false;
    result.deferred.clear();
    const std::uint64_t begin = range.first_wide;
    const std::uint64_t end = begin + range.wide_count;
    if (end > nodes.size()) panic("index out of bounds");
    for (std::uint64_t wide = begin; wide < end; ++wide) {
        store_wide_boxes(workspace, boxes, margin, static_cast<std::uint32_t>(wide), begin, end, result);
    }
}

std::size_t Bvh::finish_store_boxes(BvhWorkspace& workspace, std::span<const std::optional<Aabb>> boxes, float margin) {
    const std::vector<BvhGrowthPiece>& pieces = workspace.growth_pieces;
    if (workspace.store_results.size() != pieces.size()) panic("index out of bounds");
    // The top's leaves, whose walks may go anywhere above the pieces.
    BvhStoreResult top;
    std::swap(top.deferred, workspace.store_deferred);
    top.deferred.clear();
    for (const std::uint32_t wide : workspace.store_top) store_wide_boxes(workspace, boxes, margin, wide, 0, UINT64_MAX, top);
    std::uint64_t stored = top.stored;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const BvhStoreResult& result = workspace.store_results[p];
        stored += result.stored;
        if (result.exits) grow_ancestors(pieces[p].first_wide, result.exit_box, 0, UINT64_MAX);
        top.deferred.insert(top.deferred.end(), result.deferred.begin(), result.deferred.end());
    }
    // The leaves whose order matters, in list order.
    std::sort(top.deferred.begin(), top.deferred.end(),
              [](const BvhDeferredGrowth& a, const BvhDeferredGrowth& b) { return a.position < b.position; });
    for (const BvhDeferredGrowth& leaf : top.deferred) grow_ancestors(leaf.slot.wide(), node(leaf.slot).aabb(), 0, UINT64_MAX);
    std::swap(top.deferred, workspace.store_deferred);
    return stored;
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
    layout_kept = false;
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
    layout_kept = false;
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
    if (refit_in_place(workspace)) return;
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
        layout_kept = false;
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
        note_laid_out(workspace);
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
    // In pre-order a wide node's left child comes right after it: the walk goes on with it at once,
    // and only right children wait on the stack. (A task pushed and popped at once is read back
    // before its halves are stored, which stalls the load.)
    BvhRefitTask task{};
    bool have_task = false;
    while (have_task || !stack.empty()) {
        if (!have_task) {
            task = stack.back();
            stack.pop_back();
        }
        have_task = false;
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
        if (old.left.is_internal()) {
            task = {old.left.children, BvhNodeIndex::left(c)};
            have_task = true;
        }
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
    note_laid_out(workspace);
}

void Bvh::note_laid_out(const BvhWorkspace& workspace) {
    layout_kept = !nodes.empty();
    laid_out_count = static_cast<std::uint32_t>(nodes.size());
    laid_out_with = &workspace;
    layout_rebuilds.clear();
}

bool Bvh::place_rebuild(const BvhRebuildJob& job, std::vector<BvhRelayoutMove>& moves,
                        std::vector<BvhNodeIndex>& stack) const {
    const std::uint64_t count = laid_out_count;
    const std::uint64_t first_new = job.first_new_wide;
    const std::uint64_t new_end = first_new + (job.item_count >= 2 ? job.item_count - 2u : 0u);
    if (job.target >= count || first_new < count || new_end > nodes.size()) return false;
    const auto is_new = [&](std::uint64_t wide) { return wide >= first_new && wide < new_end; };
    // The target keeps its place (the slot above it is left alone); below it, the rebuilt wide
    // nodes take the places of the depth-first pre-order in turn, and every subtree the rebuild
    // kept whole must already start where its turn comes. The stack holds (move, side) pairs.
    const std::size_t first_move = moves.size();
    moves.push_back({job.target, job.target, BvhNodeIndex{UINT64_MAX}});
    std::uint64_t next = static_cast<std::uint64_t>(job.target) + 1;
    stack.clear();
    stack.push_back(BvhNodeIndex::right(static_cast<std::uint32_t>(first_move)));
    stack.push_back(BvhNodeIndex::left(static_cast<std::uint32_t>(first_move)));
    while (!stack.empty()) {
        const BvhNodeIndex at = stack.back();
        stack.pop_back();
        const BvhRelayoutMove above = moves[at.wide()];
        const BvhNode& slot = nodes[above.from].slot(at.side());
        if (!slot.is_internal()) continue;
        const BvhNodeIndex new_slot = BvhNodeIndex::of(above.to, at.side());
        if (is_new(slot.children)) {
            if (next >= count) return false;
            const auto index = static_cast<std::uint32_t>(moves.size());
            moves.push_back({slot.children, static_cast<std::uint32_t>(next++), new_slot});
            stack.push_back(BvhNodeIndex::right(index));
            stack.push_back(BvhNodeIndex::left(index));
        } else {
            if (slot.children != next) return false;
            next += slot.leaf_count() - 1u;
        }
    }
    // Every rebuilt wide node reached once, and the subtree filling its range exactly.
    return moves.size() - first_move == static_cast<std::size_t>(job.item_count) - 1u &&
           next == job.target + static_cast<std::uint64_t>(nodes[job.target].leaf_count()) - 1u;
}

bool Bvh::refit_in_place(BvhWorkspace& workspace) {
    if (!relayout_for_refit(workspace)) return false;
    refit_wide_range_in_place(workspace, 0, nodes.size());
    return true;
}

bool Bvh::relayout_for_refit(BvhWorkspace& workspace) {
    const std::uint32_t count = laid_out_count;
    if (!layout_kept || laid_out_with != &workspace || count == 0 || nodes.size() < count ||
        parents.size() < nodes.size() || workspace.leaf_states.size() != leaf_node_indices.entries().size()) {
        return false;
    }
    std::vector<BvhRelayoutMove>& moves = workspace.relayout_moves;
    moves.clear();
    for (const BvhRebuildJob& job : layout_rebuilds) {
        if (job.item_count < 2 || !place_rebuild(job, moves, workspace.relayout_stack)) return false;
    }
    // The moves in pre-order, each job's after the jobs before it: every slot that points at a moved
    // wide node was itself moved before it. A rebuilt node's children that were rebuilt too are
    // pointed at their places as they move; the subtrees kept whole and the leaves get their new
    // slots here.
    for (const BvhRelayoutMove& move : moves) {
        if (move.from != move.to) nodes[move.to] = nodes[move.from];
        if (move.parent.value != UINT64_MAX) {
            node(move.parent).children = move.to;
            parents[move.to] = move.parent;
        }
        const BvhNodeWide& wn = nodes[move.to];
        for (std::uint32_t side = 0; side < 2; ++side) {
            const BvhNode& child = wn.slot(side);
            if (child.is_leaf()) {
                BvhNodeIndex* entry = leaf_node_indices.get_mut(child.children);
                if (entry == nullptr) panic("key not present");
                *entry = BvhNodeIndex::of(move.to, side);
            } else if (child.is_internal()) {
                parent_of(child.children) = BvhNodeIndex::of(move.to, side);
            }
        }
    }
    nodes.resize(count);
    parents.resize(count);
    // The wide nodes are back in depth-first pre-order; only their boxes, counts and flags remain.
    compact = true;
    note_laid_out(workspace);
    return true;
}

void Bvh::refit_wide_range_in_place(BvhWorkspace& workspace, std::uint64_t begin, std::uint64_t end) {
    if (end > nodes.size()) panic("index out of bounds");
    const std::uint64_t count = nodes.size();
    // Children before parents: in pre-order every wide node comes after the slot pointing at it.
    std::vector<BvhLeafState>& states = workspace.leaf_states;
    for (std::uint64_t c = end; c-- > begin;) {
        BvhNodeWide& wn = nodes[c];
        for (std::uint32_t side = 0; side < 2; ++side) {
            BvhNode& slot = wn.slot(side);
            if (slot.is_internal()) {
                if (slot.children <= c || slot.children >= count) panic("index out of bounds");
                recompute_internal(slot, nodes[slot.children]);
                continue;
            }
            const BvhNodeData flags = slot.data.aged();
            if (flags != slot.data) slot.data = flags;
            if (!slot.is_leaf()) continue;
            if (slot.children >= states.size()) panic("key not present");
            states[slot.children] = state_of(slot);
        }
    }
}

}  // namespace fendry3d
