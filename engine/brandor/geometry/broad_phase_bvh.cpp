#include "engine/brandor/geometry/broad_phase_bvh.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"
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

// Splits of at least this many items share their two halves out over the pool in the optimiser's
// rebuilds: a smaller half takes about as long to build as to hand to another thread.
constexpr std::size_t PARALLEL_REBUILD_MIN_ITEMS = 128;

// The rebuilds' way to the pool: both halves of a split as two tasks, each under the floating-point
// mode of the thread that started the optimisation (`context` points at it), as the passes over the
// pool run, so that a half's arithmetic does not depend on the thread that builds it.
void run_both_on_pool(void* context, fendry3d::BvhTaskRef first, fendry3d::BvhTaskRef second) {
    const FpControlWord mode = *static_cast<const FpControlWord*>(context);
    tbb::parallel_invoke(
        [&] {
            const FpModeScope fp_mode(mode);
            first();
        },
        [&] {
            const FpModeScope fp_mode(mode);
            second();
        });
}

// How many items ahead the serial passes over the pair map ask for the memory they will touch.
constexpr std::size_t FETCH_AHEAD = 8;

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

bool BroadPhaseBvh::index_collider_slots(const ColliderSet& colliders) {
    const Arena<Collider>& arena = colliders.arena();
    const auto& items = arena.items();
    const SlotIndexSource source{items.data(), arena.generation(), arena.len(), arena.capacity(), arena.free_list_head()};
    if (slot_index_source == source) return false;
    slot_index_source = source;
    slot_generations.resize(items.size());
    parallel_pass(items.size(), [&](std::size_t i) {
        slot_generations[i] = items[i].is_occupied() ? (LIVE_SLOT | items[i].generation()) : 0;
    });
    return true;
}

void BroadPhaseBvh::look_up_found_pairs(std::span<const std::pair<uint32_t, uint32_t>> found,
                                        std::vector<ColliderPair>& new_pairs) {
    // In blocks whose table slots are fetched before the first look-up of the block, so that the
    // cache misses of a block overlap; each pair's hash is computed once, for both.
    constexpr std::size_t BLOCK = 64;
    std::array<ColliderPair, BLOCK> colliders;
    std::array<std::size_t, BLOCK> hashes;
    std::array<bool, BLOCK> named;
    for (std::size_t begin = 0; begin < found.size(); begin += BLOCK) {
        const std::size_t count = std::min(BLOCK, found.size() - begin);
        for (std::size_t k = 0; k < count; ++k) {
            const auto [leaf1, leaf2] = found[begin + k];
            if (leaf1 == leaf2) fendry3d::panic("assertion failed: leaf1 != leaf2");
            const std::optional<ColliderHandle> c1 = collider_in_slot(leaf1);
            const std::optional<ColliderHandle> c2 = collider_in_slot(leaf2);
            named[k] = c1 && c2;
            if (!named[k]) continue;
            colliders[k] = ColliderPair(*c1, *c2).ordered();
            hashes[k] = BroadPhasePairMap::hash(colliders[k]);
            pairs.prefetch_hashed(hashes[k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (!named[k]) continue;
            if (uint32_t* seen = pairs.find(colliders[k], hashes[k])) {
                // The verdicts of the same pass may read it meanwhile (see `find_new_pairs`).
                std::atomic_ref<uint32_t>(*seen).store(frame, std::memory_order_relaxed);
            } else {
                new_pairs.push_back(colliders[k]);
            }
        }
    }
}

BroadPhaseBvh::PairVerdict BroadPhaseBvh::pair_verdict(const BroadPhasePairMap::Entry& entry, bool set_changed) const {
    // The look-ups of the same pass may be stamping the frame (see `find_new_pairs`).
    if (std::atomic_ref<uint32_t>(const_cast<uint32_t&>(entry.frame)).load(std::memory_order_relaxed) == frame) {
        return PairVerdict::Keep;
    }
    // Every pair in the map named live colliders when the last detection ended (it was found
    // then, or the walk checked it), so while the set is unchanged since, they all still live.
    if (set_changed && (!collider_exists(entry.pair.collider1) || !collider_exists(entry.pair.collider2))) {
        return PairVerdict::Drop;
    }
    const LeafState state1 = leaf_state(entry.pair.collider1.id.index);
    const LeafState state2 = leaf_state(entry.pair.collider2.id.index);
    if (state1 == LeafState::Absent || state2 == LeafState::Absent) return PairVerdict::Drop;
    // A pair whose leaves did not move since the last refit cannot have come apart.
    if (state1 == LeafState::Unchanged && state2 == LeafState::Unchanged) return PairVerdict::Keep;
    const fendry3d::BvhNode* leaf1 = tree.leaf_node(entry.pair.collider1.id.index);
    const fendry3d::BvhNode* leaf2 = tree.leaf_node(entry.pair.collider2.id.index);
    return leaf1->intersects(*leaf2) ? PairVerdict::Keep : PairVerdict::Remove;
}

void BroadPhaseBvh::decide_verdicts(const BroadPhasePairMap::Entry* entries, std::size_t block, bool set_changed) {
    // One loop per block rather than one call per entry: most entries are settled by their frame
    // or their two leaf states in a few instructions.
    const std::size_t end = std::min(pair_verdicts.size(), (block + 1) * PARALLEL_PASS_GRAIN);
    for (std::size_t i = block * PARALLEL_PASS_GRAIN; i < end; ++i) pair_verdicts[i] = pair_verdict(entries[i], set_changed);
}

void BroadPhaseBvh::insert_new_pairs(std::span<const ColliderPair> added, std::vector<BroadPhasePairEvent>& events) {
    // The table slot where each insertion starts is fetched a few insertions ahead: the look-ups
    // may have read it on other threads, and the misses otherwise come one by one.
    for (std::size_t j = 0; j < added.size(); ++j) {
        if (j + FETCH_AHEAD < added.size()) pairs.prefetch(added[j + FETCH_AHEAD]);
        pairs.insert_new(added[j], frame);
        events.push_back(BroadPhasePairEvent::add_pair(added[j]));
    }
}

bool BroadPhaseBvh::find_new_pairs(bool set_changed, std::vector<BroadPhasePairEvent>& events) {
    const auto collect = [](std::vector<std::pair<uint32_t, uint32_t>>& out) {
        return [&out](uint32_t leaf1, uint32_t leaf2) { out.emplace_back(leaf1, leaf2); };
    };
    new_pairs.clear();
    const auto leaves = static_cast<std::size_t>(tree.leaf_count());
    // Without a changed leaf there is no pair to find.
    if (!tree.has_changed_leaf()) return false;
    if (!worth_parallel(leaves)) {
        found_pairs.clear();
        tree.self_intersect(workspace, collect(found_pairs));
        look_up_found_pairs(found_pairs, new_pairs);
        insert_new_pairs(new_pairs, events);
        return false;
    }
    // The top of the traversal is split on the first thread to start, into pieces that the others
    // take as soon as each is listed, each piece looking up its own pairs; the new pairs of the
    // pieces, taken in piece order, are in the order of the whole traversal. The pieces are small
    // enough to share the work out, and the pairs of two subtrees are cut more coarsely than the
    // self-intersections, whose top the split must otherwise walk alone. Below a hundred or so
    // leaves a piece costs more in the lines it takes from other threads than its share saves.
    const std::size_t pieces = 4 * StagedRun::pool_width();
    const auto max_leaves = static_cast<uint32_t>(std::max<std::size_t>(128, leaves / pieces));
    // Room for the pieces of the last split and more; a split that would need more lists the rest
    // of its walk in fewer, larger pieces.
    const std::size_t room = std::max<std::size_t>(1024, 2 * split_count);
    if (split_items.size() < room) split_items.resize(room);
    if (split_pieces.size() < room) split_pieces.resize(room);
    pair_verdicts.resize(pairs.size());
    // Unless the search has fewer pieces than there are threads, the verdicts of the pairs already
    // in the map share its pass: a verdict does not need the stamps of this frame, since for a pair
    // found now (its leaves overlap, one changed, both colliders live) it is Keep with or without
    // the stamp, which only spares it the box test. The items are numbered by one counter, the
    // look-ups first, so that most stamps are in place before the verdicts read them; the number
    // of look-ups, and so of items, is known when the split ends.
    const std::size_t blocks = (pairs.size() + PARALLEL_PASS_GRAIN - 1) / PARALLEL_PASS_GRAIN;
    // Runs of blocks, so that each thread takes a few dozen items in all from the counter.
    const std::size_t blocks_per_item = std::max<std::size_t>(1, blocks / (8 * StagedRun::pool_width()));
    const std::size_t verdict_items = (blocks + blocks_per_item - 1) / blocks_per_item;
    constexpr std::size_t UNKNOWN = SIZE_MAX;
    std::atomic<std::size_t> listed{0};
    std::atomic<std::size_t> total_items{UNKNOWN};
    std::atomic<bool> split_taken{false};
    std::atomic<std::size_t> next_item{0};
    std::size_t searches = 0;
    bool fuse = false;
    // Once the split has ended and every look-up is done, one thread adds the new pairs to the map
    // while the others decide verdicts, which read only the entries already there. The entries have
    // room for the new pairs of the last detection and more, so that adding them moves none; the
    // pairs that find no room are added after the pass.
    std::atomic<std::size_t> searched{0};
    std::atomic<bool> insertion_taken{false};
    std::size_t inserted = 0;
    pairs.reserve(pairs.size() + std::max<std::size_t>(256, 2 * added_count));
    const BroadPhasePairMap::Entry* entries = pairs.entries().data();
    const auto insert_if_last = [&](std::size_t done, std::size_t total) {
        if (total == UNKNOWN || done != searches || insertion_taken.exchange(true)) return;
        for (std::size_t i = 0; i < searches; ++i) {
            new_pairs.insert(new_pairs.end(), split_pieces[i].new_pairs.begin(), split_pieces[i].new_pairs.end());
        }
        inserted = std::min(new_pairs.size(), pairs.spare_capacity());
        insert_new_pairs(std::span<const ColliderPair>(new_pairs).first(inserted), events);
    };
    if (thread_stacks.size() < static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())) {
        thread_stacks.resize(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
    }
    const auto run_search = [&](std::size_t i) {
        const fendry3d::BvhSplitItem& item = split_items[i];
        SplitPiece& piece = split_pieces[i];
        piece.new_pairs.clear();
        // Each thread keeps its stacks and its list of leaf pairs from one detection to the next:
        // the list takes a store at every pair found, and in a list that another thread wrote last,
        // each line would first have to be taken back from that thread's cache.
        const int index = tbb::this_task_arena::current_thread_index();
        SplitStacks spare;
        SplitStacks& local = index >= 0 && static_cast<std::size_t>(index) < thread_stacks.size()
                                 ? thread_stacks[static_cast<std::size_t>(index)]
                                 : spare;
        local.found.clear();
        if (item.is_task) {
            tree.run_split_task(item.task, local.tasks, local.subtrees, collect(local.found));
        } else {
            local.found.emplace_back(item.leaf1, item.leaf2);
        }
        look_up_found_pairs(local.found, piece.new_pairs);
    };
    split_pass(StagedRun::pool_width(), true, 1, [&](std::size_t) {
       
        if (!split_taken.exchange(true, std::memory_order_relaxed)) {
            std::size_t count = 0;
            try {
                count = tree.split_self_intersection_into(workspace, max_leaves, 4 * max_leaves, split_items, listed);
            } catch (...) {
                // The others wait for the split: they end with no item left.
                total_items.store(0, std::memory_order_release);
                throw;
            }
            searches = count;
            fuse = count >= StagedRun::pool_width();
            const std::size_t total = count + (fuse ? verdict_items : 0);
            total_items.store(total);
            insert_if_last(searched.load(), total);
        }
        for (std::size_t i = next_item.fetch_add(1, std::memory_order_relaxed);;
             i = next_item.fetch_add(1, std::memory_order_relaxed)) {
            // Item i is a look-up as soon as the split has listed it; once the split has ended, the
            // items past its look-ups are the verdict runs.
            for (int polls = 0;; ++polls) {
                if (i < listed.load(std::memory_order_acquire)) break;
                if (total_items.load(std::memory_order_acquire) != UNKNOWN) break;
                if (polls >= 64) std::this_thread::yield();
            }
            const std::size_t total = total_items.load(std::memory_order_acquire);
            if (i < listed.load(std::memory_order_acquire) && (total == UNKNOWN || i < total)) {
                run_search(i);
                const std::size_t done = searched.fetch_add(1) + 1;
                insert_if_last(done, total_items.load());
                continue;
            }
            if (i >= total) return;
            // Written before the total was stored.
            const std::size_t first = (i - searches) * blocks_per_item;
            for (std::size_t b = first; b < std::min(blocks, first + blocks_per_item); ++b) {
                decide_verdicts(entries, b, set_changed);
            }
        }
    });
    split_count = searches;
    // The new pairs without room in the entries.
    insert_new_pairs(std::span<const ColliderPair>(new_pairs).subspan(inserted), events);
    added_count = new_pairs.size();
    return fuse;
}

void BroadPhaseBvh::optimize_tree() {
    if (!worth_parallel(static_cast<std::size_t>(tree.leaf_count()))) {
        tree.optimize_incremental(workspace);
        return;
    }
    // The rebuilds of this call (the top of the tree, a few subtrees) touch nothing in common and
    // each has its own range of new wide nodes: they run over the pool, and so do the two halves of
    // their large splits, giving the same tree.
    std::vector<fendry3d::BvhRebuildJob>& jobs = workspace.optimization_jobs;
    tree.plan_optimization(workspace, jobs);
    FpControlWord mode = fp_mode_bits(fp_control_word());
    const fendry3d::BvhForkJoin fork{&mode, run_both_on_pool, PARALLEL_REBUILD_MIN_ITEMS};
    parallel_tasks(jobs.size(), [&](std::size_t i) { tree.run_optimization_job(workspace, jobs[i], &fork); });
}

void BroadPhaseBvh::refit_tree() {
    const auto leaves = static_cast<std::size_t>(tree.leaf_count());
    if (!worth_parallel(leaves)) {
        // In place when the layout allows it (see `Bvh::refit_in_place`).
        tree.refit(workspace);
        return;
    }
    // When the layout of the last refit still holds, the boxes are recomputed where they are, each
    // subtree of the compact tree on one thread, then the top on this one. Only the slots that change
    // are written, so the lines the other threads read since stay in their caches; and a few large
    // subtrees do better than many small ones, since what costs here is lines taken from other
    // threads, not the arithmetic.
    if (tree.relayout_for_refit(workspace)) {
        const auto max_wide = static_cast<uint32_t>(std::max<std::size_t>(512, tree.nodes.size() / StagedRun::pool_width()));
        tree.split_into_subtrees(workspace, max_wide, refit_pieces, refit_top);
        parallel_tasks(refit_pieces.size(), [&](std::size_t i) {
            const fendry3d::BvhGrowthPiece& piece = refit_pieces[i];
            tree.refit_wide_range_in_place(workspace, piece.first_wide, std::uint64_t{piece.first_wide} + piece.wide_count);
        });
        for (std::size_t i = refit_top.size(); i-- > 0;) {
            tree.refit_wide_range_in_place(workspace, refit_top[i], std::uint64_t{refit_top[i]} + 1);
        }
        return;
    }
    // Otherwise the top of the tree on this thread, its subtrees over the pool, each copied into its
    // own range of the new array; then the top's boxes on this thread. The tree is the one the
    // whole refit builds. Subtrees of fewer than 128 wide nodes took longer in all: a small one's
    // lines cost more to take from the threads that hold them than its share of the copy saves.
    const std::size_t pieces = 16 * StagedRun::pool_width();
    const auto max_wide = static_cast<uint32_t>(std::max<std::size_t>(128, leaves / pieces));
    std::vector<fendry3d::BvhRefitSubtree>& subtrees = workspace.refit_subtrees;
    tree.split_refit(workspace, max_wide, subtrees);
    tbb::enumerable_thread_specific<std::vector<fendry3d::BvhRefitTask>> stacks;
    parallel_tasks(subtrees.size(), [&](std::size_t i) { tree.refit_subtree(workspace, subtrees[i], stacks.local()); });
    tree.finish_refit(workspace);
}

void BroadPhaseBvh::store_moved_boxes(std::span<const ColliderHandle> moved,
                                      std::span<const std::optional<fendry3d::Aabb>> boxes, float margin) {
    const std::size_t count = std::min(moved.size(), boxes.size());
    // Split over the pool, the leaves are taken in tree order, piece by piece, each listed leaf
    // found through its id. That needs a compact tree and at most one box per leaf, and pays only
    // for many boxes: the pieces walk the whole tree.
    const std::span<const std::optional<fendry3d::Aabb>> listed = boxes.first(count);
    const auto stored = static_cast<std::size_t>(std::count_if(
        listed.begin(), listed.end(), [](const std::optional<fendry3d::Aabb>& b) { return b.has_value(); }));
    bool split = tree.compact && worth_parallel(stored);
    if (split) {
        workspace.begin_box_store(tree.leaf_node_indices.entries().size());
        for (std::size_t i = 0; i < count && split; ++i) {
            split = workspace.list_stored_box(moved[i].id.index, static_cast<uint32_t>(i));
        }
    }
    if (split) {
        const std::size_t pieces = 4 * StagedRun::pool_width();
        const auto max_wide = static_cast<uint32_t>(std::max<std::size_t>(64, tree.nodes.size() / pieces));
        tree.split_store_boxes(workspace, max_wide);
        parallel_tasks(workspace.growth_pieces.size(),
                       [&](std::size_t piece) { tree.store_piece_boxes(workspace, boxes, margin, piece); });
        const std::size_t found = tree.finish_store_boxes(workspace, boxes, margin);
        // Some colliders have no leaf: a disabled one has no box either, any other is a tree that
        // lost a leaf.
        if (found != count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (boxes[i] && tree.leaf_node(moved[i].id.index) == nullptr) fendry3d::panic("key not present");
            }
        }
        return;
    }
    // In list order on this thread (a leaf listed twice takes its boxes one after the other), each
    // leaf's box, then its ancestors when it outgrew its loosened box.
    for (std::size_t i = 0; i < count; ++i) {
        // The leaves lie scattered over the tree: each one's slot is asked for a few leaves ahead.
        if (i + FETCH_AHEAD < count && boxes[i + FETCH_AHEAD]) {
            if (const fendry3d::BvhNode* ahead = tree.leaf_node(moved[i + FETCH_AHEAD].id.index)) {
                prefetch_bytes(ahead, sizeof(*ahead));
            }
        }
        if (boxes[i] && tree.update_present_leaf(*boxes[i], moved[i].id.index, margin)) {
            tree.enlarge_ancestors(moved[i].id.index);
        }
    }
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

    const bool set_changed = index_collider_slots(colliders);

    // What becomes of each pair not seen in this frame depends on that pair alone: decided over the
    // pool, then applied on this thread in walk order. The walk visits every entry once: an erased
    // entry's place is taken by the last one (and its verdict), which is examined next.
    bool decided = false;
    if (!tree.is_empty()) {
        // The pairs of this detection stamped with its frame, and the new ones added in the order
        // of the traversal; a split search also decides the verdicts of the pairs before them.
        decided = find_new_pairs(set_changed, events);
    }
    // When no collider left the set or the tree and no leaf moved since the last refit, every pair
    // in the map still names live colliders whose leaves are present and unchanged: each one is
    // kept, and there is nothing to decide or walk.
    if (removed.empty() && !set_changed && !tree.is_empty() && !tree.has_changed_leaf()) return;
    if (decided) {
        // The new pairs, stamped now, are kept.
        pair_verdicts.resize(pairs.size(), PairVerdict::Keep);
    } else {
        pair_verdicts.resize(pairs.size());
        const std::size_t blocks = (pairs.size() + PARALLEL_PASS_GRAIN - 1) / PARALLEL_PASS_GRAIN;
        const BroadPhasePairMap::Entry* entries = pairs.entries().data();
        split_pass(blocks, worth_parallel(pairs.size()), 1,
                   [&](std::size_t block) { decide_verdicts(entries, block, set_changed); });
    }
    // The entries it changes are listed first, so that each one's entry and table slot, and the
    // table slot of the last entry, which moves into its place, are fetched a few changes ahead.
    // The walk writes nothing to the verdicts (the other threads wrote them): the verdict of an entry
    // that moves into a changed place is read from the end and handled there at once.
    changed_positions.clear();
    for (std::size_t i = next_change(pair_verdicts, 0); i < pair_verdicts.size(); i = next_change(pair_verdicts, i + 1)) {
        changed_positions.push_back(static_cast<uint32_t>(i));
    }
    for (std::size_t k = 0; k < changed_positions.size() && changed_positions[k] < pairs.size(); ++k) {
        const std::size_t i = changed_positions[k];
        const std::size_t n = pairs.size();
        if (k + 2 * FETCH_AHEAD < changed_positions.size() && changed_positions[k + 2 * FETCH_AHEAD] < n) {
            pairs.prefetch_entry(changed_positions[k + 2 * FETCH_AHEAD]);
        }
        if (k + FETCH_AHEAD < changed_positions.size() && changed_positions[k + FETCH_AHEAD] < n) {
            pairs.prefetch(pairs.entries()[changed_positions[k + FETCH_AHEAD]].pair);
        }
        if (n > i + FETCH_AHEAD + 1) pairs.prefetch(pairs.entries()[n - 1 - FETCH_AHEAD].pair);
        PairVerdict verdict = pair_verdicts[i];
        while (true) {
            if (verdict == PairVerdict::Remove) events.push_back(BroadPhasePairEvent::delete_pair(pairs.entries()[i].pair));
            const PairVerdict moved = pair_verdicts[pairs.size() - 1];
            pairs.erase_at(i);
            if (i >= pairs.size() || moved == PairVerdict::Keep) break;
            verdict = moved;
        }
    }
}

}  // namespace brandor
