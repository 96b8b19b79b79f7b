// Times the standard scenes. Each run builds a scene, keeps its bodies from sleeping (a settled
// scene would otherwise cost almost nothing, and the numbers would measure the sleep delay), steps it
// a fixed number of steps of 1/60 s with the default step settings and reports, per step, the
// wall-clock time and the time of each pipeline phase; and, from one separate untimed run per scene,
// the solver contacts and awake bodies per step and the peak heap per dynamic body. Every scene runs
// with 1, 2, 4 and 8 worker threads. Where the build found Bullet, each scene also runs once more in
// Bullet (on one thread, built from the same scene by bench/bullet_peer), timed the same way.
//
// Only the steps are timed (manual time): building the scene and its warm-up steps are left out.
//
// Heap is counted by the global operator new and delete of this program (usable bytes of each
// block, as malloc reports them), only while the untimed run is going, so the timed runs pay a
// relaxed atomic load per allocation and nothing more. Memory that oneTBB takes for its own pool and
// task storage does not go through operator new and is not counted.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "scenes/benchmark_scenes.hpp"
#include "scenes/voxel_scenes.hpp"

#ifdef BRANDOR_BENCH_BULLET
#include "bench/bullet_peer.hpp"
#endif

namespace {

// ---- Heap counting -----------------------------------------------------------------------------

// Live and peak heap bytes since the last `HeapCounter::start`, while counting is on.
struct HeapCounter {
    std::atomic<bool> on{false};
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> peak{0};

    void start() {
        live.store(0);
        peak.store(0);
        on.store(true);
    }
    // Stops counting and returns the peak.
    int64_t stop() {
        on.store(false);
        return peak.load();
    }
    void allocated(void* p) {
        if (p == nullptr || !on.load(std::memory_order_relaxed)) return;
        const auto size = static_cast<int64_t>(malloc_usable_size(p));
        const int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
        int64_t seen = peak.load(std::memory_order_relaxed);
        while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    void freed(void* p) {
        if (p == nullptr || !on.load(std::memory_order_relaxed)) return;
        live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
};

HeapCounter HEAP;

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    HEAP.allocated(p);
    return p;
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
    const std::size_t a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = ((size != 0 ? size : 1) + a - 1) / a * a;
    void* p = std::aligned_alloc(a, rounded);
    HEAP.allocated(p);
    return p;
}

void counted_free(void* p) {
    HEAP.freed(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = counted_alloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    void* p = counted_aligned_alloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(size, align);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using brandor_scenes::SceneKind;

// Steps per run of each scene: long enough to cover the scene's main event (the fall, the collapse,
// the swing), short enough that a run of the largest scene stays near a second on one thread.
std::size_t steps_of(SceneKind kind) {
    switch (kind) {
        case SceneKind::Pyramid:
            return 300;
        case SceneKind::ManyPyramids:
            return 120;
        case SceneKind::BoxRain:
            return 300;
        case SceneKind::Implosion1000:
            return 240;
        case SceneKind::Implosion4096:
            return 180;
        case SceneKind::JointChain:
            return 300;
    }
    return 0;
}

// Untimed steps before the timed ones. All bodies of a scene are inserted before its first step, so
// they start in a few large islands that the island optimizer then cuts down (one cut every other
// step); the field of pyramids is timed once it has its many islands, which is what it measures.
std::size_t warmup_steps_of(SceneKind kind) { return kind == SceneKind::ManyPyramids ? 60 : 0; }

// What the untimed pass finds out about a scene: the peak heap per dynamic body (bytes), and the
// solver contacts and awake bodies per timed step.
struct SceneCounts {
    double heap_per_body = 0.0;
    double contacts = 0.0;
    double awake = 0.0;
};

// One untimed run of the scene per scene (under the worker count of its first benchmark, 1), with
// heap counting on from before the world is made. The step results do not depend on the worker
// count, so the contacts it counts are those of every timed run; counting them there would walk
// every contact pair between timed steps and leave the next step with cold caches. More workers add
// only their own small per-thread lists to the heap.
const SceneCounts& scene_counts(SceneKind kind) {
    static std::map<SceneKind, SceneCounts> measured;
    if (const auto found = measured.find(kind); found != measured.end()) return found->second;

    SceneCounts counts;
    std::size_t bodies = 0;
    HEAP.start();
    {
        brandor::World world;
        const brandor::StepSettings settings;
        const std::vector<brandor::RigidBodyHandle> handles = brandor_scenes::build_scene(world, kind);
        brandor_scenes::keep_awake(world, handles);
        bodies = handles.size();
        for (std::size_t s = 0; s < warmup_steps_of(kind); ++s) world.step(brandor_scenes::SCENE_TIME_STEP, settings);
        for (std::size_t s = 0; s < steps_of(kind); ++s) {
            world.step(brandor_scenes::SCENE_TIME_STEP, settings);
            counts.contacts += static_cast<double>(brandor_scenes::solver_contact_count(world));
            counts.awake += static_cast<double>(brandor_scenes::awake_body_count(world));
        }
    }
    const int64_t peak = HEAP.stop();
    counts.heap_per_body = bodies != 0 ? static_cast<double>(peak) / static_cast<double>(bodies) : 0.0;
    counts.contacts /= static_cast<double>(steps_of(kind));
    counts.awake /= static_cast<double>(steps_of(kind));
    return measured.emplace(kind, counts).first->second;
}

// Nanoseconds to milliseconds.
double ms(uint64_t ns) { return static_cast<double>(ns) * 1.0e-6; }

// One scene at one worker count. Each iteration builds the scene afresh, runs its warm-up steps and
// times its steps one by one; between two timed steps only the pipeline's phase times are read.
void run_scene(benchmark::State& state, SceneKind kind, int workers) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    const std::size_t steps = steps_of(kind);
    const SceneCounts& counts = scene_counts(kind);

    double step_seconds = 0.0;
    brandor::PipelineTimings phases;
    std::size_t bodies = 0;
    std::size_t samples = 0;

    for (auto _ : state) {
        brandor::World world;
        const brandor::StepSettings settings;
        const std::vector<brandor::RigidBodyHandle> handles = brandor_scenes::build_scene(world, kind);
        brandor_scenes::keep_awake(world, handles);
        bodies = handles.size();
        for (std::size_t s = 0; s < warmup_steps_of(kind); ++s) world.step(brandor_scenes::SCENE_TIME_STEP, settings);
        world.pipeline.set_counting(true);

        double elapsed = 0.0;
        for (std::size_t s = 0; s < steps; ++s) {
            const auto begin = std::chrono::steady_clock::now();
            world.step(brandor_scenes::SCENE_TIME_STEP, settings);
            elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

            const brandor::PipelineTimings& t = world.pipeline.timings();
            phases.user_changes += t.user_changes;
            phases.broad_phase += t.broad_phase;
            phases.narrow_phase += t.narrow_phase;
            phases.islands += t.islands;
            phases.solver += t.solver;
            phases.ccd += t.ccd;
            phases.advance += t.advance;
            phases.total += t.total;
            ++samples;
        }
        state.SetIterationTime(elapsed);
        step_seconds += elapsed;
    }

    const double n = static_cast<double>(samples);
    state.counters["ms_per_step"] = step_seconds * 1.0e3 / n;
    state.counters["contacts"] = counts.contacts;
    state.counters["awake"] = counts.awake;
    state.counters["bodies"] = static_cast<double>(bodies);
    state.counters["heap_per_body"] = counts.heap_per_body;
    state.counters["workers"] = workers;
    state.counters["ms_user_changes"] = ms(phases.user_changes) / n;
    state.counters["ms_broad_phase"] = ms(phases.broad_phase) / n;
    state.counters["ms_narrow_phase"] = ms(phases.narrow_phase) / n;
    state.counters["ms_islands"] = ms(phases.islands) / n;
    state.counters["ms_solver"] = ms(phases.solver) / n;
    state.counters["ms_ccd"] = ms(phases.ccd) / n;
    state.counters["ms_advance"] = ms(phases.advance) / n;
    state.counters["ms_total"] = ms(phases.total) / n;
}

#ifdef BRANDOR_BENCH_BULLET
// One scene in Bullet: each iteration builds the scene in this library (untimed, with its warm-up
// steps, so both engines start from the same bodies), copies it into Bullet and times Bullet's steps.
void run_bullet_scene(benchmark::State& state, SceneKind kind) {
    const std::size_t steps = steps_of(kind);
    double step_seconds = 0.0;
    double contacts = 0.0;
    std::size_t bodies = 0;
    std::size_t samples = 0;

    for (auto _ : state) {
        std::unique_ptr<brandor_bench::BulletScene> peer;
        {
            brandor::World world;
            const brandor::StepSettings settings;
            const std::vector<brandor::RigidBodyHandle> handles = brandor_scenes::build_scene(world, kind);
            bodies = handles.size();
            for (std::size_t s = 0; s < warmup_steps_of(kind); ++s) world.step(brandor_scenes::SCENE_TIME_STEP, settings);
            peer = std::make_unique<brandor_bench::BulletScene>(world);
        }

        double elapsed = 0.0;
        for (std::size_t s = 0; s < steps; ++s) {
            const auto begin = std::chrono::steady_clock::now();
            peer->step(brandor_scenes::SCENE_TIME_STEP);
            elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            contacts += static_cast<double>(peer->contact_count());
            ++samples;
        }
        state.SetIterationTime(elapsed);
        step_seconds += elapsed;
    }

    const double n = static_cast<double>(samples);
    state.counters["ms_per_step"] = step_seconds * 1.0e3 / n;
    state.counters["contacts"] = contacts / n;
    state.counters["bodies"] = static_cast<double>(bodies);
}
#endif

// Steps per run of a scene on blocks, and the untimed steps before them, which let the bodies settle.
constexpr std::size_t VOXEL_STEPS = 120;
constexpr std::size_t VOXEL_WARMUP_STEPS = 30;

// One scene on blocks at one worker count, timed as `run_scene` times the others; the touching pairs
// (block pairs, for the boxes on blocks) are counted after each timed step, outside the timing.
void run_voxel_scene(benchmark::State& state, brandor_scenes::VoxelSceneKind kind, int workers) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    double step_seconds = 0.0;
    double pairs = 0.0;
    double contacts = 0.0;
    brandor::PipelineTimings phases;
    std::size_t bodies = 0;
    std::size_t samples = 0;

    for (auto _ : state) {
        brandor_scenes::VoxelWorld world;
        const std::vector<brandor::RigidBodyHandle> handles = brandor_scenes::build_voxel_scene(world, kind);
        brandor_scenes::keep_awake(world, handles);
        bodies = handles.size();
        for (std::size_t s = 0; s < VOXEL_WARMUP_STEPS; ++s) world.step(brandor_scenes::SCENE_TIME_STEP);
        world.set_counting(true);

        double elapsed = 0.0;
        for (std::size_t s = 0; s < VOXEL_STEPS; ++s) {
            const auto begin = std::chrono::steady_clock::now();
            world.step(brandor_scenes::SCENE_TIME_STEP);
            elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            pairs += static_cast<double>(brandor_scenes::touching_block_pairs(world));
            contacts += static_cast<double>(brandor_scenes::solver_contact_count(world));
            const brandor::PipelineTimings& t = world.simulation().read()->pipeline.timings();
            phases.user_changes += t.user_changes;
            phases.broad_phase += t.broad_phase;
            phases.narrow_phase += t.narrow_phase;
            phases.islands += t.islands;
            phases.solver += t.solver;
            phases.ccd += t.ccd;
            phases.advance += t.advance;
            phases.total += t.total;
            ++samples;
        }
        state.SetIterationTime(elapsed);
        step_seconds += elapsed;
    }

    const double n = static_cast<double>(samples);
    state.counters["ms_per_step"] = step_seconds * 1.0e3 / n;
    state.counters["touching_pairs"] = pairs / n;
    state.counters["us_per_pair"] = pairs > 0.0 ? step_seconds * 1.0e6 / pairs : 0.0;
    state.counters["us_narrow_per_pair"] = pairs > 0.0 ? ms(phases.narrow_phase) * 1.0e3 / pairs : 0.0;
    state.counters["contacts"] = contacts / n;
    state.counters["awake"] = static_cast<double>(bodies);
    state.counters["bodies"] = static_cast<double>(bodies);
    state.counters["heap_per_body"] = 0.0;
    state.counters["workers"] = workers;
    state.counters["ms_user_changes"] = ms(phases.user_changes) / n;
    state.counters["ms_broad_phase"] = ms(phases.broad_phase) / n;
    state.counters["ms_narrow_phase"] = ms(phases.narrow_phase) / n;
    state.counters["ms_islands"] = ms(phases.islands) / n;
    state.counters["ms_solver"] = ms(phases.solver) / n;
    state.counters["ms_ccd"] = ms(phases.ccd) / n;
    state.counters["ms_advance"] = ms(phases.advance) / n;
    state.counters["ms_total"] = ms(phases.total) / n;
}

// Registers every scene at every worker count, and then in the peer engine, scene by scene; then the
// scenes on blocks.
void register_scenes() {
    for (const SceneKind kind : brandor_scenes::ALL_SCENES) {
        const std::string scene(brandor_scenes::scene_name(kind));
        for (const int workers : {1, 2, 4, 8}) {
            const std::string name = "step/" + scene + "/workers:" + std::to_string(workers);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [kind, workers](benchmark::State& state) { run_scene(state, kind, workers); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3);
        }
#ifdef BRANDOR_BENCH_BULLET
        benchmark::RegisterBenchmark(("bullet/" + scene).c_str(),
                                     [kind](benchmark::State& state) { run_bullet_scene(state, kind); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3);
#endif
    }
    for (const brandor_scenes::VoxelSceneKind kind : brandor_scenes::ALL_VOXEL_SCENES) {
        for (const int workers : {1, 8}) {
            const std::string name = "step/" + std::string(brandor_scenes::voxel_scene_name(kind)) +
                                     "/workers:" + std::to_string(workers);
            benchmark::RegisterBenchmark(name.c_str(), [kind, workers](benchmark::State& state) {
                run_voxel_scene(state, kind, workers);
            })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1)
                ->Repetitions(3);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_scenes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
