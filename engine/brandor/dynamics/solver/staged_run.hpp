#pragma once

// Runs a list of stages of work on as many pool threads as are free. Each stage is a range of items
// cut into chunks; the chunks of one stage may run on any thread in any order, and a stage starts
// only once every chunk of the stages before it is done (unless it is marked to run beside the
// stage before it). The work of one item must therefore touch nothing another item of the same
// stage touches; then the result is the same whatever the number of threads and however they are
// scheduled.
//
// The stages between two barriers form a phase. In every phase, thread t of a run of T threads
// first runs the t-th T-th of the phase's chunks, in order, so that a thread meets the same
// stretch of every stage again in the next phase (and finds the data of its items still in its
// cache when the stages are laid out alike); then it takes whatever chunk of the phase no thread
// has claimed yet, from the back. A thread that starts late, or loses its core, leaves its share
// to the others. Every thread goes through the phases in order and only waits for the chunks of
// earlier phases, each held by a running thread: the run never deadlocks whatever the number of
// threads, and one thread alone runs every chunk in list order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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
    // Appends a stage of the items [begin, end) in `pieces` chunks of about equal size (at least
    // one), with `barrier` as for `add`. A caller that gives every thread of a phase the same number
    // of chunks, laid out thread by thread, decides which thread runs which items first: thread t
    // of T runs the t-th T-th of the phase's chunks.
    void add_pieces(uint32_t kind, uint32_t param, uint32_t begin, uint32_t end, uint32_t pieces, bool barrier);
    std::size_t chunk_count() const { return chunks_.size(); }
    // Threads a run may use: the width of the calling thread's pool.
    static std::size_t pool_width();

    // Runs every chunk: `work(stage, begin, end)` does items [begin, end) of the stage, on at most
    // `max_threads` threads. The threads run under the calling thread's floating-point mode. A
    // failure in one chunk stops the run once the chunks in flight are done, and the first failure
    // is thrown again on the calling thread.
    template <typename F>
    void run(F&& work, std::size_t max_threads = SIZE_MAX) {
        const std::size_t threads = std::min(thread_count(), max_threads);
        if (threads <= 1) {
            for (const Chunk& c : chunks_) work(stages_[c.stage], c.begin, c.end);
            return;
        }
        reset_claims();
        Progress progress;
        const FpControlWord mode = fp_mode_bits(fp_control_word());
        const auto run_chunk = [&](const Chunk& c) { work(stages_[c.stage], c.begin, c.end); };
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, threads, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                const FpModeScope fp_mode(mode);
                for (std::size_t t = r.begin(); t != r.end(); ++t) work_phases(progress, t, threads, run_chunk);
            },
            tbb::simple_partitioner());
        progress.rethrow();
    }

private:
    struct Chunk {
        uint32_t stage;
        uint32_t begin, end;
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

    // Threads worth starting for this run: the pool's width, at most one per chunk of its widest
    // phase (a run of phases of one chunk each runs on the calling thread alone).
    std::size_t thread_count() const;
    // Waits until `count` chunks are done; false when the run failed meanwhile.
    static bool wait_done(Progress& progress, uint32_t count);
    // Counts a chunk done (its writes visible to whoever sees the count) and wakes sleepers.
    static void finish_chunk(Progress& progress);

    // Claims chunk `index` for the calling thread; false when another thread has it or the run failed.
    bool claim(const Progress& progress, uint32_t index) {
        if (progress.failed.load(std::memory_order_relaxed)) return false;
        std::atomic<uint8_t>& flag = claims_[index];
        return flag.load(std::memory_order_relaxed) == 0 && flag.exchange(1, std::memory_order_acq_rel) == 0;
    }
    // Runs a claimed chunk and counts it done; false when it failed.
    template <typename G>
    bool run_claimed(Progress& progress, uint32_t index, G& run_chunk) {
        try {
            run_chunk(chunks_[index]);
        } catch (...) {
            progress.fail(std::current_exception());
            return false;
        }
        finish_chunk(progress);
        return true;
    }
    // Thread `t`'s part of the run, phase by phase: its own share of each phase's chunks, then
    // whatever is left of the phase.
    template <typename G>
    void work_phases(Progress& progress, std::size_t t, std::size_t threads, G& run_chunk) {
        for (std::size_t p = 0; p < phase_starts_.size(); ++p) {
            const uint32_t begin = phase_starts_[p];
            const auto end = static_cast<uint32_t>(p + 1 < phase_starts_.size() ? phase_starts_[p + 1] : chunks_.size());
            if (!wait_done(progress, begin)) return;
            const std::size_t n = end - begin;
            const auto own_begin = static_cast<uint32_t>(begin + n * t / threads);
            const auto own_end = static_cast<uint32_t>(begin + n * (t + 1) / threads);
            for (uint32_t c = own_begin; c < own_end; ++c) {
                if (claim(progress, c) && !run_claimed(progress, c, run_chunk)) return;
            }
            for (uint32_t c = end; c-- > begin;) {
                if (claim(progress, c) && !run_claimed(progress, c, run_chunk)) return;
            }
        }
    }
    // Starts a stage: a new phase when a barrier is pending.
    uint32_t start_stage(uint32_t kind, uint32_t param, uint32_t count, bool barrier, bool has_chunks);
    // Clears every chunk's claim before a run.
    void reset_claims();

    std::vector<WorkStage> stages_;
    std::vector<Chunk> chunks_;
    // The first chunk of every phase; a phase ends where the next begins.
    std::vector<uint32_t> phase_starts_;
    // Whether the next chunks must wait for every chunk before them.
    bool barrier_pending_ = false;
    // The most chunks of any one phase.
    std::size_t widest_phase_ = 0;
    // One claim flag per chunk, for the run in progress.
    std::unique_ptr<std::atomic<uint8_t>[]> claims_;
    std::size_t claims_capacity_ = 0;
};

}  // namespace brandor
