// Staged runs on several threads: every item of every stage runs exactly once, a stage sees all the
// writes of the stages before it (also when the caller lays a phase out in pieces), a stage marked
// to run beside the one before it still waits for what that one waits for, and a failing item
// stops the run and reaches the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <oneapi/tbb/task_group.h>

#include "engine/brandor/dynamics/solver/staged_run.hpp"
#include "fendry3d/panic.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/workers.hpp"

namespace brandor {
namespace {

using test_support::with_workers;

constexpr uint32_t ITEMS = 1000;

// Three stages over ITEMS items: stage 0 writes a[i] = i + 1; stage 1 reads a neighbour's value
// written by another chunk of stage 0 (b[i] = a[i + 1 wrapped]); stage 2, beside stage 1, reads
// stage 0's own item (c[i] = 2 a[i]); stage 3 sums b and c, which needs both stages done.
struct Pipeline {
    std::vector<uint32_t> a = std::vector<uint32_t>(ITEMS, 0), b = a, c = a, d = a;
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(4 * ITEMS);

    void operator()(const WorkStage& stage, uint32_t begin, uint32_t end) {
        for (uint32_t i = begin; i < end; ++i) {
            runs[stage.kind * ITEMS + i].fetch_add(1);
            switch (stage.kind) {
                case 0:
                    a[i] = i + 1;
                    break;
                case 1:
                    b[i] = a[(i + 1) % ITEMS];
                    break;
                case 2:
                    c[i] = 2 * a[i];
                    break;
                default:
                    d[i] = b[i] + c[i];
                    break;
            }
        }
    }
};

// The pipeline's four stages, in chunks of 7, 13, 5 and 64 items.
void add_pipeline_stages(StagedRun& run) {
    run.add(0, 0, ITEMS, 7, true);
    run.add(1, 0, ITEMS, 13, true);
    run.add(2, 0, ITEMS, 5, false);
    run.add(3, 0, ITEMS, 64, true);
}

// Every item's result is what the stages in order give, and every item ran exactly once.
void expect_pipeline_done(const Pipeline& p, int workers) {
    for (uint32_t i = 0; i < ITEMS; ++i) {
        ASSERT_EQ(p.d[i], (i + 1) % ITEMS + 1 + 2 * (i + 1)) << "item " << i << " with " << workers << " workers";
    }
    for (const std::atomic<int>& r : p.runs) ASSERT_EQ(r.load(), 1) << "an item ran other than once";
}

TEST(StagedRunTest, StagesSeeTheWritesOfEveryEarlierStageOnAnyNumberOfThreads) {
    for (const int workers : {1, 2, 8}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            StagedRun run;
            add_pipeline_stages(run);
            Pipeline p;
            with_workers(workers, [&] { run.run(p); });
            expect_pipeline_done(p, workers);
        }
    }
}

TEST(StagedRunTest, PhasesOfFewerChunksThanThreadsOpenTheNextOnes) {
    // Phases of 10, 1 (with 2 beside it) and 3 chunks: in the narrow ones most threads own nothing
    // and only wait, and the one-chunk phase's owner may be any thread, or late.
    for (const int workers : {2, 3, 8, 12}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            StagedRun run;
            run.add(0, 0, ITEMS, 100, true);
            run.add(1, 0, ITEMS, ITEMS, true);
            run.add(2, 0, ITEMS, 500, false);
            run.add(3, 0, ITEMS, 334, true);
            Pipeline p;
            with_workers(workers, [&] { run.run(p); });
            expect_pipeline_done(p, workers);
        }
    }
}

TEST(StagedRunTest, StagesOfPiecesCoverTheirRangesOnAnyNumberOfThreads) {
    // The same pipeline with stages 1 and 3 each made of four stages of a quarter of the items, the
    // first of them after a barrier: one phase laid out by the caller, as a thread-by-thread split is.
    for (const int workers : {1, 2, 8}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            StagedRun run;
            run.add(0, 0, ITEMS, 7, true);
            for (uint32_t q = 0; q < 4; ++q) run.add_pieces(1, 0, ITEMS * q / 4, ITEMS * (q + 1) / 4, 3, q == 0);
            run.add(2, 0, ITEMS, 5, false);
            for (uint32_t q = 4; q-- > 0;) run.add_pieces(3, 0, ITEMS * q / 4, ITEMS * (q + 1) / 4, 2, q == 3);
            Pipeline p;
            with_workers(workers, [&] { run.run(p); });
            expect_pipeline_done(p, workers);
        }
    }
}

TEST(StagedRunTest, ARunLaidOutAgainRunsWhatItsNewListHoldsAndNothingOfTheOldOne) {
    // One list laid out three times, as a solver lays out its run every step: longer, then shorter
    // and different, then as the first again.
    for (const int workers : {1, 2, 8}) {
        StagedRun run;
        add_pipeline_stages(run);
        Pipeline first;
        with_workers(workers, [&] { run.run(first); });
        expect_pipeline_done(first, workers);

        run.clear();
        run.add(0, 0, ITEMS, 100, true);
        run.add(2, 0, ITEMS, 9, true);
        EXPECT_EQ(run.chunk_count(), 10u + 112u);
        Pipeline second;
        with_workers(workers, [&] { run.run(second); });
        for (uint32_t i = 0; i < ITEMS; ++i) {
            ASSERT_EQ(second.c[i], 2 * (i + 1)) << "item " << i << " with " << workers << " workers";
            ASSERT_EQ(second.b[i] + second.d[i], 0u) << "a stage of the old list ran with " << workers << " workers";
            ASSERT_EQ(second.runs[i].load(), 1);
            ASSERT_EQ(second.runs[2 * ITEMS + i].load(), 1);
        }

        run.clear();
        add_pipeline_stages(run);
        Pipeline third;
        with_workers(workers, [&] { run.run(third); });
        expect_pipeline_done(third, workers);
    }
}

TEST(StagedRunTest, ARunReusedOnOtherNumbersOfThreadsWaitsForItsOwnChunksOnly) {
    // One run, run again and again on pools of other widths, some wider than the threads that keep
    // a count of their own (so that several threads share one): what the threads counted in an
    // earlier run, on more or fewer threads, must not open a phase of this one.
    StagedRun run;
    add_pipeline_stages(run);
    for (int repeat = 0; repeat < 4; ++repeat) {
        for (const int workers : {8, 20, 3, 20, 2, 17, 8}) {
            Pipeline p;
            with_workers(workers, [&] { run.run(p); });
            expect_pipeline_done(p, workers);
        }
    }
}

TEST(StagedRunTest, AThreadHeldElsewhereLeavesItsShareToTheOthers) {
    // One of the pool's four threads is kept busy for the whole run, so the run's fourth thread
    // starts only once another one is free: the others must take its chunks phase by phase, or the
    // first barrier would never open.
    with_workers(4, [] {
        std::atomic<bool> held{false}, release{false}, gave_up{false};
        tbb::task_group busy;
        busy.run([&] {
            held.store(true);
            // Held until the run is done; a run that waited for this thread would only end here.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release.load()) {
                if (std::chrono::steady_clock::now() > give_up) {
                    gave_up.store(true);
                    break;
                }
                std::this_thread::yield();
            }
        });
        while (!held.load()) std::this_thread::yield();
        StagedRun run;
        add_pipeline_stages(run);
        Pipeline p;
        run.run(p);
        release.store(true);
        busy.wait();
        EXPECT_FALSE(gave_up.load()) << "the run waited for the thread held elsewhere";
        expect_pipeline_done(p, 4);
    });
}

TEST(StagedRunTest, ChunksFollowTheGrainAndEmptyStagesAddNone) {
    StagedRun run;
    run.add(0, 0, 10, 4, true);
    run.add(1, 0, 0, 4, true);
    run.add(2, 0, 3, 0, true);
    EXPECT_EQ(run.chunk_count(), 3u + 0u + 3u);
    // Pieces: as many as asked, at most one per item, none for an empty range.
    run.add_pieces(3, 0, 10, 17, 3, true);
    run.add_pieces(4, 0, 0, 2, 5, true);
    run.add_pieces(5, 0, 5, 5, 3, true);
    EXPECT_EQ(run.chunk_count(), 6u + 3u + 2u + 0u);
    run.clear();
    EXPECT_EQ(run.chunk_count(), 0u);
}

TEST(StagedRunTest, AFailingItemStopsTheRunAndReachesTheCaller) {
    for (const int workers : {1, 8}) {
        StagedRun run;
        run.add(0, 0, ITEMS, 8, true);
        run.add(1, 0, ITEMS, 8, true);
        std::atomic<int> second_stage_items{0};
        const std::string message = test_support::panic_message([&] {
            with_workers(workers, [&] {
                run.run([&](const WorkStage& stage, uint32_t begin, uint32_t end) {
                    if (stage.kind == 1) second_stage_items.fetch_add(static_cast<int>(end - begin));
                    if (stage.kind == 0 && begin <= 500 && 500 < end) fendry3d::panic("item 500 failed");
                });
            });
        });
        EXPECT_EQ(message, "item 500 failed") << workers << " workers";
        EXPECT_EQ(second_stage_items.load(), 0) << "a stage after the failure ran with " << workers << " workers";
    }
}

}  // namespace
}  // namespace brandor
