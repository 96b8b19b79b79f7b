// Times the phases of a staged run, the form in which a coloured island solve shares out its sweeps:
// what a barrier costs with nothing to do, and what a phase costs whose threads each update a share
// of one array of 32-byte records, as a sweep over one colour updates the velocities of the bodies it
// moves. Unmoved, every thread updates the same stretch of records in every phase; moved, the
// records are dealt out afresh in every phase, so that most of a thread's records were last written
// by another thread (and share their cache lines with records of other threads), as in a colour
// whose bodies the colour before moved on other threads. The gap between the two is what passing
// the records between the threads' caches costs.
//
// Reported per phase (the counter `phase`, in seconds), at 1, 2, 4 and 8 worker threads. Run by
// hand, never by ctest: it measures the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "engine/brandor/dynamics/solver/staged_run.hpp"

namespace {

using brandor::StagedRun;
using brandor::WorkStage;

// Phases per run: enough that starting the run is a small part of its time.
constexpr uint32_t PHASES = 64;
// Records per thread and phase: about a thread's share of bodies in one colour of a scene of a
// thousand boxes at eight threads.
constexpr uint32_t RECORDS_PER_THREAD = 64;
// Ways of dealing the records out, used in turn by the phases of the moved runs.
constexpr uint32_t DEALS = 16;

// One solver velocity's worth of floats.
struct alignas(32) Record {
    float v[8];
};

// A run of PHASES phases with one chunk per thread each, at `workers` threads.
StagedRun phases_of(uint32_t workers) {
    StagedRun run;
    for (uint32_t p = 0; p < PHASES; ++p) run.add(0, p, workers, 1, true);
    return run;
}

void set_phase_counter(benchmark::State& state) {
    state.counters["phase"] = benchmark::Counter(static_cast<double>(state.iterations()) * PHASES,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Barriers alone: chunks that do nothing.
void empty_phases(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, workers);
    StagedRun run = phases_of(workers);
    const auto work = [](const WorkStage&, uint32_t, uint32_t) { benchmark::ClobberMemory(); };
    for (auto _ : state) run.run(work, workers);
    set_phase_counter(state);
}

// Chunk i of a phase adds to the RECORDS_PER_THREAD records of the i-th share of the phase's deal:
// the records in order when unmoved, shuffled when moved.
void record_phases(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    const bool moved = state.range(1) != 0;
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, workers);
    const uint32_t count = workers * RECORDS_PER_THREAD;
    std::vector<Record> records(count, Record{});
    std::vector<std::vector<uint32_t>> deals(moved ? DEALS : 1, std::vector<uint32_t>(count));
    std::mt19937 random(1);
    for (std::vector<uint32_t>& deal : deals) {
        for (uint32_t i = 0; i < count; ++i) deal[i] = i;
        if (moved) std::shuffle(deal.begin(), deal.end(), random);
    }
    StagedRun run = phases_of(workers);
    const auto work = [&](const WorkStage& stage, uint32_t begin, uint32_t end) {
        const std::vector<uint32_t>& deal = deals[stage.param % deals.size()];
        for (uint32_t i = begin * RECORDS_PER_THREAD; i < end * RECORDS_PER_THREAD; ++i) {
            Record& r = records[deal[i]];
            for (int k = 0; k < 6; ++k) r.v[k] += 1.0f;
        }
        benchmark::ClobberMemory();
    };
    for (auto _ : state) run.run(work, workers);
    set_phase_counter(state);
}

}  // namespace

BENCHMARK(empty_phases)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(record_phases)
    ->ArgNames({"workers", "moved"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->UseRealTime();

BENCHMARK_MAIN();
