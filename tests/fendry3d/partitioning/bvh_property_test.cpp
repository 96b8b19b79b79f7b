// Property tests of the bounding-volume hierarchy: on random boxes (fixed seeds), through a long
// mix of insertions, updates, removals, optimisation passes and refits, the tree's structure stays
// consistent and its box queries and pair traversal answer exactly like a brute-force scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fendry3d/partitioning/bvh/bvh.hpp"
#include "tests/fendry3d/partitioning/bvh_test_support.hpp"

namespace fendry3d {
namespace {

using bvh_testing::BvhModel;
using bvh_testing::check_structure;
using bvh_testing::Expect;
using bvh_testing::matches_model;
using bvh_testing::pairs_in_recursive_order;
using bvh_testing::pairs_match;
using bvh_testing::queries_match;

struct Scenario {
    const char* name;
    std::uint32_t seed;
    std::uint32_t leaves;  // live leaves kept around this many
    float world;           // boxes are centred in [0, world]³, metres
    int steps;
    // Fraction of boxes given a NaN or infinite bound.
    float non_finite;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class BvhProperty : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override { rng_.seed(GetParam().seed); }

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    bool chance(float p) { return uniform(0.0f, 1.0f) < p; }

    Aabb random_box() {
        const float w = GetParam().world;
        const Vec3 c(uniform(0, w), uniform(0, w), uniform(0, w));
        const Vec3 h(uniform(0.05f, 2.0f), uniform(0.05f, 2.0f), uniform(0.0f, 2.0f));
        Aabb b(c - h, c + h);
        if (chance(GetParam().non_finite)) {
            const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
            const float v = odd[below(3)];
            const int axis = static_cast<int>(below(3));
            if (chance(0.5f)) {
                b.mins[axis] = v;
            } else {
                b.maxs[axis] = v;
            }
        }
        return b;
    }

    // The box moved a little (usually inside a loosened box) or far.
    Aabb moved(const Aabb& b) {
        const float reach = chance(0.7f) ? 0.05f : 3.0f;
        const Vec3 d(uniform(-reach, reach), uniform(-reach, reach), uniform(-reach, reach));
        if (chance(0.1f)) return random_box();
        return {b.mins + d, b.maxs + d};
    }

    std::vector<Aabb> random_queries(int count) {
        std::vector<Aabb> out;
        for (int i = 0; i < count; ++i) {
            const float w = GetParam().world;
            const Vec3 c(uniform(0, w), uniform(0, w), uniform(0, w));
            const float h = chance(0.2f) ? uniform(5.0f, w) : uniform(0.0f, 3.0f);
            out.push_back(Aabb::from_half_extents(c, Vec3::repeat(h)));
        }
        // A query covering everything, and a point query.
        out.push_back(Aabb(Vec3::repeat(-10.0f), Vec3::repeat(GetParam().world + 10.0f)));
        out.push_back(Aabb(Vec3::repeat(GetParam().world * 0.5f), Vec3::repeat(GetParam().world * 0.5f)));
        return out;
    }

    // A live id, or an absent one.
    std::uint32_t some_live_id() {
        auto it = model_.leaves().begin();
        std::advance(it, below(static_cast<std::uint32_t>(model_.leaves().size())));
        return it->first;
    }
    std::uint32_t some_free_id() {
        // Ids spread up to three times the population, so the map grows and slots get reused;
        // the range always leaves free ids.
        const std::uint32_t range =
            std::max(GetParam().leaves * 3 + 8, static_cast<std::uint32_t>(model_.leaves().size()) * 2 + 8);
        while (true) {
            const std::uint32_t id = below(range);
            if (!model_.contains(id)) return id;
        }
    }

    void expect_consistent(const char* when, Expect expect, bool queries) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(check_structure(tree_, expect));
        ASSERT_TRUE(matches_model(tree_, model_));
        if (queries) {
            ASSERT_TRUE(queries_match(tree_, model_, random_queries(25)));
        }
    }

    // The same tree bit for bit (NaN bounds compare unequal as numbers): nodes, parents, leaf slots.
    static ::testing::AssertionResult same_tree(const Bvh& a, const Bvh& b) {
        if (a.nodes.size() != b.nodes.size() ||
            (!a.nodes.empty() && std::memcmp(a.nodes.data(), b.nodes.data(), sizeof(BvhNodeWide) * a.nodes.size()) != 0)) {
            return ::testing::AssertionFailure() << "the nodes differ";
        }
        if (a.parents != b.parents) return ::testing::AssertionFailure() << "the parents differ";
        const auto& ea = a.leaf_node_indices.entries();
        const auto& eb = b.leaf_node_indices.entries();
        if (ea.size() != eb.size()) return ::testing::AssertionFailure() << "the leaf maps differ in length";
        for (std::size_t id = 0; id < ea.size(); ++id) {
            if (ea[id].present != eb[id].present || (ea[id].present != 0 && ea[id].value != eb[id].value)) {
                return ::testing::AssertionFailure() << "leaf " << id << " differs";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The refit split into small subtrees, copied in reverse order, builds exactly the tree of the
    // whole refit.
    void expect_split_refit_matches(const Bvh& before, const BvhWorkspace& ws_before) {
        for (const std::uint32_t max_wide : {1u, 3u, 40u}) {
            Bvh split = before;
            BvhWorkspace ws = ws_before;
            std::vector<BvhRefitSubtree> subtrees;
            split.split_refit(ws, max_wide, subtrees);
            std::vector<BvhRefitTask> stack;
            for (std::size_t i = subtrees.size(); i-- > 0;) split.refit_subtree(ws, subtrees[i], stack);
            split.finish_refit(ws);
            EXPECT_TRUE(same_tree(split, tree_)) << "max_wide " << max_wide;
            EXPECT_EQ(ws.leaf_states, ws_.leaf_states) << "max_wide " << max_wide;
        }
    }

    // The in-place refit split into subtrees, their ranges recomputed in reverse order and then the
    // top, builds exactly the tree and leaf states of the whole refit whenever the layout allows it,
    // and leaves the tree alone when it does not. Says whether it was allowed.
    bool expect_split_in_place_refit_matches(const Bvh& before, const BvhWorkspace& ws_before) {
        bool allowed = false;
        for (const std::uint32_t max_wide : {1u, 3u, 40u}) {
            Bvh split = before;
            BvhWorkspace ws = ws_before;
            // The copy of the workspace holds what the tree was laid out with.
            if (split.laid_out_with == &ws_) split.laid_out_with = &ws;
            if (!split.relayout_for_refit(ws)) {
                EXPECT_TRUE(same_tree(split, before)) << "max_wide " << max_wide;
                EXPECT_EQ(split.layout_kept, before.layout_kept) << "max_wide " << max_wide;
                continue;
            }
            allowed = true;
            std::vector<BvhGrowthPiece> pieces;
            std::vector<std::uint32_t> top;
            split.split_into_subtrees(ws, max_wide, pieces, top);
            for (std::size_t i = pieces.size(); i-- > 0;) {
                split.refit_wide_range_in_place(ws, pieces[i].first_wide, std::uint64_t{pieces[i].first_wide} + pieces[i].wide_count);
            }
            for (std::size_t i = top.size(); i-- > 0;) split.refit_wide_range_in_place(ws, top[i], std::uint64_t{top[i]} + 1);
            EXPECT_TRUE(same_tree(split, tree_)) << "max_wide " << max_wide;
            EXPECT_EQ(ws.leaf_states, ws_.leaf_states) << "max_wide " << max_wide;
            EXPECT_TRUE(split.compact && split.layout_kept) << "max_wide " << max_wide;
        }
        return allowed;
    }

    // The optimiser's plan, its rebuilds run in reverse order, gives exactly the tree and the
    // workspace state of the whole optimisation; so it does when the rebuilds also hand the halves
    // of their splits (of every size a fork may take) to a fork that runs the second half first.
    void expect_planned_optimization_matches(const Bvh& before, const BvhWorkspace& ws_before) {
        const BvhForkJoin second_first{nullptr,
                                       [](void*, BvhTaskRef first, BvhTaskRef second) {
                                           second();
                                           first();
                                       },
                                       3};
        for (const BvhForkJoin* fork : {static_cast<const BvhForkJoin*>(nullptr), &second_first}) {
            Bvh planned = before;
            BvhWorkspace ws = ws_before;
            std::vector<BvhRebuildJob> jobs;
            planned.plan_optimization(ws, jobs);
            for (std::size_t i = jobs.size(); i-- > 0;) planned.run_optimization_job(ws, jobs[i], fork);
            EXPECT_TRUE(same_tree(planned, tree_)) << (fork != nullptr ? "with" : "without") << " the fork";
            EXPECT_EQ(ws.optimization_frame, ws_.optimization_frame);
            EXPECT_EQ(ws.root_cursor, ws_.root_cursor);
        }
    }

    void refit_and_check(const char* when) {
        const Bvh before = tree_;
        const BvhWorkspace ws_before = ws_;
        const BvhNodeWide* array = tree_.nodes.data();
        tree_.refit(ws_);
        expect_split_refit_matches(before, ws_before);
        // The split form is allowed exactly where the whole refit stayed in its array (an empty tree
        // has none).
        EXPECT_EQ(expect_split_in_place_refit_matches(before, ws_before), !before.nodes.empty() && tree_.nodes.data() == array);
        model_.refit();
        SCOPED_TRACE(when);
        expect_consistent("after refit", Expect{true, true}, true);
        ASSERT_TRUE(leaf_states_match());
        const auto expected = model_.changed_pairs();
        ASSERT_TRUE(pairs_match(tree_, ws_, expected));
        ASSERT_TRUE(pairs_in_recursive_order(tree_, ws_));
        reported_pairs_ += expected.size();
    }

    // The refit's record of every leaf id, up to and past the largest one, against the model's
    // leaves and their change states.
    ::testing::AssertionResult leaf_states_match() const {
        const std::vector<BvhLeafState>& states = ws_.leaf_states;
        const std::uint32_t largest = model_.leaves().empty() ? 0 : model_.leaves().rbegin()->first;
        for (std::uint32_t id = 0; id <= largest + 2; ++id) {
            const BvhLeafState recorded = id < states.size() ? states[id] : BvhLeafState::Absent;
            BvhLeafState expected = BvhLeafState::Absent;
            if (const auto leaf = model_.leaves().find(id); leaf != model_.leaves().end()) {
                expected = leaf->second.flags == BvhModel::Flags::Changed ? BvhLeafState::Changed : BvhLeafState::Unchanged;
            }
            if (recorded != expected) {
                return ::testing::AssertionFailure() << "leaf " << id << " recorded as " << static_cast<int>(recorded)
                                                     << ", expected " << static_cast<int>(expected);
            }
        }
        return ::testing::AssertionSuccess();
    }

    // A moved box with, now and then, a bound that lands on zero of either sign once loosened, or a
    // NaN bound: where boxes reach an ancestor in another order, only such bounds can leave it with
    // other bits.
    Aabb moved_with_odd_bounds(const Aabb& b, float margin) {
        Aabb out = moved(b);
        if (chance(0.3f)) {
            const float odd[] = {margin, -margin, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
            const float v = odd[below(5)];
            const int axis = static_cast<int>(below(3));
            // Loosened by the margin (or stored as it is without one), the bound becomes v.
            if (chance(0.5f)) {
                out.mins[axis] = margin > 0.0f && v == v ? v + margin : v;
            } else {
                out.maxs[axis] = margin > 0.0f && v == v ? v - margin : v;
            }
        }
        return out;
    }

    // Moves some leaves as the end-of-step refresh does (each leaf's box first, then the ancestors
    // of those that outgrew their loosened box, in list order; some listed colliders have no box),
    // and checks that the same store split into pieces taken in tree order, run in reverse order,
    // then finished, builds exactly the tree of the plain calls.
    void refresh_and_check_split_store() {
        const float margin = chance(0.3f) ? 0.0f : 0.1f;
        std::vector<std::uint32_t> ids;
        std::vector<std::optional<Aabb>> boxes;
        const std::uint32_t moves = below(GetParam().leaves / 2 + 2);
        for (std::uint32_t m = 0; m < moves && !model_.leaves().empty(); ++m) {
            const std::uint32_t id = some_live_id();
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
            ids.push_back(id);
            boxes.emplace_back();
            if (chance(0.1f)) continue;
            boxes.back() = moved_with_odd_bounds(model_.leaves().at(id).stored, margin);
            model_.update(id, *boxes.back(), margin);
        }
        const Bvh before = tree_;
        const BvhWorkspace ws_before = ws_;
        std::vector<std::uint32_t> grown;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (boxes[i] && tree_.update_present_leaf(*boxes[i], ids[i], margin)) grown.push_back(ids[i]);
        }
        for (const std::uint32_t id : grown) tree_.enlarge_ancestors(id);
        for (const std::uint32_t max_wide : {1u, 3u, 40u}) {
            Bvh split = before;
            BvhWorkspace ws = ws_before;
            ws.begin_box_store(split.leaf_node_indices.entries().size());
            for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(ws.list_stored_box(ids[i], static_cast<std::uint32_t>(i)));
            // A second box for one leaf is refused (the caller then stores them in list order).
            if (!ids.empty()) {
                EXPECT_FALSE(ws.list_stored_box(ids[0], 0));
            }
            split.split_store_boxes(ws, max_wide);
            EXPECT_EQ(ws.growth_pieces.empty(), !before.compact || before.nodes.size() <= 1) << "max_wide " << max_wide;
            for (std::size_t i = ws.growth_pieces.size(); i-- > 0;) split.store_piece_boxes(ws, boxes, margin, i);
            EXPECT_EQ(split.finish_store_boxes(ws, boxes, margin), ids.size()) << "max_wide " << max_wide;
            EXPECT_TRUE(same_tree(split, tree_)) << "max_wide " << max_wide;
        }
    }

    // Runs one optimisation pass and notes whether it rebuilt anything.
    void optimize() {
        const Bvh before = tree_;
        const BvhWorkspace ws_before = ws_;
        tree_.optimize_incremental(ws_);
        expect_planned_optimization_matches(before, ws_before);
        if (tree_.nodes.size() != before.nodes.size()) rebuilt_ = true;
    }

    std::mt19937 rng_;
    Bvh tree_;
    BvhWorkspace ws_;
    BvhModel model_;
    std::size_t reported_pairs_ = 0;
    bool rebuilt_ = false;
};

TEST_P(BvhProperty, AnswersLikeABruteForceScan) {
    const Scenario& s = GetParam();
    const float margin = 0.1f;

    // Initial population through the three insertion calls.
    for (std::uint32_t i = 0; i < s.leaves; ++i) {
        const std::uint32_t id = some_free_id();
        const Aabb b = random_box();
        switch (i % 3) {
            case 0: tree_.insert_new_unchecked(b, id); break;
            case 1: tree_.insert_with_change_detection(b, id, margin); break;
            default: tree_.insert_or_update_partially(b, id, margin); break;
        }
        model_.insert_new(id, b);
    }
    expect_consistent("after insertions", Expect{}, true);
    refit_and_check("first refit");
    if (HasFatalFailure()) return;

    for (int step = 0; step < s.steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));

        // One broad-phase step: removals, partial updates and insertions, optimisation, refit.
        const std::uint32_t removals = below(s.leaves / 10 + 2);
        for (std::uint32_t r = 0; r < removals && !model_.leaves().empty(); ++r) {
            const std::uint32_t id = chance(0.9f) ? some_live_id() : some_free_id();
            tree_.remove(id);
            model_.remove(id);
        }
        expect_consistent("after removals", Expect{}, true);
        if (HasFatalFailure()) return;

        const std::uint32_t updates = below(s.leaves / 4 + 2);
        for (std::uint32_t u = 0; u < updates && !model_.leaves().empty(); ++u) {
            const std::uint32_t id = some_live_id();
            const Aabb b = moved(model_.leaves().at(id).stored);
            tree_.insert_or_update_partially(b, id, margin);
            model_.update(id, b, margin);
        }
        // Keep the population near its target: insert less while above it.
        const std::uint32_t insertions = model_.leaves().size() > s.leaves * 3 / 2 ? 0 : below(s.leaves / 10 + 2);
        for (std::uint32_t n = 0; n < insertions; ++n) {
            const std::uint32_t id = some_free_id();
            const Aabb b = random_box();
            tree_.insert_or_update_partially(b, id, margin);
            model_.insert_new(id, b);
        }
        // Partial updates leave ancestor boxes stale until the refit.
        expect_consistent("after partial updates", Expect{false, false}, false);
        optimize();
        expect_consistent("after optimisation", Expect{false, false}, false);
        refit_and_check("end of step");
        if (HasFatalFailure()) return;
        refresh_and_check_split_store();
        expect_consistent("after the refresh", Expect{}, true);
        if (HasFatalFailure()) return;

        // Direct writes with change detection (the end-of-step refresh, continuous collision):
        // the tree stays enclosing, so queries are exact before any refit.
        const std::uint32_t direct = below(s.leaves / 8 + 2);
        for (std::uint32_t d = 0; d < direct && !model_.leaves().empty(); ++d) {
            const bool fresh = chance(0.2f);
            const std::uint32_t id = fresh ? some_free_id() : some_live_id();
            const Aabb b = fresh ? random_box() : moved(model_.leaves().at(id).stored);
            const float m = chance(0.3f) ? 0.0f : margin;
            tree_.insert_with_change_detection(b, id, m);
            model_.update(id, b, m);
        }
        expect_consistent("after direct writes", Expect{}, true);

        // Extra optimisation passes between refits, so every top-rebuild strategy runs on trees
        // with pending flags.
        optimize();
        expect_consistent("after a second optimisation", Expect{}, true);
        if (step % 3 == 0) {
            optimize();
            expect_consistent("after a third optimisation", Expect{}, true);
        }
        refit_and_check("after direct writes");
        if (HasFatalFailure()) return;
    }

    // Drain the tree completely, checking now and then (and on the last few leaves).
    const std::size_t check_every = std::max<std::size_t>(7, s.leaves / 8);
    while (!model_.leaves().empty()) {
        const std::uint32_t id = some_live_id();
        tree_.remove(id);
        model_.remove(id);
        if (model_.leaves().size() % check_every == 0 || model_.leaves().size() < 4) {
            expect_consistent("while draining", Expect{}, true);
            optimize();
            refit_and_check("while draining");
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_TRUE(tree_.nodes.empty());
    EXPECT_TRUE(tree_.parents.empty());
    // The run exercised what it claims to: pairs were found and the optimiser rebuilt subtrees.
    EXPECT_GT(reported_pairs_, 0u);
    EXPECT_TRUE(rebuilt_);
}

// A population that only moves (no insertion, no removal), as in a scene whose bodies all stay:
// the refit after each optimisation moves only the rebuilt wide nodes into place and recomputes the
// boxes where they lie, and it must build exactly the tree, parents, leaf slots and leaf states of
// the whole refit (`refit_and_check` compares them with the split refit). Quiet stretches, in which
// nothing moves, let the rebuilds keep the top's shape; a second optimisation before a refit, or a
// leaf inserted and removed again, sends the refit the whole way.
TEST_P(BvhProperty, RefitsInPlaceLikeTheWholeRefit) {
    const Scenario& s = GetParam();
    const float margin = 0.1f;
    for (std::uint32_t i = 0; i < s.leaves; ++i) {
        const std::uint32_t id = some_free_id();
        const Aabb b = random_box();
        tree_.insert_new_unchecked(b, id);
        model_.insert_new(id, b);
    }
    refit_and_check("first refit");
    if (HasFatalFailure()) return;

    int in_place = 0;
    int in_place_after_top = 0;
    const int steps = s.leaves > 1000 ? s.steps : 4 * s.steps;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const bool quiet = (step / 8) % 2 == 1;
        if (!quiet) {
            const std::uint32_t updates = below(s.leaves / 4 + 2);
            for (std::uint32_t u = 0; u < updates; ++u) {
                const std::uint32_t id = some_live_id();
                const Aabb b = moved(model_.leaves().at(id).stored);
                tree_.insert_or_update_partially(b, id, margin);
                model_.update(id, b, margin);
            }
        }
        const std::uint32_t frame = ws_.optimization_frame;
        optimize();
        if (step % 11 == 5) optimize();
        if (step % 13 == 7) {
            const std::uint32_t id = some_free_id();
            tree_.insert_new_unchecked(random_box(), id);
            tree_.remove(id);
        }
        expect_consistent("after optimisation", Expect{false, false}, false);
        const BvhNodeWide* array = tree_.nodes.data();
        refit_and_check("after optimisation");
        if (HasFatalFailure()) return;
        if (tree_.nodes.data() == array) {
            ++in_place;
            if (frame % 2 == 0) ++in_place_after_top;
        }
        if (!quiet) {
            refresh_and_check_split_store();
            if (HasFatalFailure()) return;
            const std::uint32_t direct = below(s.leaves / 8 + 2);
            for (std::uint32_t d = 0; d < direct; ++d) {
                const std::uint32_t id = some_live_id();
                const Aabb b = moved(model_.leaves().at(id).stored);
                const float m = chance(0.3f) ? 0.0f : margin;
                tree_.insert_with_change_detection(b, id, m);
                model_.update(id, b, m);
            }
            expect_consistent("after direct writes", Expect{}, true);
        }
    }
    // The run took the in-place refit, and on small trees also after rebuilds of the top.
    EXPECT_GT(in_place, 0);
    if (s.leaves <= 20) {
        EXPECT_GT(in_place_after_top, 0);
    }
}

// Sizes span the special cases of the optimiser's budgets: a few leaves (no subtree is large
// enough), hundreds (one subtree on odd calls), and enough for several subtrees per call.
INSTANTIATE_TEST_SUITE_P(
    RandomBoxes, BvhProperty,
    ::testing::Values(Scenario{"tiny_seed1", 1, 4, 6.0f, 60, 0.0f}, Scenario{"small_seed2", 2, 20, 10.0f, 60, 0.0f},
                      Scenario{"medium_seed3", 3, 150, 25.0f, 40, 0.0f},
                      Scenario{"medium_seed4", 4, 300, 30.0f, 40, 0.0f},
                      Scenario{"dense_seed5", 5, 300, 8.0f, 20, 0.0f},
                      Scenario{"large_seed6", 6, 5000, 120.0f, 3, 0.0f},
                      Scenario{"nonfinite_seed7", 7, 200, 20.0f, 30, 0.05f},
                      Scenario{"nonfinite_seed8", 8, 60, 10.0f, 40, 0.2f}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fendry3d
