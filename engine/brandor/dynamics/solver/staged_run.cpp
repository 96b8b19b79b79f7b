#include "engine/brandor/dynamics/solver/staged_run.hpp"

#include <algorithm>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace brandor {

void StagedRun::spin_pause() {
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_ia32_pause();
#endif
}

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
    const auto phase = static_cast<uint32_t>(phase_starts_.size() - 1);
    const uint32_t step = std::max<uint32_t>(grain, 1);
    for (uint32_t begin = 0; begin < count; begin += step) {
        chunks_.push_back({stage, begin, std::min(count, begin + step), phase});
    }
    widest_phase_ = std::max<std::size_t>(widest_phase_, chunks_.size() - phase_starts_.back());
}

void StagedRun::add_pieces(uint32_t kind, uint32_t param, uint32_t begin, uint32_t end, uint32_t pieces,
                           bool barrier) {
    const uint32_t count = end > begin ? end - begin : 0;
    const uint32_t stage = start_stage(kind, param, end, barrier, count != 0);
    if (count == 0) return;
    const auto phase = static_cast<uint32_t>(phase_starts_.size() - 1);
    const uint64_t n = std::clamp<uint32_t>(pieces, 1, count);
    if (n == count) {
        // One item a chunk: no need to divide.
        for (uint32_t i = begin; i < end; ++i) chunks_.push_back({stage, i, i + 1, phase});
        widest_phase_ = std::max<std::size_t>(widest_phase_, chunks_.size() - phase_starts_.back());
        return;
    }
    for (uint64_t j = 0; j < n; ++j) {
        chunks_.push_back({stage, static_cast<uint32_t>(begin + count * j / n),
                           static_cast<uint32_t>(begin + count * (j + 1) / n), phase});
    }
    widest_phase_ = std::max<std::size_t>(widest_phase_, chunks_.size() - phase_starts_.back());
}

void StagedRun::reset_slots(std::size_t threads) {
    // Every thread's count in each copy.
    const auto copy_count = [&] { return slots_capacity_ * std::min(slots_capacity_, MAX_COUNT_COPIES); };
    if (slots_capacity_ < threads) {
        slots_capacity_ = threads;
        slots_ = std::make_unique<Slot[]>(slots_capacity_);
        counts_ = std::make_unique<DoneCount[]>(copy_count());
        epoch_ = 0;
    }
    // A new epoch makes every copy count as zero; when the epochs come round again, the copies are
    // cleared instead, so that none left from a run long ago counts.
    if (++epoch_ == 0) {
        const std::size_t copies = copy_count();
        for (std::size_t k = 0; k < copies; ++k) counts_[k].done.store(0, std::memory_order_relaxed);
        epoch_ = 1;
    }
    const auto t_count = static_cast<uint32_t>(threads);
    for (uint32_t t = 0; t < t_count; ++t) slots_[t].cursor.store(first_own(0, t, t_count), std::memory_order_relaxed);
}

uint32_t StagedRun::first_own(std::size_t p, uint32_t t, uint32_t threads) const {
    for (; p < phase_starts_.size(); ++p) {
        const uint32_t begin = own_begin(p, t, threads);
        if (begin < own_end(p, t, threads)) return begin;
    }
    return NO_CHUNK;
}

std::size_t StagedRun::pool_width() {
    return std::min<std::size_t>(static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1)),
                                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

std::size_t StagedRun::thread_count() const { return std::min(pool_width(), widest_phase_); }

uint32_t StagedRun::done_count(const Progress& progress, uint32_t t) {
    const DoneCount* copy = progress.copies_read_by(t);
    uint32_t done = 0;
    for (uint32_t u = 0; u < progress.threads; ++u) done += progress.count_in(copy[u].done.load(std::memory_order_acquire));
    return done;
}

bool StagedRun::sleep_until(Progress& progress, uint32_t t, uint32_t count) {
    // After a spin the thread sleeps until some count changes, so a thread that holds a chunk but
    // lost its core to another process gets the core back instead of competing with spinning
    // threads. The sleeper count is raised before the counts are read again, and a finishing
    // thread reads the sleeper count after raising its copies (each side with a full fence between
    // its write and its read), so either the sleeper sees the new count or the finisher sees the
    // sleeper and wakes it.
    progress.sleepers.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t wakes = progress.wakes.load();
    if (!progress.failed.load() && done_count(progress, t) < count) progress.wakes.wait(wakes);
    progress.sleepers.fetch_sub(1);
    return !progress.failed.load();
}

void StagedRun::finish_chunks(Progress& progress, uint32_t t, uint32_t n) {
    // Only thread t writes its copies, so a plain store of the new value does, into each copy (the
    // one it reads itself holds its count); the fence after them is the one the sleepers' check
    // needs (see `sleep_until`).
    const uint32_t done = progress.count_in(progress.copies_read_by(t)[t].done.load(std::memory_order_relaxed)) + n;
    const uint64_t value = static_cast<uint64_t>(progress.epoch) << 32 | done;
    for (uint32_t c = 0; c < progress.copies; ++c) {
        progress.counts[std::size_t{c} * progress.stride + t].done.store(value, std::memory_order_release);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (progress.sleepers.load() != 0) {
        progress.wakes.fetch_add(1);
        progress.wakes.notify_all();
    }
}

void StagedRun::Progress::fail(std::exception_ptr e) {
    const std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = std::move(e);
    failed.store(true);
    // Wakes every waiting thread: they see the failure and stop.
    wakes.fetch_add(1);
    wakes.notify_all();
}

}  // namespace brandor
