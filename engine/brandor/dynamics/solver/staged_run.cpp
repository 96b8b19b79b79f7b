#include "engine/brandor/dynamics/solver/staged_run.hpp"

#include <algorithm>
#include <limits>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace brandor {

namespace {

// Polls of a waiting thread before it goes to sleep.
constexpr int SPINS_BEFORE_SLEEP = 500;

// Tells the processor the thread is spinning (cheaper for a core shared with another thread).
inline void spin_pause() {
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void StagedRun::clear() {
    stages_.clear();
    chunks_.clear();
    phase_starts_.clear();
    barrier_pending_ = false;
    widest_phase_ = 0;
}

uint32_t StagedRun::start_stage(uint32_t kind, uint32_t param, uint32_t count, bool barrier, bool has_chunks) {
    const auto stage = static_cast<uint32_t>(stages_.size());
    stages_.push_back({kind, param, count});
    // A barrier holds for the next stage that has chunks, even across empty stages.
    barrier_pending_ = barrier_pending_ || barrier;
    if (!has_chunks) return stage;
    if (phase_starts_.empty() || barrier_pending_) phase_starts_.push_back(static_cast<uint32_t>(chunks_.size()));
    barrier_pending_ = false;
    return stage;
}

void StagedRun::add(uint32_t kind, uint32_t param, uint32_t count, uint32_t grain, bool barrier) {
    const uint32_t stage = start_stage(kind, param, count, barrier, count != 0);
    if (count == 0) return;
    const uint32_t step = std::max<uint32_t>(grain, 1);
    for (uint32_t begin = 0; begin < count; begin += step) {
        chunks_.push_back({stage, begin, std::min(count, begin + step)});
    }
    widest_phase_ = std::max<std::size_t>(widest_phase_, chunks_.size() - phase_starts_.back());
}

void StagedRun::add_pieces(uint32_t kind, uint32_t param, uint32_t begin, uint32_t end, uint32_t pieces,
                           bool barrier) {
    const uint32_t count = end > begin ? end - begin : 0;
    const uint32_t stage = start_stage(kind, param, end, barrier, count != 0);
    if (count == 0) return;
    const uint64_t n = std::clamp<uint32_t>(pieces, 1, count);
    for (uint64_t j = 0; j < n; ++j) {
        chunks_.push_back({stage, static_cast<uint32_t>(begin + count * j / n),
                           static_cast<uint32_t>(begin + count * (j + 1) / n)});
    }
    widest_phase_ = std::max<std::size_t>(widest_phase_, chunks_.size() - phase_starts_.back());
}

void StagedRun::reset_claims() {
    if (claims_capacity_ < chunks_.size()) {
        claims_capacity_ = std::max(chunks_.size(), 2 * claims_capacity_);
        claims_ = std::make_unique<std::atomic<uint8_t>[]>(claims_capacity_);
    }
    for (std::size_t i = 0; i < chunks_.size(); ++i) claims_[i].store(0, std::memory_order_relaxed);
}

std::size_t StagedRun::pool_width() {
    return std::min<std::size_t>(static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)),
                                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

std::size_t StagedRun::thread_count() const { return std::min(pool_width(), widest_phase_); }

bool StagedRun::wait_done(Progress& progress, uint32_t count) {
    // A short spin catches the common case, a chunk that is about to finish; after it the thread
    // sleeps until the count changes, so a thread that holds a chunk but lost its core to another
    // process gets the core back instead of competing with spinning threads.
    for (int spin = 0; spin < SPINS_BEFORE_SLEEP; ++spin) {
        if (progress.done.load(std::memory_order_acquire) >= count) return !progress.failed.load();
        spin_pause();
    }
    // The sleeper count is raised before the count is read again, and a finishing thread reads the
    // sleeper count after raising the done count (both sequentially consistent), so either the
    // sleeper sees the new count or the finisher sees the sleeper and wakes it.
    progress.sleepers.fetch_add(1);
    while (!progress.failed.load()) {
        const uint32_t seen = progress.done.load();
        if (seen >= count) break;
        progress.done.wait(seen);
    }
    progress.sleepers.fetch_sub(1);
    return !progress.failed.load();
}

void StagedRun::finish_chunk(Progress& progress) {
    progress.done.fetch_add(1);
    if (progress.sleepers.load() != 0) progress.done.notify_all();
}

void StagedRun::Progress::fail(std::exception_ptr e) {
    const std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = std::move(e);
    failed.store(true);
    // Wakes every waiting thread: they see the failure and stop.
    done.store(std::numeric_limits<uint32_t>::max(), std::memory_order_release);
    done.notify_all();
}

}  // namespace brandor
