/*
 * Drives the native entry points the way the host would and checks two things after each call: the
 * message it left as a pending exception, and the state behind the handle it returned. A test gets
 * a chart from initialize, finds its scene in LIVE_SCENES by that handle, steps or configures it,
 * and disposes of it at the end. Charts that are alive together share one world, so the tests look
 * through any of their scenes at the same simulation, side state, report buffers and manifold
 * records. Step settings sit in PHYSICS_STATE, outside any world, which is why tests that change
 * them put ordinary values back.
 */
#include "brandor/src/lib.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/nuv_world_registry.hpp"
#include "brandor/src/scene.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// The entry points driven as the host drives them, through a stand-in for the host's native
// interface. The physics state and the logger are process-wide, so each test leaves no chart behind.

namespace vlx_brandor {
namespace {

using testing::FakeJni;

// A jclass as second argument marks the entry points as static native methods. No expectation here
// depends on the class, so null serves for all calls.
constexpr jclass HOST_CLASS = nullptr;

// Only the vertical gravity varies between tests; the closing 0.1 is the body damping. The result
// is the chart's handle, or 0 when the call ended in an exception.
jlong initialize(FakeJni& jni, double gy = -9.81) {
    return Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, gy, 0.0, 0.1);
}

// Takes any number: BeforeInitialize passes 0 and a handle that was never handed out and expects
// no exception for either.
void dispose(FakeJni& jni, jlong scene) { Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, scene); }

void step(FakeJni& jni, jlong scene, double dt) {
    Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, scene, dt);
}

// The message of the exception the last call threw, "" when it threw none; the host's catch.
std::string thrown(FakeJni& jni) {
    // Taking the message and lowering the pending flag are two steps, and both are needed: with
    // the flag still up, the next call through this environment would start with an exception
    // outstanding.
    std::string message = jni.take_thrown_message().value_or("");
    jni.pending = false;
    return message;
}

// Returns a copy, so a value taken before a call can be compared with the state after it. A chart
// must have been initialized in this process, or there is no state to read.
brandor::StepSettings settings() { return physics_state().read()->step_settings; }
std::uint64_t min_island_size() { return physics_state().read()->min_island_size; }

// Floats are compared exactly, because the question is whether anything was stored and not whether
// two values are close. A field added to StepSettings goes unnoticed by these tests until it is
// listed here as well.
bool same_settings(const brandor::StepSettings& a, const brandor::StepSettings& b) {
    return a.contact_frequency == b.contact_frequency && a.contact_damping == b.contact_damping &&
           a.solver_iterations == b.solver_iterations && a.pgs_iterations == b.pgs_iterations &&
           a.stabilization_iterations == b.stabilization_iterations;
}

TEST(BeforeInitialize, EverythingThatNeedsThePhysicsStateFails) {
    // An earlier test in the same process may have left the state set, and the calls below would
    // then fail with other messages or not at all.
    if (PHYSICS_STATE.load() != nullptr) GTEST_SKIP() << "needs a process in which nothing has initialized";
    FakeJni jni;
    Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, 30.0, 5.0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    Java_velatrix_brandor_Brandor3D_configSolverIterations(jni.env(), HOST_CLASS, 4, 1, 1);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    Java_velatrix_brandor_Brandor3D_configMinIslandSize(jni.env(), HOST_CLASS, 128);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    // The handle 0 is unusable too, yet the message names the physics state, so step looks for the
    // state before it looks at the handle. stepChartOnly below reports the handle, although there
    // is no state for it either.
    step(jni, 0, 0.05);
    EXPECT_EQ(thrown(jni), "Brandor native panic: No physics state!");
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: null scene handle");
    dispose(jni, 0);
    dispose(jni, 0x1234);
    EXPECT_EQ(thrown(jni), "");
    // The refused calls must not have created the state on the way, or a later call would find one
    // that no initialize had set up.
    EXPECT_EQ(PHYSICS_STATE.load(), nullptr);
    EXPECT_TRUE(jni.violations.empty());
}

TEST(Initialize, ChartsShareOneWorldUntilTheLastIsDisposed) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const jlong b = initialize(jni);
    ASSERT_EQ(thrown(jni), "");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);

    // The handle is the lookup key, cast to unsigned. These shared pointers keep the scenes alive
    // past dispose, which the expectations further down have to allow for.
    auto scene_a = LIVE_SCENES.find(static_cast<std::uint64_t>(a));
    auto scene_b = LIVE_SCENES.find(static_cast<std::uint64_t>(b));
    ASSERT_NE(scene_a, nullptr);
    ASSERT_NE(scene_b, nullptr);
    EXPECT_EQ(scene_a->world, scene_b->world);
    EXPECT_EQ(scene_a->world->simulation, scene_b->world->simulation);
    EXPECT_EQ(scene_a->world->side_state, scene_b->world->side_state);
    // Ids are counted per world from 0, so these two values also show that no chart of an earlier
    // test was still holding a world.
    EXPECT_EQ(scene_a->chart_id, 0);
    EXPECT_EQ(scene_b->chart_id, 1);
    EXPECT_EQ(scene_a->vm.get(), jni.vm());
    // The damping arrives as the double 0.1 and is kept as a float, so it has to be compared with
    // 0.1f; the double 0.1 would not be equal.
    EXPECT_EQ(scene_a->body_damping, 0.1f);
    EXPECT_EQ(scene_a->world->side_state->read()->chart_data.size(), 2u);
    EXPECT_EQ(scene_a->world->report_buffers->size(), 2u);
    EXPECT_NE(scene_a->report_buffer, scene_b->report_buffer);

    // The world is watched through a weak pointer so that the test itself does not keep it alive.
    // The side state and the buffers are held strongly, so they can still be inspected after the
    // scene pointers are gone.
    std::weak_ptr<WorldCore> world = scene_a->world;
    const std::shared_ptr<SideState> side = scene_a->world->side_state;
    const std::shared_ptr<ReportBufferMap> buffers = scene_a->world->report_buffers;
    const std::uint16_t chart_a = scene_a->chart_id;

    dispose(jni, a);
    // scene_a still keeps the scene object alive here, so the missing handle, chart data and
    // report buffer show that dispose removes them itself and does not leave it to the scene's
    // destructor.
    EXPECT_EQ(LIVE_SCENES.find(static_cast<std::uint64_t>(a)), nullptr);
    EXPECT_EQ(side->read()->chart_data.count(chart_a), 0u);
    EXPECT_EQ(buffers->count(chart_a), 0u);
    EXPECT_FALSE(world.expired());

    dispose(jni, b);
    EXPECT_FALSE(world.expired());  // this test's own references to the scenes still hold it
    scene_a.reset();
    scene_b.reset();
    // With both scenes disposed of and the test's pointers dropped, nothing may own the world any
    // more; a leftover owner would keep its simulation alive and hand it to the next chart.
    EXPECT_TRUE(world.expired());
    EXPECT_EQ(side.use_count(), 1);  // the side state went with the world but for this test's reference
    EXPECT_EQ(thrown(jni), "");
    EXPECT_TRUE(jni.violations.empty());
}

TEST(Initialize, TheWorldGoesWithItsLastChartAndANewOneStartsAtChartZero) {
    FakeJni jni;
    std::weak_ptr<WorldCore> first_world;
    {
        const jlong a = initialize(jni);
        const jlong b = initialize(jni);
        // The scene pointer is a temporary that ends with this statement and the world is kept
        // weakly, so the two disposals alone decide when the world ends.
        first_world = LIVE_SCENES.find(static_cast<std::uint64_t>(a))->world;
        dispose(jni, b);
        dispose(jni, a);
    }
    EXPECT_TRUE(first_world.expired());
    // The registry refers to the world weakly as well. Once that reference has expired, the next
    // initialize has no world to join and must build one.
    EXPECT_TRUE(REGISTRY.world.expired());

    const jlong c = initialize(jni);
    const auto scene_c = LIVE_SCENES.find(static_cast<std::uint64_t>(c));
    ASSERT_NE(scene_c, nullptr);
    EXPECT_EQ(scene_c->chart_id, 0);
    // The counter stands at the next id to try. The first world had handed out 0 and 1 and stood
    // at 2, so a 1 here shows that the new world counts from the start.
    EXPECT_EQ(scene_c->world->chart_counter.load(), 1u);
    dispose(jni, c);
    EXPECT_EQ(thrown(jni), "");
}

TEST(Initialize, AChartIdStillHeldByALiveChartIsPassedOver) {
    FakeJni jni;
    const jlong kept = initialize(jni);
    const auto first = LIVE_SCENES.find(static_cast<std::uint64_t>(kept));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->chart_id, 0);
    // The entry under key 7 marks the data of chart 0. If the later chart took over the id, or its
    // disposal cleared the wrong chart, this entry would be missing below.
    first->world->side_state->write()->chart_data[0].chunks.try_emplace(7, std::vector<dovrak::BlockEntry>(4096));
    // 65536 charts later the counter names chart 0 again, which is still live.
    first->world->chart_counter.store(std::uint64_t{1} << 16);
    const jlong later = initialize(jni);
    const auto second = LIVE_SCENES.find(static_cast<std::uint64_t>(later));
    ASSERT_NE(second, nullptr);
    // The counter 65536 cut to 16 bits is 0, which the first chart holds, so it is passed over;
    // 65537 gives 1, which is free.
    EXPECT_EQ(second->chart_id, 1);

    // Disposing the later chart leaves the live chart its sections and its report buffer.
    dispose(jni, later);
    EXPECT_EQ(first->world->side_state->read()->chart_data.at(0).chunks.count(7), 1u);
    {
        // The accessor keeps the map entry locked for as long as it lives. The block ends it
        // before dispose has to erase that same entry, which would otherwise wait for a lock held
        // by its own thread.
        ReportBufferMap::const_accessor slot;
        ASSERT_TRUE(first->world->report_buffers->find(slot, 0));
        EXPECT_EQ(slot->second, first->report_buffer);
    }
    dispose(jni, kept);
    EXPECT_EQ(thrown(jni), "");
}

TEST(Initialize, AWorldWhoseEveryChartIdIsHeldTakesNoMoreCharts) {
    FakeJni jni;
    const jlong kept = initialize(jni);
    const auto first = LIVE_SCENES.find(static_cast<std::uint64_t>(kept));
    ASSERT_NE(first, nullptr);
    // Every other id held as by a live chart.
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id) {
        first->world->report_buffers->insert({static_cast<std::uint16_t>(id), nullptr});
    }
    const std::size_t live = LIVE_SCENES.size();
    EXPECT_EQ(initialize(jni), 0);
    EXPECT_EQ(thrown(jni), std::string("Brandor native panic: ") + TOO_MANY_CHARTS);
    // The refused chart must not stay registered: the host got 0 back and so has no handle with
    // which to dispose of it.
    EXPECT_EQ(LIVE_SCENES.size(), live);
    // The filler entries belong to no chart, so no dispose would take them out. They go before the
    // last real chart does.
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id) first->world->report_buffers->erase(static_cast<std::uint16_t>(id));
    dispose(jni, kept);
    EXPECT_EQ(thrown(jni), "");
}

// Gravity is fixed by the chart that builds the world. A chart joining later keeps its own value
// in chart_gravity, and the world's value stays as it was.
TEST(Initialize, TheWorldKeepsTheGravityOfTheChartThatBuiltIt) {
    FakeJni jni;
    const jlong earth = initialize(jni, -9.81);
    const jlong mars = initialize(jni, -3.7);
    // The scene of the second chart shows both values side by side, since its world pointer leads
    // to the world the first chart built.
    const auto scene = LIVE_SCENES.find(static_cast<std::uint64_t>(mars));
    EXPECT_EQ(scene->world->gravity, (fendry3d::Vec3{0.0f, -9.81f, 0.0f}));
    EXPECT_EQ(scene->chart_gravity, (fendry3d::Vec3{0.0f, -3.7f, 0.0f}));
    dispose(jni, mars);
    dispose(jni, earth);
}

TEST(Initialize, RefusesUnusableGravityAndDampingAndCreatesNothing) {
    FakeJni jni;
    const std::size_t live = LIVE_SCENES.size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, nan, 0.0, 0.0, 0.1), 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: gravity must be finite");
    // 1e300 is finite as a double but becomes infinite as a float, whose largest value is about
    // 3.4e38. It is refused like the NaN above, so the check has to cover the narrowed value.
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, 0.0, 1e300, 0.1), 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: gravity must be finite");
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, -1.0), 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: body damping must be finite and not negative");
    // One count after all the refusals is enough, because a scene left behind by any of them would
    // raise it.
    EXPECT_EQ(LIVE_SCENES.size(), live);
}

TEST(Initialize, FailsCleanlyWhenTheVirtualMachineIsUnavailable) {
    FakeJni jni;
    jni.fail_get_java_vm = true;
    EXPECT_EQ(initialize(jni), 0);
    EXPECT_EQ(thrown(jni), "Brandor native panic: the host virtual machine could not be obtained");
    // The failure must not leave a world behind either: a chart initialized next has to build its
    // own instead of joining one that nobody disposes of.
    EXPECT_TRUE(REGISTRY.world.expired());
}

TEST(Initialize, LogsTheWorldAndEachChart) {
    FakeJni jni;
    ::testing::internal::CaptureStdout();
    const jlong a = initialize(jni);
    // The gravity differs from that of the first chart on purpose, which makes this call log the
    // mismatch line expected below.
    const jlong b = initialize(jni, -1.62);
    dispose(jni, b);
    dispose(jni, a);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The search starts at the closing bracket of the field before the level, so the test does not
    // depend on what that field contains. The escape sequences around INFO switch the terminal
    // colour to green and back.
    EXPECT_NE(out.find("] [\x1b[32mINFO\x1b[0m] (vlx_brandor) NUV atlas: world created\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] [\x1b[32mINFO\x1b[0m] (vlx_brandor) Brandor scene initialized (atlas chart 0)\n"),
              std::string::npos);
    // Both vectors are printed from floats, with whole numbers written as 0.0 and the others in
    // their shortest form, -1.62 and not -1.6200000047.
    EXPECT_NE(out.find("(vlx_brandor) NUV atlas: chart gravity Vec3(0.0, -1.62, 0.0) differs from world gravity "
                       "Vec3(0.0, -9.81, 0.0) \u2014 the world steps with the FIRST chart's gravity "
                       "(assert-uniform, spec v3 \u00a75)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Brandor scene initialized (atlas chart 1)\n"), std::string::npos);
}

TEST(Step, RunsAfterEveryCheckAndLeavesTheSharedSettingsAlone) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const brandor::StepSettings before = settings();
    step(jni, a, 1.0 / 60.0);
    EXPECT_EQ(thrown(jni), "");
    // The time step is the step's own argument, not process-wide state.
    EXPECT_TRUE(same_settings(settings(), before));

    step(jni, 0, 0.25);
    EXPECT_EQ(thrown(jni), "Brandor native panic: null scene handle");
    // A number next to a live handle is not registered and must be refused by the lookup. The
    // message differs from that of the null handle, so the two cases can be told apart.
    step(jni, a + 8, 0.25);
    EXPECT_EQ(thrown(jni), "Brandor native panic: invalid scene handle");
    // Two of these values need care with narrowing. -1e-320 turns into a negative zero as a float,
    // so its sign has to be checked on the double; 1e300 turns into infinity, so finiteness has to
    // be checked for the float.
    for (double dt : {-0.05, -1e-320, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e300}) {
        step(jni, a, dt);
        EXPECT_EQ(thrown(jni), "Brandor native panic: time step must be finite and not negative") << dt;
    }
    EXPECT_TRUE(same_settings(settings(), before));  // a refused step stores nothing
    EXPECT_FALSE(PHYSICS_STATE.load()->poisoned());

    // Zero is the lower bound and is accepted: the step runs without moving time on. The
    // concurrency test below relies on this for its idle thread.
    step(jni, a, 0.0);
    EXPECT_EQ(thrown(jni), "");
    EXPECT_TRUE(same_settings(settings(), before));

    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, a);
    EXPECT_EQ(thrown(jni), "");
    dispose(jni, a);
    // The same number that worked before dispose is refused after it, by step and by stepChartOnly
    // alike.
    step(jni, a, 0.05);
    EXPECT_EQ(thrown(jni), "Brandor native panic: invalid scene handle");
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, a);
    EXPECT_EQ(thrown(jni), "Brandor native panic: invalid scene handle");
    // This step's exception is still pending while the violations are checked. Taking it
    // afterwards merely resets the environment, hence the discarded result.
    step(jni, a, 0.05);
    EXPECT_TRUE(jni.violations.empty());
    static_cast<void>(thrown(jni));
}

TEST(Step, ClearsTheManifoldRecordsBeforeThePipelineStep) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const auto scene = LIVE_SCENES.find(static_cast<std::uint64_t>(a));
    // The two records take the ids 0 and 1. The world has no bodies, so the step files no records
    // of its own and the count of 0 afterwards is the effect of the clearing alone.
    scene->world->manifold_records->insert(scene->world->manifold_records->take_id(), CorvelManifoldInfo{});
    scene->world->manifold_records->insert(scene->world->manifold_records->take_id(), CorvelManifoldInfo{});
    step(jni, a, 0.05);
    EXPECT_EQ(scene->world->manifold_records->records.size(), 0u);
    // The ids go on, so that a manifold kept from the last step finds no record of this one.
    EXPECT_EQ(scene->world->manifold_records->counter.load(), 2u);
    dispose(jni, a);
}

// A step used to empty the world's manifold records before taking the world, while a step through
// another chart of the same world could still be filing records into them.
TEST(Step, LeavesTheManifoldRecordsAloneWhileAnotherStepHoldsTheWorld) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const jlong b = initialize(jni);
    const auto scene = LIVE_SCENES.find(static_cast<std::uint64_t>(a));
    // Written by the stepping thread and read by this one while both run, so it has to be atomic.
    std::atomic<bool> stepped{false};
    // Declared outside the block because it can be joined only after the guards in the block are
    // gone; joining under them would wait for a thread that waits for them.
    std::thread stepper;
    {
        // Stands for a step through chart a in its pipeline step, filing a record.
        const SideState::WriteGuard side = scene->world->side_state->write();
        // The side state is taken before the simulation, the order the reading blocks in these
        // tests use too. Taking the two in opposite orders on two threads could leave each waiting
        // for the other.
        const SimulationWorld::WriteGuard simulation = scene->world->simulation->write();
        scene->world->manifold_records->insert(scene->world->manifold_records->take_id(), CorvelManifoldInfo{});
        stepper = std::thread([b, &stepped] {
            // A JNIEnv belongs to a single thread, so the stepping thread brings its own
            // environment instead of sharing the outer one.
            FakeJni other;
            step(other, b, 0.05);
            EXPECT_EQ(thrown(other), "");
            stepped = true;
        });
        // The pause gives the other thread time to reach the locks. A step that emptied the
        // records before waiting for the world would leave 0 of them here instead of 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stepped.load());
        EXPECT_EQ(scene->world->manifold_records->records.size(), 1u);
    }
    stepper.join();
    // Once the guards are released the waiting step takes the world, and only then clears the
    // record filed above.
    EXPECT_EQ(scene->world->manifold_records->records.size(), 0u);
    dispose(jni, b);
    dispose(jni, a);
    EXPECT_TRUE(jni.violations.empty());
}

// Two host threads step the one world through two charts with different time steps. Each step
// used to store its time step, let go of the physics state and take it again, so it could run
// with the time step the other thread had stored meanwhile. A free-falling box counts the time
// the world was stepped: exactly that of the non-zero steps.
TEST(Step, EachStepRunsWithItsOwnTimeStepWhileOthersStepConcurrently) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const jlong b = initialize(jni);
    Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, a, 1,
                                              jni.double_array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0}), 0.5, 0.5, 0.5,
                                              1.0);
    ASSERT_EQ(thrown(jni), "");
    constexpr int STEPS = 400;
    constexpr double DT = 0.01;
    // Each run has its own environment, since both lambdas execute on different threads. A failed
    // ASSERT returns from the lambda only and so ends just that thread's loop.
    const auto run = [](jlong chart, double dt) {
        FakeJni own;
        for (int i = 0; i < STEPS; ++i) {
            step(own, chart, dt);
            ASSERT_EQ(thrown(own), "");
        }
    };
    // The zero steps must add nothing to the fall. Were one of them to run with the other thread's
    // 0.01, the box would end up too fast; the other way round, too slow.
    std::thread idle(run, a, 0.0);
    std::thread moving(run, b, DT);
    idle.join();
    moving.join();

    float fall_speed = 0.0f;
    {
        // Both threads are joined, but the guards are still confined to this block so that they
        // are released before the charts are disposed of below.
        const auto scene = LIVE_SCENES.find(static_cast<std::uint64_t>(a));
        const SideState::ReadGuard side = scene->world->side_state->read();
        const SimulationWorld::ReadGuard simulation = scene->world->simulation->read();
        const brandor::RigidBody* box = find_body(*side, *simulation, 1);
        ASSERT_NE(box, nullptr);
        fall_speed = box->linear_velocity.y;
    }
    // One step more or less would be off by 9.81 · 0.01 m/s.
    EXPECT_NEAR(fall_speed, -9.81 * DT * STEPS, 0.01);
    dispose(jni, b);
    dispose(jni, a);
}

TEST(Configuration, StoresAcceptedValuesNarrowed) {
    FakeJni jni;
    const jlong a = initialize(jni);
    // Neither 0.1 nor 0.7 has an exact binary form, so the equality with 0.1f and 0.7f below holds
    // only if the doubles were rounded to float before being stored.
    Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, 0.1, 0.7);
    Java_velatrix_brandor_Brandor3D_configSolverIterations(jni.env(), HOST_CLASS, 8, 2, 1);
    Java_velatrix_brandor_Brandor3D_configMinIslandSize(jni.env(), HOST_CLASS, 64);
    EXPECT_EQ(thrown(jni), "");
    const brandor::StepSettings s = settings();
    EXPECT_EQ(s.contact_frequency, 0.1f);
    EXPECT_EQ(s.contact_damping, 0.7f);
    EXPECT_EQ(s.solver_iterations, 8u);
    EXPECT_EQ(s.pgs_iterations, 2u);
    EXPECT_EQ(s.stabilization_iterations, 1u);
    EXPECT_EQ(min_island_size(), 64u);

    // The settings are process-wide, so later tests would otherwise run with the values stored
    // above.
    Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, 30.0, 5.0);
    Java_velatrix_brandor_Brandor3D_configSolverIterations(jni.env(), HOST_CLASS, 4, 1, 1);
    Java_velatrix_brandor_Brandor3D_configMinIslandSize(jni.env(), HOST_CLASS, 128);
    dispose(jni, a);
}

TEST(Configuration, RefusedValuesStoreNothing) {
    FakeJni jni;
    const jlong a = initialize(jni);
    const brandor::StepSettings before = settings();
    const std::uint64_t island_size_before = min_island_size();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct SoftnessCase {
        double frequency, ratio;
        const char* message;
    };
    // The order of the checks decides the message. 1e39 overflows to infinity as a float and 1e-60
    // underflows to zero, so they get the same messages as the values they turn into; 1e38 and
    // 1e-30 survive the narrowing and are stopped by the range checks.
    const SoftnessCase softness[] = {
        {-1.0, 5.0, "contact frequency must be finite and not negative"},
        {nan, 5.0, "contact frequency must be finite and not negative"},
        {inf, 5.0, "contact frequency must be finite and not negative"},
        {1e39, 5.0, "contact frequency must be finite and not negative"},
        {30.0, 0.0, "contact damping ratio must be finite and greater than zero"},
        {30.0, -2.0, "contact damping ratio must be finite and greater than zero"},
        {30.0, nan, "contact damping ratio must be finite and greater than zero"},
        {30.0, inf, "contact damping ratio must be finite and greater than zero"},
        {30.0, 1e-60, "contact damping ratio must be finite and greater than zero"},
        // Finite, but beyond the ranges in which the contact softness stays finite.
        {1e38, 5.0, "contact frequency must be at most 1e6 Hz"},
        {1.0001e6, 5.0, "contact frequency must be at most 1e6 Hz"},
        {30.0, 1e-30, "contact damping ratio must be within 0.001 and 1e6"},
        {30.0, 9.99e-4, "contact damping ratio must be within 0.001 and 1e6"},
        {30.0, 1.0001e6, "contact damping ratio must be within 0.001 and 1e6"},
    };
    for (const SoftnessCase& c : softness) {
        Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, c.frequency, c.ratio);
        EXPECT_EQ(thrown(jni), std::string("Brandor native panic: ") + c.message) << c.frequency << " " << c.ratio;
    }
    struct IterationCase {
        jint solver, pgs, stabilization;
        const char* message;
    };
    // Each row has a single bad value. The rows with 129 and 33 lie one above the limits, and the
    // smallest jint has to be caught as negative before any conversion to unsigned, which would
    // turn it into 2147483648.
    const IterationCase iterations[] = {
        {-1, 1, 1, "solver iterations must not be negative"},
        {8, -1, 1, "PGS iterations must not be negative"},
        {8, 2, std::numeric_limits<jint>::min(), "stabilization iterations must not be negative"},
        // Every step of every world would pay for them.
        {std::numeric_limits<jint>::max(), 1, 1, "solver iterations must be at most 128"},
        {129, 1, 1, "solver iterations must be at most 128"},
        {4, 33, 1, "PGS iterations must be at most 32"},
        {4, 1, 33, "stabilization iterations must be at most 32"},
    };
    for (const IterationCase& c : iterations) {
        Java_velatrix_brandor_Brandor3D_configSolverIterations(jni.env(), HOST_CLASS, c.solver, c.pgs,
                                                               c.stabilization);
        EXPECT_EQ(thrown(jni), std::string("Brandor native panic: ") + c.message);
    }
    Java_velatrix_brandor_Brandor3D_configMinIslandSize(jni.env(), HOST_CLASS, -5);
    EXPECT_EQ(thrown(jni), "Brandor native panic: minimum island size must not be negative");

    // Compared once, after all the refused calls. This also covers the acceptable values that came
    // along in the same call as a bad one, which must not be stored on their own.
    EXPECT_TRUE(same_settings(settings(), before));
    EXPECT_EQ(min_island_size(), island_size_before);
    EXPECT_FALSE(PHYSICS_STATE.load()->poisoned());
    EXPECT_TRUE(jni.violations.empty());
    dispose(jni, a);
}

// The extreme contact softness values that are accepted keep two boxes in contact finite.
TEST(Configuration, TheExtremeAcceptedSoftnessKeepsContactsFinite) {
    struct Case {
        double frequency, ratio;
    };
    // The rows combine the ends of the accepted ranges, 0 and 1e6 Hz with 0.001 and 1e6 for the
    // ratio. The last row is the ordinary setting, as a comparison.
    const Case cases[] = {{1e6, 5.0}, {30.0, 1e-3}, {0.0, 1e-3}, {1e6, 1e6}, {1e6, 1e-3}, {30.0, 5.0}};
    for (const Case& c : cases) {
        FakeJni jni;
        const jlong a = initialize(jni);
        Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, c.frequency, c.ratio);
        ASSERT_EQ(thrown(jni), "") << c.frequency << " " << c.ratio;
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, a, 1,
                                                  jni.double_array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0}), 0.5, 0.5, 0.5,
                                                  1.0);
        // The centres are 0.9 apart and the half extents are 0.5, so the boxes overlap by 0.1 and
        // are in contact from the first step.
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, a, 2,
                                                  jni.double_array({0.0, 0.9, 0.0, 0.0, 0.0, 0.0, 1.0}), 0.5, 0.5, 0.5,
                                                  1.0);
        for (int i = 0; i < 5; ++i) step(jni, a, 0.05);
        ASSERT_EQ(thrown(jni), "");
        {
            const auto scene = LIVE_SCENES.find(static_cast<std::uint64_t>(a));
            const SideState::ReadGuard side = scene->world->side_state->read();
            const SimulationWorld::ReadGuard simulation = scene->world->simulation->read();
            for (jint id : {1, 2}) {
                // The pointer leads into the simulation, so it may be used only while both guards
                // are held.
                const brandor::RigidBody* box = find_body(*side, *simulation, id);
                ASSERT_NE(box, nullptr);
                EXPECT_TRUE(box->position.is_finite() && box->linear_velocity.is_finite())
                    << c.frequency << " " << c.ratio << " box " << id;
            }
        }
        dispose(jni, a);
    }
    // The table happens to end on 30 and 5 already. Setting them again keeps later tests
    // independent of the order of its rows, and it takes a live chart because the loop has
    // disposed of its own.
    FakeJni jni;
    const jlong a = initialize(jni);
    Java_velatrix_brandor_Brandor3D_configFrequencyAndDamping(jni.env(), HOST_CLASS, 30.0, 5.0);
    dispose(jni, a);
}

TEST(Initialize, ChartSixteenWarnsOnceAboutSharedCollisionBits) {
    FakeJni jni;
    std::vector<jlong> charts;
    ::testing::internal::CaptureStderr();
    // These are the ids 0 to 15, one for each of the 16 group bits, so nothing may be printed yet.
    for (int i = 0; i < 16; ++i) charts.push_back(initialize(jni));
    const std::string before = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // Chart 16 falls on the bit of chart 0 and causes the warning. Chart 17 shares a bit with
    // chart 1 but must print nothing more, which the exact comparison below checks.
    charts.push_back(initialize(jni));
    charts.push_back(initialize(jni));
    const std::string after = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, "");
    EXPECT_EQ(after,
              "[nuv-natives] WARNING: chart id 16 exceeds 16 group bits; charts 16 apart share a collision-group bit "
              "and are no longer isolated\n");
    // Disposing of all the charts ends the world, so the next test begins again at chart 0 with
    // the bits unshared.
    for (jlong chart : charts) dispose(jni, chart);
    EXPECT_EQ(thrown(jni), "");
}

}  // namespace
}  // namespace vlx_brandor
