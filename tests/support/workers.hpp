#pragma once

// Runs test code on a pool of a given number of threads, as a host's step with that many workers
// runs.

#include <cstddef>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace test_support {

// Runs `f` in an arena of `workers` threads, with the pool limited to as many.
template <typename F>
void with_workers(int workers, F&& f) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    tbb::task_arena arena(workers);
    arena.execute(f);
}

}  // namespace test_support
