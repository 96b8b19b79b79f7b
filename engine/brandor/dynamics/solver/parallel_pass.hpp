#pragma once

// Passes over independent items, split over the pool when there are enough of them. Every task runs
// in the floating-point mode of the thread that shared out the work, so an item's result does not
// depend on which thread computes it, and a pass gives the same results split or not.

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"

namespace brandor {

// Below this many items a pass runs on the calling thread: the pool's start-up would cost more
// than it saves.
inline constexpr std::size_t PARALLEL_PASS_MIN = 128;
// Items per task of a split pass.
inline constexpr std::size_t PARALLEL_PASS_GRAIN = 64;

// Whether a pass over `count` items is worth splitting over the pool.
inline bool worth_parallel(std::size_t count) {
    return count >= PARALLEL_PASS_MIN && tbb::this_task_arena::max_concurrency() > 1 &&
           tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

// Calls `f(i)` for every i below `count`, `grain` items per task, on the calling thread alone when
// `parallel` is false. Each call may touch only what belongs to its own item, so the calls may run on
// any thread in any order.
template <typename F>
void split_pass(std::size_t count, bool parallel, std::size_t grain, F&& f) {
    if (!parallel) {
        for (std::size_t i = 0; i < count; ++i) f(i);
        return;
    }
    const FpControlWord mode = fp_mode_bits(fp_control_word());
    // Each pass (each `f`) keeps, per calling thread, where its pieces ran last time, and hands
    // them to the same pool threads again: they find their items' memory in their caches, and the
    // pool starts the pass sooner than by splitting it step by step.
    static thread_local tbb::affinity_partitioner affinity;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            const FpModeScope fp_mode(mode);
            for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        },
        affinity);
}

// A pass over many small items (see `split_pass`).
template <typename F>
void parallel_pass(std::size_t count, F&& f) {
    split_pass(count, worth_parallel(count), PARALLEL_PASS_GRAIN, f);
}

// A pass over a few large items, one task each (see `split_pass`).
template <typename F>
void parallel_tasks(std::size_t count, F&& f) {
    split_pass(count, count > 1 && worth_parallel(PARALLEL_PASS_MIN), 1, f);
}

}  // namespace brandor
