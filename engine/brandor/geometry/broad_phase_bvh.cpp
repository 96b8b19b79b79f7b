#include "engine/brandor/geometry/broad_phase_bvh.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/parallel_pass.hpp"
#include "engine/brandor/dynamics/solver/staged_run.hpp"
#include "engine/brandor/geometry/collider_set.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

namespace {

// The first position from `i` on whose verdict is not `Keep`, or the end. Nearly every pair is
// kept, so eight verdicts are tested at a time.
std::size_t next_change(const std::vector<BroadPhaseBvh::PairVerdict>& verdicts, std::size_t i) {
    static_assert(sizeof(BroadPhaseBvh::PairVerdict) == 1 && static_cast<int>(BroadPhaseBvh::PairVerdict::Keep) == 0);
    const std::size_t n = verdicts.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, verdicts.data() + i, sizeof(word));
        if (word == 0) continue;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(word) : std::countl_zero(word);
        return i + static_cast<std::size_t>(bit / 8);
    }
    while (i < n && verdicts[i] == BroadPhaseBvh::PairVerdict::Keep) ++i;
    return i;
}

}  // namespace

void BroadPhasePairMap::erase_at(std::size_t position) {
    positions_.erase(entries_[position].pair);
    const std::size_t last = entries_.size() - 1;
    if (position != last) {
        entries_[position] = entries_[last];
        *positions_.find_mut(entries_[position].pair) = static_cast<uint32_t>(position);
    }
    entries_.pop_back();
}

void BroadPhaseBvh::index_collider_slots(const ColliderSet& colliders) {
    const Arena<Collider>& arena = colliders.arena();
    const auto& items = arena.items();
    const SlotIndexSource source{items.data(), arena.generation(), arena.len(), arena.capacity(), arena.free_list_head()};
    if (slot_index_source == source) return;
    slot_index_source = source;
    slot_generations.resize(items.size());
    parallel_pass(items.size(), [&](std::size_t i) {
        const auto* occupied = std::get_if<Arena<Collider>::Occupied>(&items[i]);
        slot_generations[i] = occupied == nullptr ? 0 : (LIVE_SLOT | occupied->generation);
    });
}

void BroadPhaseBvh::find_overlapping_pairs() {
    found_pairs.clear();
    const auto collect = [&](std::vector<std::pair<uint32_t, uint32_t>>& out) {
        return [&out](uint32_t leaf1, uint32_t leaf2) { out.emplace_back(leaf1, leaf2); };
    };
    const auto leaves = static_cast<std::size_t>(tree.leaf_count());
    if (!worth_parallel(leaves)) {
        tree.self_intersect(workspace, collect(found_pairs));
    } else {
        // The top of the traversal on this thread, its subtrees over the pool, the pairs in order.
        const std::size_t pieces = 16 * StagedRun::pool_width();
        const auto max_leaves = static_cast<uint32_t>(std::max<std::size_t>(64, leaves / pieces));
        tree.split_self_intersection(workspace, max_leaves, split_items);
        if (split_pairs.size() < split_items.size()) split_pairs.resize(split_items.size());
        tbb::enumerable_thread_specific<SplitStacks> stacks;
        parallel_tasks(split_items.size(), [&](std::size_t i) {
            split_pairs[i].clear();
            if (!split_items[i].is_task) return;
            SplitStacks& local = stacks.local();
            tree.run_split_task(split_items[i].task, local.tasks, local.subtrees, collect(split_pairs[i]));
        });
        for (std::size_t i = 0; i < split_items.size(); ++i) {
            const fendry3d::BvhSplitItem& item = split_items[i];
            if (item.is_task) {
                found_pairs.insert(found_pairs.end(), split_pairs[i].begin(), split_pairs[i].end());
            } else {
                found_pairs.emplace_back(item.leaf1, item.leaf2);
            }
        }
    }
    found_colliders.resize(found_pairs.size());
}

void BroadPhaseBvh::optimize_tree() {
    if (!worth_parallel(static_cast<std::size_t>(tree.leaf_count()))) {
        tree.optimize_incremental(workspace);
        return;
    }
    // The rebuilds of this call (the top of the tree, a few subtrees) touch nothing in common and
    // each has its own range of new wide nodes: they run over the pool, giving the same tree.
    std::vector<fendry3d::BvhRebuildJob>& jobs = workspace.optimization_jobs;
    tree.plan_optimization(workspace, jobs);
    parallel_tasks(jobs.size(), [&](std::size_t i) { tree.run_optimization_job(workspace, jobs[i]); });
}

void BroadPhaseBvh::refit_tree() {
    const auto leaves = static_cast<std::size_t>(tree.leaf_count());
    if (!worth_parallel(leaves)) {
        tree.refit(workspace);
        return;
    }
    // The top of the tree on this thread, its subtrees over the pool, each copied into its own
    // range of the new array; then the top's boxes on this thread. The tree is the one the whole
    // refit builds.
    const std::size_t pieces = 16 * StagedRun::pool_width();
    const auto max_wide = static_cast<uint32_t>(std::max<std::size_t>(64, leaves / pieces));
    std::vector<fendry3d::BvhRefitSubtree>& subtrees = workspace.refit_subtrees;
    tree.split_refit(workspace, max_wide, subtrees);
    tbb::enumerable_thread_specific<std::vector<fendry3d::BvhRefitTask>> stacks;
    parallel_tasks(subtrees.size(), [&](std::size_t i) { tree.refit_subtree(workspace, subtrees[i], stacks.local()); });
    tree.finish_refit(workspace);
}

void BroadPhaseBvh::update(const StepSettings& settings, float dt, const ColliderSet& colliders, const RigidBodySet& bodies,
                           std::span<const ColliderHandle> modified, std::span<const ColliderHandle> removed,
                           std::vector<BroadPhasePairEvent>& events) {
    frame += 1;

    for (const ColliderHandle handle : removed) tree.remove(handle.id.index);

    const float margin = loosening_margin(settings);
    // The boxes, which only read, split over the pool. Leaves already in the tree change only themselves, so while no collider needs a new leaf they
    // are updated over the pool; a new leaf reshapes the tree for the updates after it, so then the
    // list is taken in order on this thread.
    modified_boxes.assign(modified.size(), std::nullopt);
    std::atomic<bool> inserts{false};
    parallel_pass(modified.size(), [&](std::size_t i) {
        const Collider* collider = colliders.get(modified[i]);
        if (collider == nullptr || !collider->is_enabled()) return;
        if (!collider->changes.intersects(ColliderChanges::BROAD_PHASE_MASK)) return;
        modified_boxes[i] = collider->compute_broad_phase_aabb(settings, dt, bodies);
        if (tree.leaf_node(modified[i].id.index) == nullptr) inserts.store(true, std::memory_order_relaxed);
    });
    if (inserts.load()) {
        for (std::size_t i = 0; i < modified.size(); ++i) {
            if (modified_boxes[i]) tree.insert_or_update_partially(*modified_boxes[i], modified[i].id.index, margin);
        }
    } else {
        parallel_pass(modified.size(), [&](std::size_t i) {
            if (modified_boxes[i]) tree.insert_or_update_partially(*modified_boxes[i], modified[i].id.index, margin);
        });
    }

    if (no_optimization == 0) optimize_tree();
    refit_tree();

    index_collider_slots(colliders);

    if (!tree.is_empty()) {
        // The overlapping pairs in the traversal's order; their look-ups over the pool (each pair is
        // reported once, so each finds its own entry), in blocks whose table slots are fetched before
        // the first look-up; then the new ones on this thread in order.
        find_overlapping_pairs();
        const std::size_t n = found_pairs.size();
        found_kinds.resize(n);
        constexpr std::size_t BLOCK = PARALLEL_PASS_GRAIN;
        const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
        split_pass(blocks, worth_parallel(n), 1, [&](std::size_t block) {
            const std::size_t begin = block * BLOCK;
            const std::size_t end = std::min(n, begin + BLOCK);
            for (std::size_t i = begin; i < end; ++i) {
                const auto [leaf1, leaf2] = found_pairs[i];
                if (leaf1 == leaf2) fendry3d::panic("assertion failed: leaf1 != leaf2");
                const std::optional<ColliderHandle> c1 = collider_in_slot(leaf1);
                const std::optional<ColliderHandle> c2 = collider_in_slot(leaf2);
                found_kinds[i] = FoundPair::Ignored;
                if (!c1 || !c2) continue;
                found_colliders[i] = ColliderPair(*c1, *c2).ordered();
                found_kinds[i] = FoundPair::New;
                pairs.prefetch(found_colliders[i]);
            }
            for (std::size_t i = begin; i < end; ++i) {
                if (found_kinds[i] == FoundPair::Ignored) continue;
                if (uint32_t* seen = pairs.find(found_colliders[i])) {
                    *seen = frame;
                    found_kinds[i] = FoundPair::Known;
                }
            }
        });
        for (std::size_t i = 0; i < n; ++i) {
            if (found_kinds[i] != FoundPair::New) continue;
            pairs.insert_new(found_colliders[i], frame);
            events.push_back(BroadPhasePairEvent::add_pair(found_colliders[i]));
        }
    }

    // What becomes of each pair not seen in this frame depends on that pair alone: decided over the
    // pool, then applied on this thread in walk order. The walk visits every entry once: an erased
    // entry's place is taken by the last one (and its verdict), which is examined next.
    const std::vector<BroadPhasePairMap::Entry>& entries = pairs.entries();
    pair_verdicts.resize(entries.size());
    parallel_pass(entries.size(), [&](std::size_t i) {
        const BroadPhasePairMap::Entry& entry = entries[i];
        pair_verdicts[i] = PairVerdict::Keep;
        if (entry.frame == frame) return;
        if (!collider_exists(entry.pair.collider1) || !collider_exists(entry.pair.collider2)) {
            pair_verdicts[i] = PairVerdict::Drop;
            return;
        }
        const LeafState state1 = leaf_state(entry.pair.collider1.id.index);
        const LeafState state2 = leaf_state(entry.pair.collider2.id.index);
        if (state1 == LeafState::Absent || state2 == LeafState::Absent) {
            pair_verdicts[i] = PairVerdict::Drop;
            return;
        }
        // A pair whose leaves did not move since the last refit cannot have come apart.
        if (state1 == LeafState::Unchanged && state2 == LeafState::Unchanged) return;
        const fendry3d::BvhNode* leaf1 = tree.leaf_node(entry.pair.collider1.id.index);
        const fendry3d::BvhNode* leaf2 = tree.leaf_node(entry.pair.collider2.id.index);
        if (leaf1->intersects(*leaf2)) return;
        pair_verdicts[i] = PairVerdict::Remove;
    });
    for (std::size_t i = next_change(pair_verdicts, 0); i < pairs.size(); i = next_change(pair_verdicts, i)) {
        if (pair_verdicts[i] == PairVerdict::Remove) {
            events.push_back(BroadPhasePairEvent::delete_pair(pairs.entries()[i].pair));
        }
        pairs.erase_at(i);
        pair_verdicts[i] = pair_verdicts.back();
        pair_verdicts.pop_back();
    }
}

}  // namespace brandor
