// The pipeline's optional phase timers: off by default and then left at zero; on, each step zeroes
// them and fills them with disjoint phases that fit inside the step's total.

#include <gtest/gtest.h>

#include <cstdint>

#include "scenes/benchmark_scenes.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using test_support::TestWorld;

// The sum of every phase but the total, nanoseconds.
uint64_t phase_sum(const PipelineTimings& t) {
    return t.user_changes + t.broad_phase + t.narrow_phase + t.islands + t.solver + t.ccd + t.advance;
}

TEST(PipelineTimings, StayZeroWhileCountingIsOff) {
    TestWorld world;
    brandor_scenes::add_wall_pyramid(world, 4, fendry3d::Vec3::zeros());
    brandor_scenes::add_floor(world);
    EXPECT_FALSE(world.pipeline.counting());
    world.step_n(5, brandor_scenes::SCENE_TIME_STEP);
    EXPECT_EQ(world.pipeline.timings().total, 0u);
    EXPECT_EQ(phase_sum(world.pipeline.timings()), 0u);
}

TEST(PipelineTimings, PhasesFitInsideTheStepAndRestartEachStep) {
    TestWorld world;
    brandor_scenes::add_wall_pyramid(world, 4, fendry3d::Vec3::zeros());
    brandor_scenes::add_floor(world);
    world.pipeline.set_counting(true);
    for (int s = 0; s < 5; ++s) {
        world.step(brandor_scenes::SCENE_TIME_STEP);
        const PipelineTimings& t = world.pipeline.timings();
        EXPECT_GT(t.total, 0u) << "step " << s;
        EXPECT_GT(t.solver, 0u) << "step " << s;
        // The phases are timed one after another inside the step's own timer, so together they can
        // never exceed it; a counter that kept last step's time would soon break this.
        EXPECT_LE(phase_sum(t), t.total) << "step " << s;
    }

    world.pipeline.set_counting(false);
    const PipelineTimings before = world.pipeline.timings();
    world.step(brandor_scenes::SCENE_TIME_STEP);
    // Switched off, a step leaves the last counted values alone.
    EXPECT_EQ(world.pipeline.timings().total, before.total);
}

}  // namespace
}  // namespace brandor
