#pragma once

// Runs a list of stages of work on as many pool threads as are free. Each stage is a range of items
// cut into chunks; the chunks of one stage may run on any thread in any order, and a stage starts
// only once every chunk of the stages before it is done (unless it is marked to run beside the
// stage before it). The work of one item must therefore touch nothing another item of the same
// stage touches; then the result is the same whatever the number of threads and however they are
// scheduled.
//
// The stages between two barriers form a phase. In every phase, thread t of a run of T threads
// owns the t-th T-th of the phase's chunks and runs them in order, so that a thread meets the same
// stretch of every stage again in the next phase (and finds the data of its items still in its
// cache when the stages are laid out alike). Each thread keeps, on cache lines of its own, a
// cursor to the next of its chunks that nobody has claimed, and apart from it the number of chunks
// it has finished, which it raises once per stretch of chunks it has run: the barrier at the end of
// a phase is the sum of the threads' counts. Each thread posts its count to every other thread's
// own copy (up to a number of copies), so that a waiting thread polls lines that only it reads and
// that change about once per thread and phase: a line read by many threads at once would be handed
// to them one after another, and that queue, not the work, would set the pace of a short phase. A
// working thread claims its chunks on a line that nobody else writes (unless they take over its
// chunks). A thread that has finished its share and still waits after a spin takes, through their
// cursors, what the others have not yet claimed of the phases that are open, so a thread that
// starts late, loses its core, or is busy elsewhere in the pool leaves its share to the others
// (looking at their cursors at once would take those lines from their owners on every poll).
// Every thread goes through the phases in order and only waits for the chunks of earlier phases,
// each held by a running thread or open to any thread (a thread counts what it ran before it waits
// again): the run never deadlocks whatever the number of threads, and one thread alone runs every
// chunk in list order.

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
#include <oneapi/tbb/partitioner.h>

#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"

namespace brandor {

// One stage: `count` items of the work `kind` (the caller's code), with the caller's `param`.
struct WorkStage {
    uint32_t kind = 0;
    uint32_t param = 0;
    uint32_t count = 0;

    bool operator==(const WorkStage&) const = default;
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
        reset_slots(threads);
        Progress progress;
        progress.slots = slots_.get();
        progress.counts = counts_.get();
        progress.threads = static_cast<uint32_t>(threads);
        progress.copies = static_cast<uint32_t>(std::min<std::size_t>(threads, MAX_COUNT_COPIES));
        progress.stride = static_cast<uint32_t>(slots_capacity_);
        progress.epoch = epoch_;
        const FpControlWord mode = fp_mode_bits(fp_control_word());
        const auto run_chunk = [&](const Chunk& c) { work(stages_[c.stage], c.begin, c.end); };
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, threads, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                const FpModeScope fp_mode(mode);
                for (std::size_t t = r.begin(); t != r.end(); ++t) {
                    work_phases(progress, static_cast<uint32_t>(t), run_chunk);
                }
            },
            affinity());
        progress.rethrow();
    }

private:
    struct Chunk {
        uint32_t stage;
        uint32_t begin, end;
        uint32_t phase;

        bool operator==(const Chunk&) const = default;
    };

    // A list that is laid out again from its start, run after run: an entry is written only where
    // it differs from the entry at its place in the list before. The threads of a run keep the
    // list in their caches, and a write would take each of those lines back from them; a run laid
    // out as the one before writes nothing.
    template <typename T>
    class Relaid {
    public:
        void clear() { count_ = 0; }
        void push_back(const T& value) {
            if (count_ < items_.size()) {
                if (!(items_[count_] == value)) items_[count_] = value;
            } else {
                items_.push_back(value);
            }
            ++count_;
        }
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        const T& operator[](std::size_t i) const { return items_[i]; }
        const T& back() const { return items_[count_ - 1]; }
        const T* begin() const { return items_.data(); }
        const T* end() const { return items_.data() + count_; }

    private:
        std::vector<T> items_;
        std::size_t count_ = 0;
    };

    // A cursor past every chunk: nothing left to claim.
    static constexpr uint32_t NO_CHUNK = 0xFFFFFFFFu;

    // One thread's place in a parallel run, on its own cache lines (a line and the one the
    // processor fetches beside it): the next chunk of its share that nobody has claimed. Written by
    // whoever claims a chunk of the share.
    struct alignas(128) Slot {
        std::atomic<uint32_t> cursor{NO_CHUNK};
    };
    // One copy of the chunks one thread has finished in a run (its own and those it took from
    // others), on lines of their own, written by that thread alone: the run's epoch in the high
    // half, the count in the low half. A copy that holds another run's epoch counts as zero, so
    // the copies need no clearing between runs.
    struct alignas(128) DoneCount {
        std::atomic<uint64_t> done{0};
    };

    // Shared state of one parallel run, apart from the threads' slots and counts.
    struct Progress {
        Slot* slots = nullptr;
        // Copy c of thread u's count is counts[c * stride + u]; thread t reads copy t % copies.
        DoneCount* counts = nullptr;
        uint32_t threads = 0;
        uint32_t copies = 0;
        uint32_t stride = 0;
        uint32_t epoch = 0;
        // The copies thread t reads, one per thread.
        DoneCount* copies_read_by(uint32_t t) const { return counts + std::size_t{t % copies} * stride; }
        // The count a copy holds for this run.
        uint32_t count_in(uint64_t value) const {
            return static_cast<uint32_t>(value >> 32) == epoch ? static_cast<uint32_t>(value) : 0;
        }
        // Threads asleep waiting for a count to grow, and the number of wake-ups sent to them.
        alignas(128) std::atomic<uint32_t> sleepers{0};
        std::atomic<uint32_t> wakes{0};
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

    // The chunks [begin, end) that thread t of `threads` owns in phase p.
    uint32_t phase_end(std::size_t p) const {
        return static_cast<uint32_t>(p + 1 < phase_starts_.size() ? phase_starts_[p + 1] : chunks_.size());
    }
    uint32_t own_begin(std::size_t p, uint32_t t, uint32_t threads) const {
        const uint64_t n = phase_end(p) - phase_starts_[p];
        return static_cast<uint32_t>(phase_starts_[p] + n * t / threads);
    }
    uint32_t own_end(std::size_t p, uint32_t t, uint32_t threads) const {
        const uint64_t n = phase_end(p) - phase_starts_[p];
        return static_cast<uint32_t>(phase_starts_[p] + n * (t + 1) / threads);
    }
    // The first chunk thread t owns in phase p or later; NO_CHUNK when there is none.
    uint32_t first_own(std::size_t p, uint32_t t, uint32_t threads) const;
    // The chunk thread t owns after chunk c, one of its own.
    uint32_t next_own(uint32_t c, uint32_t t, uint32_t threads) const {
        const std::size_t p = chunks_[c].phase;
        return c + 1 < own_end(p, t, threads) ? c + 1 : first_own(p + 1, t, threads);
    }

    // Claims, runs and counts the chunks of thread `owner`'s share up to phase `last`, as long as
    // nobody else claims them first, on behalf of thread t, which counts them once it has run all
    // it could claim. False when the run failed; `took` is set when a chunk ran.
    template <typename G>
    bool run_share(Progress& progress, uint32_t owner, uint32_t t, std::size_t last, G& run_chunk, bool& took) {
        std::atomic<uint32_t>& cursor = progress.slots[owner].cursor;
        uint32_t c = cursor.load(std::memory_order_acquire);
        // Chunks run and not counted yet.
        uint32_t ran = 0;
        while (c != NO_CHUNK && chunks_[c].phase <= last) {
            if (progress.failed.load(std::memory_order_relaxed)) return false;
            if (!cursor.compare_exchange_weak(c, next_own(c, owner, progress.threads), std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                continue;
            }
            took = true;
            try {
                run_chunk(chunks_[c]);
            } catch (...) {
                progress.fail(std::current_exception());
                return false;
            }
            ++ran;
            c = cursor.load(std::memory_order_acquire);
        }
        if (ran != 0) finish_chunks(progress, t, ran);
        return true;
    }
    // Takes whatever the other threads have not claimed of the phases up to `last`; false when the
    // run failed. `took` is set when a chunk ran.
    template <typename G>
    bool take_others(Progress& progress, uint32_t t, std::size_t last, G& run_chunk, bool& took) {
        for (uint32_t k = 1; k < progress.threads; ++k) {
            const uint32_t owner = (t + k) % progress.threads;
            if (!run_share(progress, owner, t, last, run_chunk, took)) return false;
        }
        return true;
    }
    // The chunks the threads have finished, together, as thread t's copies tell.
    static uint32_t done_count(const Progress& progress, uint32_t t);
    // Waits until every chunk before phase p is done, meanwhile taking the unclaimed chunks of the
    // phases before it; false when the run failed.
    template <typename G>
    bool wait_phase(Progress& progress, uint32_t t, std::size_t p, G& run_chunk) {
        const uint32_t count = phase_starts_[p];
        for (int spin = 0;; ++spin) {
            if (progress.failed.load(std::memory_order_relaxed)) return false;
            if (done_count(progress, t) >= count) return true;
            bool took = false;
            if (spin >= SPINS_BEFORE_TAKING && !take_others(progress, t, p - 1, run_chunk, took)) return false;
            if (took) {
                spin = 0;
            } else if (spin < SPINS_BEFORE_SLEEP) {
                spin_pause();
            } else if (!sleep_until(progress, t, count)) {
                return false;
            }
        }
    }
    // Sleeps until the chunks done reach `count` or the count changes; false when the run failed.
    static bool sleep_until(Progress& progress, uint32_t t, uint32_t count);
    // Counts `n` more chunks done by thread t (their writes visible to whoever sees the count) and
    // wakes sleepers.
    static void finish_chunks(Progress& progress, uint32_t t, uint32_t n);

    // Thread t's part of the run, phase by phase: its own share of each phase's chunks, then
    // whatever the others have left of it when the next phase is not open yet.
    template <typename G>
    void work_phases(Progress& progress, uint32_t t, G& run_chunk) {
        for (std::size_t p = 0; p < phase_starts_.size(); ++p) {
            if (p != 0 && !wait_phase(progress, t, p, run_chunk)) return;
            bool took = false;
            if (!run_share(progress, t, t, p, run_chunk, took)) return;
        }
        // The last phase has no barrier after it: what the others left of it, then done.
        bool took = false;
        if (!phase_starts_.empty()) take_others(progress, t, phase_starts_.size() - 1, run_chunk, took);
    }

    // Polls of a waiting thread before it looks for chunks the others have not claimed, and before
    // it goes to sleep.
    static constexpr int SPINS_BEFORE_TAKING = 64;
    static constexpr int SPINS_BEFORE_SLEEP = 500;
    // Copies of each thread's count at most: a finishing thread writes every copy, so with more
    // threads than this some threads share one.
    static constexpr std::size_t MAX_COUNT_COPIES = 16;
    // Tells the processor the thread is spinning (cheaper for a core shared with another thread).
    static void spin_pause();

    // Starts a stage: a new phase when a barrier is pending.
    uint32_t start_stage(uint32_t kind, uint32_t param, uint32_t count, bool barrier, bool has_chunks);
    // Sets every thread's cursor to its first chunk and its count to zero before a run.
    void reset_slots(std::size_t threads);

    Relaid<WorkStage> stages_;
    Relaid<Chunk> chunks_;
    // The first chunk of every phase; a phase ends where the next begins.
    Relaid<uint32_t> phase_starts_;
    // Whether the next chunks must wait for every chunk before them.
    bool barrier_pending_ = false;
    // The most chunks of any one phase.
    std::size_t widest_phase_ = 0;
    // One slot and one count per thread, for the run in progress.
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<DoneCount[]> counts_;
    std::size_t slots_capacity_ = 0;
    // The epoch of the last parallel run (see `DoneCount`).
    uint32_t epoch_ = 0;
    // Which pool thread ran each thread's part of the last run, so that the next run hands it the
    // same part first (its data is then still in that thread's caches, and the part reaches a
    // thread through its mailbox rather than by a search of the pool). Held apart, as it cannot
    // move with the run.
    std::unique_ptr<tbb::affinity_partitioner> affinity_;
    tbb::affinity_partitioner& affinity() {
        if (!affinity_) affinity_ = std::make_unique<tbb::affinity_partitioner>();
        return *affinity_;
    }
};

}  // namespace brandor
