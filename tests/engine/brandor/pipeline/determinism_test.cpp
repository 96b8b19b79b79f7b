// The same scene, stepped with 1 and with 8 worker threads, ends bit-identical; so do two runs with
// 8 workers. The narrow phase and the island solves run on the pool, so any result that depended on
// which thread finished first would show up here as a difference in some body's pose or velocity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "scenes/benchmark_scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"
#include "tests/support/workers.hpp"

namespace brandor {
namespace {

using test_support::TestWorld;

// One scene of the table: how to build it, how long to step it, and the island sizes that make the
// optimizer cut it into many islands (the default sizes would keep a scene this small in one).
struct DeterminismCase {
    std::string name;
    std::function<std::vector<RigidBodyHandle>(TestWorld&)> build;
    std::size_t steps = 0;
    uint64_t merge_size = 16;
    uint64_t split_size = 64;
    // Fewest awake islands the run must reach at some step, so the parallel solve is really tested.
    std::size_t min_islands = 1;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const DeterminismCase& c, std::ostream* os) { *os << c.name; }

// What a run leaves behind: the bits of every body's pose and velocities, in insertion order (per
// body: rotation x, y, z, w, translation x, y, z, linear velocity, angular velocity), and the most
// awake islands seen in one step.
struct RunResult {
    std::vector<uint32_t> bits;
    std::size_t most_islands = 0;
};

// Floats recorded per body.
constexpr std::size_t FLOATS_PER_BODY = 13;

// Builds and steps the case in an arena of `workers` threads, with the pool limited to as many.
RunResult run(const DeterminismCase& c, int workers) {
    RunResult result;
    test_support::with_workers(workers, [&] {
        TestWorld world;
        world.islands.set_merge_size(c.merge_size);
        world.islands.set_split_size(c.split_size);
        const std::vector<RigidBodyHandle> handles = c.build(world);
        for (std::size_t s = 0; s < c.steps; ++s) {
            world.step(brandor_scenes::SCENE_TIME_STEP);
            result.most_islands = std::max(result.most_islands, world.islands.active_island_count());
        }
        std::vector<float> values;
        values.reserve(handles.size() * FLOATS_PER_BODY);
        for (const RigidBodyHandle handle : handles) {
            const RigidBody& body = world.body(handle);
            const fendry3d::Pose& pose = body.position;
            for (const float v : {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w,
                                  pose.translation.x, pose.translation.y, pose.translation.z, body.linear_velocity.x,
                                  body.linear_velocity.y, body.linear_velocity.z, body.angular_velocity.x,
                                  body.angular_velocity.y, body.angular_velocity.z})
                values.push_back(v);
        }
        result.bits = test_support::float_bits(values);
    });
    return result;
}

class DeterminismTest : public ::testing::TestWithParam<DeterminismCase> {};

TEST_P(DeterminismTest, OneAndEightWorkersEndBitIdentical) {
    const DeterminismCase& c = GetParam();
    const RunResult one = run(c, 1);
    const RunResult eight = run(c, 8);
    const RunResult eight_again = run(c, 8);

    EXPECT_GE(eight.most_islands, c.min_islands) << "the scene never had enough islands to solve in parallel";
    const std::string layout = " (index / " + std::to_string(FLOATS_PER_BODY) + " is the body)";
    test_support::expect_same_bits(eight.bits, one.bits, "8 workers against 1" + layout);
    test_support::expect_same_bits(eight_again.bits, eight.bits, "8 workers twice" + layout);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DeterminismTest,
    ::testing::Values(
        // 16 wall pyramids of 21 boxes on one floor: many islands, split and merged by the optimizer.
        DeterminismCase{"pyramid_field",
                        [](TestWorld& w) { return brandor_scenes::add_pyramid_field(w, 4, 6, 9.0f); }, 200, 16, 64,
                        8},
        // 216 tumbling boxes landing in one heap: islands merge as the boxes meet.
        DeterminismCase{"box_rain", [](TestWorld& w) { return brandor_scenes::add_box_rain(w, 6, 6, 7); }, 200,
                        16, 64, 2},
        // 216 boxes thrown together without gravity: a burst of contacts, then a scattering.
        DeterminismCase{"implosion", [](TestWorld& w) { return brandor_scenes::add_implosion(w, 6); }, 120, 16,
                        64, 1},
        // A square pyramid of 204 boxes on a floor: one island large enough that its solver sweeps go
        // colour by colour, split over the threads.
        DeterminismCase{"square_pyramid",
                        [](TestWorld& w) {
                            brandor_scenes::add_floor(w);
                            return brandor_scenes::add_square_pyramid(w, 8, fendry3d::Vec3::zeros());
                        },
                        60, 1024, 4096, 1},
        // The same pyramid struck by a fast box: the colours change from step to step as contacts
        // come and go.
        DeterminismCase{"struck_pyramid",
                        [](TestWorld& w) {
                            brandor_scenes::add_floor(w);
                            std::vector<RigidBodyHandle> handles =
                                brandor_scenes::add_square_pyramid(w, 8, fendry3d::Vec3::zeros());
                            RigidBodyBuilder striker = RigidBodyBuilder::dynamic();
                            striker.translation(fendry3d::Vec3(-12.0f, 1.5f, 0.3f));
                            striker.linear_velocity = fendry3d::Vec3(25.0f, 0.0f, 0.0f);
                            handles.push_back(brandor_scenes::add_box(w, striker, fendry3d::Vec3::repeat(0.5f), 5.0f));
                            return handles;
                        },
                        60, 1024, 4096, 1},
        // A square pyramid of 650 boxes struck by a fast box: one island with thousands of contact
        // pairs, looked up over the pool chunk by chunk, whose active pairs change from step to step
        // in some chunks and not in others.
        DeterminismCase{"struck_large_pyramid",
                        [](TestWorld& w) {
                            brandor_scenes::add_floor(w);
                            std::vector<RigidBodyHandle> handles =
                                brandor_scenes::add_square_pyramid(w, 12, fendry3d::Vec3::zeros());
                            RigidBodyBuilder striker = RigidBodyBuilder::dynamic();
                            striker.translation(fendry3d::Vec3(-16.0f, 2.5f, 0.3f));
                            striker.linear_velocity = fendry3d::Vec3(30.0f, 0.0f, 0.0f);
                            handles.push_back(brandor_scenes::add_box(w, striker, fendry3d::Vec3::repeat(0.5f), 5.0f));
                            return handles;
                        },
                        60, 1024, 4096, 1},
        // A square pyramid of 650 boxes on a loose plank: all 144 boxes of its bottom layer and the
        // floor push on the plank, more constraints on one body than there are colours. The first
        // colours are split over the threads; the many small colours after them, and the
        // constraints past the last colour, are swept one after the other.
        DeterminismCase{"pyramid_on_plank",
                        [](TestWorld& w) {
                            brandor_scenes::add_floor(w);
                            RigidBodyBuilder plank = RigidBodyBuilder::dynamic();
                            plank.translation(fendry3d::Vec3(0.0f, 0.25f, 0.0f));
                            std::vector<RigidBodyHandle> handles = {
                                brandor_scenes::add_box(w, plank, fendry3d::Vec3(6.0f, 0.25f, 6.0f), 200.0f)};
                            const std::vector<RigidBodyHandle> boxes =
                                brandor_scenes::add_square_pyramid(w, 12, fendry3d::Vec3(0.0f, 0.5f, 0.0f));
                            handles.insert(handles.end(), boxes.begin(), boxes.end());
                            return handles;
                        },
                        60, 1024, 4096, 1},
        // A hinged chain swinging from its anchor: joints, one island.
        DeterminismCase{"joint_chain",
                        [](TestWorld& w) {
                            return brandor_scenes::add_joint_chain(w, 40, fendry3d::Vec3(0.0f, 30.0f, 0.0f));
                        },
                        200, 16, 64, 1}),
    [](const ::testing::TestParamInfo<DeterminismCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brandor
