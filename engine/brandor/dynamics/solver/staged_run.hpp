#pragma once

// Runs a list of stages of work on as many pool threads as are free. Each stage is a range of items
// cut into chunks; the chunks of one stage may run on any thread in any order, and a stage starts
// only once every chunk of the stages before it is done (unless it is marked to run beside the
// stage before it). The work of one item must therefore touch nothing another item of the same
// stage touches; then the result is the same whatever the number of threads and however they are
// scheduled.
//
// Threads claim chunks in list order from one counter, and a claimed chunk waits only for chunks
// claimed before it, which are being run by threads that already hold them: the run never deadlocks
// whatever the number of threads, and one thread alone runs every chunk in list order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"

namespace brandor {

// One stage: `count` items of the work `kind` (the caller's code), with the caller's `param`.
struct WorkStage {
    uint32_t kind = 0;
    uint32_t param = 0;
    uint32_t count = 0;
};

// The stages of one run and their chunks.
class StagedRun {
public:
    // Empties the list (keeping its storage).
    void clear();
    // Appends a stage of `count` items in chunks of at most `grain` items (0 is taken as 1). With
    // `barrier` the stage waits for every chunk before it; without, it runs beside the stage before
    // it (waiting for what that stage waits for), so the two must touch nothing in common. An empty
    // stage adds no chunk.
    void add(uint32_t kind, uint32_t param, uint32_t count, uint32_t grain, bool barrier);
    std::size_t chunk_count() const { return chunks_.size(); }

    // Runs every chunk: `work(stage, begin, end)` does items [begin, end) of the stage. The threads
    // run under the calling thread's floating-point mode. A failure in one chunk stops the run once
    // the chunks in flight are done, and the first failure is thrown again on the calling thread.
    template <typename F>
    void run(F&& work) {
        const std::size_t threads = thread_count();
        if (threads <= 1) {
            for (const Chunk& c : chunks_) work(stages_[c.stage], c.begin, c.end);
            return;
        }
        Progress progress;
        const FpControlWord mode = fp_mode_bits(fp_control_word());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, threads, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            const FpModeScope fp_mode(mode);
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                work_chunks(progress, [&](const Chunk& c) { work(stages_[c.stage], c.begin, c.end); });
            }
        });
        progress.rethrow();
    }

private:
    struct Chunk {
        uint32_t stage;
        uint32_t begin, end;
        // Chunks that must be done before this one starts: every chunk below this index.
        uint32_t after;
    };

    // Shared state of one parallel run.
    struct Progress {
        // The next chunk to claim, and the number of chunks done.
        std::atomic<uint32_t> next{0};
        std::atomic<uint32_t> done{0};
        // Threads asleep waiting for `done` to grow.
        std::atomic<uint32_t> sleepers{0};
        std::atomic<bool> failed{false};
        std::mutex error_mutex;
        std::exception_ptr error;

        // Keeps the first failure and stops the other threads.
        void fail(std::exception_ptr e);
        void rethrow() const {
            if (error) std::rethrow_exception(error);
        }
    };

    // Threads worth starting for this run: the pool's width, at most one per chunk.
    std::size_t thread_count() const;
    // Waits until `count` chunks are done; false when the run failed meanwhile.
    static bool wait_done(Progress& progress, uint32_t count);
    // Counts a chunk done (its writes visible to whoever sees the count) and wakes sleepers.
    static void finish_chunk(Progress& progress);

    // One thread's share: claims chunks until none is left (or a chunk failed) and runs each.
    template <typename G>
    void work_chunks(Progress& progress, G&& run_chunk) {
        while (true) {
            const uint32_t index = progress.next.fetch_add(1, std::memory_order_relaxed);
            if (index >= chunks_.size()) return;
            const Chunk& chunk = chunks_[index];
            if (!wait_done(progress, chunk.after)) return;
            try {
                run_chunk(chunk);
            } catch (...) {
                progress.fail(std::current_exception());
                return;
            }
            finish_chunk(progress);
        }
    }

    std::vector<WorkStage> stages_;
    std::vector<Chunk> chunks_;
    // The `after` of the last stage added.
    uint32_t last_after_ = 0;
};

}  // namespace brandor
