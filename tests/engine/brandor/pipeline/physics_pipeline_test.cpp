#include "engine/brandor/pipeline/physics_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "engine/brandor/dynamics/body_colliders.hpp"
#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/solver/fp_mode_scope.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"
#include "scenes/benchmark_scenes.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using test_support::expect_vec_near;
using test_support::panic_message;

using brandor_scenes::add_box;
using brandor_scenes::BoxDesc;
using test_support::TestWorld;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

// A unit box (half extents 0.5) of `mass` kg described by `body`.
RigidBodyHandle add_unit_box(TestWorld& world, const RigidBodyBuilder& body, float mass = 1.0f) {
    return add_box(world, body, Vec3(0.5f, 0.5f, 0.5f), mass);
}

RigidBodyBuilder dynamic_at(const Vec3& translation) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.translation(translation);
    return b;
}

// ---- Free fall ----------------------------------------------------------------------------------

struct FreeFallCase {
    float dt;
    int steps;
};

class FreeFall : public ::testing::TestWithParam<FreeFallCase> {};

// Semi-implicit Euler with N solver substeps of h = dt / N per step: after n substeps from rest
// v = g·h·n and y = y0 + g·h²·n(n+1)/2.
TEST_P(FreeFall, MatchesTheIntegratorsClosedForm) {
    const FreeFallCase c = GetParam();
    TestWorld world;
    const float y0 = 100.0f;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(1.0f, y0, -2.0f)));
    world.step_n(static_cast<std::size_t>(c.steps), c.dt);

    const double g = -9.81;
    const double n = static_cast<double>(world.settings.solver_iterations) * c.steps;
    const double h = static_cast<double>(c.dt) / static_cast<double>(world.settings.solver_iterations);
    const double t = static_cast<double>(c.dt) * c.steps;
    const RigidBody& body = world.body(box);

    EXPECT_NEAR(body.linear_velocity.y, g * t, 1e-4 * std::fabs(g * t));
    EXPECT_NEAR(body.position.translation.y, y0 + g * h * h * n * (n + 1.0) / 2.0, 1e-3);
    // Nothing but the height changes.
    EXPECT_EQ(body.linear_velocity.x, 0.0f);
    EXPECT_EQ(body.linear_velocity.z, 0.0f);
    EXPECT_EQ(body.position.translation.x, 1.0f);
    EXPECT_EQ(body.position.translation.z, -2.0f);
    EXPECT_EQ(body.angular_velocity, Vec3::zeros());
    EXPECT_EQ(body.position.rotation, Quat::identity());
    EXPECT_FALSE(body.is_sleeping());
}

INSTANTIATE_TEST_SUITE_P(Steps, FreeFall,
                         ::testing::Values(FreeFallCase{0.05f, 20}, FreeFallCase{1.0f / 60.0f, 60},
                                           FreeFallCase{0.1f, 10}, FreeFallCase{0.05f, 1}));

TEST(PhysicsPipeline, OneStepFromRestGivesGravityTimesTheStep) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 10.0f, 0.0f)), 3.0f);
    world.step(0.05f);
    EXPECT_NEAR(world.body(box).linear_velocity.y, -0.4905f, 1e-6f);
    // Four solver substeps of 0.0125 s: y = 10 + g h² (1 + 2 + 3 + 4).
    EXPECT_NEAR(world.body(box).position.translation.y, 10.0 - 9.81 * 0.0125 * 0.0125 * 10.0, 1e-6);
}

TEST(PhysicsPipeline, GravityScaleAndFixedBodies) {
    TestWorld world;
    RigidBodyBuilder light = dynamic_at(Vec3(0.0f, 10.0f, 0.0f));
    light.gravity_scale = 0.5f;
    const RigidBodyHandle scaled = add_unit_box(world, light);
    RigidBodyBuilder fixed = RigidBodyBuilder::fixed();
    fixed.translation(Vec3(5.0f, 10.0f, 0.0f));
    const RigidBodyHandle floor = add_unit_box(world, fixed);
    world.step_n(10, 0.05f);

    EXPECT_NEAR(world.body(scaled).linear_velocity.y, -9.81f * 0.5f * 0.5f, 1e-5f);
    EXPECT_EQ(world.body(floor).position.translation, Vec3(5.0f, 10.0f, 0.0f));
    EXPECT_EQ(world.body(floor).linear_velocity, Vec3::zeros());
    // A fixed body belongs to no island.
    EXPECT_EQ(world.body(floor).island_id, RigidBodyIds::NO_ISLAND);
}

// ---- Damping ------------------------------------------------------------------------------------

// The solver applies damping once per pipeline step as v / (1 + dt·c); the position moves with the
// undamped solver velocity of that step.
TEST(PhysicsPipeline, LinearDampingDecaysAsItsClosedForm) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3::zeros());
    b.linear_velocity = Vec3(2.0f, 0.0f, -1.0f);
    b.linear_damping = 0.5f;
    const RigidBodyHandle box = add_unit_box(world, b);

    const float dt = 0.05f;
    const int steps = 30;
    world.step_n(steps, dt);

    const double factor = 1.0 / (1.0 + dt * 0.5);
    const double decay = std::pow(factor, steps);
    // Travelled distance: dt · Σ_{j<k} v0 · factor^j.
    const double travelled = dt * (1.0 - decay) / (1.0 - factor);
    const RigidBody& body = world.body(box);
    expect_vec_near(body.linear_velocity, Vec3(2.0f * decay, 0.0f, -1.0f * decay), 1e-5);
    expect_vec_near(body.position.translation, Vec3(2.0f * travelled, 0.0f, -1.0f * travelled), 1e-4);
}

// With angular damping the spin decays like the linear velocity; the first-order quaternion step
// turns the body by 2·atan(h·ω/2) per solver substep (exactly, about a fixed axis).
TEST(PhysicsPipeline, AngularDampingDecaysAsItsClosedForm) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3::zeros());
    b.angular_velocity = Vec3(0.0f, 0.0f, 3.0f);
    b.angular_damping = 1.0f;
    const RigidBodyHandle box = add_unit_box(world, b);

    const float dt = 0.05f;
    const int steps = 12;
    world.step_n(steps, dt);

    const double factor = 1.0 / (1.0 + dt * 1.0);
    const double n = static_cast<double>(world.settings.solver_iterations);
    const double h = dt / n;
    double angle = 0.0;
    double omega = 3.0;
    for (int k = 0; k < steps; ++k) {
        angle += n * 2.0 * std::atan(h * omega / 2.0);
        omega *= factor;
    }
    const RigidBody& body = world.body(box);
    EXPECT_NEAR(body.angular_velocity.z, omega, 1e-5);
    EXPECT_NEAR(body.position.rotation.angle(), angle, 1e-4);
    expect_vec_near(body.position.rotation.imag().normalize(), Vec3::z_axis(), 1e-5);
    expect_vec_near(body.position.translation, Vec3::zeros(), 1e-6);
}

// ---- Locked axes --------------------------------------------------------------------------------

// Axes a caller locks between two steps hold from the next step on, though the locks were written
// straight into the body: that step's world mass follows them, not the one the last step ended with.
TEST(PhysicsPipeline, AxesLockedBetweenStepsHoldFromTheNextStep) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 5.0f, 0.0f)), 6.0f);
    world.body_mut(box).user_torque = Vec3(0.1f, 0.2f, 0.3f);
    const float dt = 0.05f;
    world.step_n(4, dt);
    ASSERT_NE(world.body(box).angular_velocity, Vec3::zeros());

    world.body_mut(box).locked_axes = LockedAxes::TRANSLATION_LOCKED | LockedAxes::ROTATION_LOCKED;
    const RigidBody before = world.body(box);
    world.step(dt);
    // Neither gravity nor the torque moves a body locked on every axis.
    EXPECT_EQ(world.body(box).linear_velocity, before.linear_velocity);
    EXPECT_EQ(world.body(box).angular_velocity, before.angular_velocity);
}

struct LockCase {
    const char* name;
    uint8_t locks;
    // Which linear and angular components may change.
    Vec3 linear_free;
    Vec3 angular_free;
};

class LockedAxesTest : public ::testing::TestWithParam<LockCase> {};

// A cube of side 1 and mass 6 has I = m·(1² + 1²)/12 = 1 about every axis, so a force F gives
// v = F/m·t and a torque τ gives ω = τ·t on the free axes; locked axes never move.
TEST_P(LockedAxesTest, LockedAxesFeelNoForceTorqueOrGravity) {
    const LockCase c = GetParam();
    TestWorld world;
    RigidBodyBuilder b = dynamic_at(Vec3(0.0f, 5.0f, 0.0f));
    b.locked_axes = LockedAxes(c.locks);
    const RigidBodyHandle box = add_unit_box(world, b, 6.0f);
    RigidBody& body = world.body_mut(box);
    body.user_force = Vec3(3.0f, 4.0f, 5.0f);
    body.user_torque = Vec3(0.1f, 0.2f, 0.3f);

    const float dt = 0.05f;
    const int steps = 10;
    const double t = dt * steps;
    world.step_n(steps, dt);

    const Vec3 accel(3.0f / 6.0f, 4.0f / 6.0f - 9.81f, 5.0f / 6.0f);
    const RigidBody& after = world.body(box);
    for (int a = 0; a < 3; ++a) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(after.linear_velocity[a], c.linear_free[a] * accel[a] * t, 1e-4);
        EXPECT_NEAR(after.angular_velocity[a], c.angular_free[a] * Vec3(0.1f, 0.2f, 0.3f)[a] * t, 1e-4);
        if (c.linear_free[a] == 0.0f) {
            EXPECT_EQ(after.position.translation[a], a == 1 ? 5.0f : 0.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, LockedAxesTest,
    ::testing::Values(LockCase{"none", 0x00, {1, 1, 1}, {1, 1, 1}}, LockCase{"tx", 0x01, {0, 1, 1}, {1, 1, 1}},
                      LockCase{"ty", 0x02, {1, 0, 1}, {1, 1, 1}}, LockCase{"tz", 0x04, {1, 1, 0}, {1, 1, 1}},
                      LockCase{"translation", 0x07, {0, 0, 0}, {1, 1, 1}},
                      LockCase{"rx", 0x08, {1, 1, 1}, {0, 1, 1}}, LockCase{"ry", 0x10, {1, 1, 1}, {1, 0, 1}},
                      LockCase{"rz", 0x20, {1, 1, 1}, {1, 1, 0}}, LockCase{"rotation", 0x38, {1, 1, 1}, {0, 0, 0}},
                      LockCase{"all", 0x3f, {0, 0, 0}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// ---- Kinematic bodies ---------------------------------------------------------------------------

TEST(PhysicsPipeline, PositionBasedKinematicGetsPoseErrorOverTime) {
    TestWorld world;
    RigidBodyBuilder b = RigidBodyBuilder::kinematic_position_based();
    b.translation(Vec3(1.0f, 0.0f, 0.0f));
    const RigidBodyHandle k = add_unit_box(world, b);
    world.step(0.05f);

    const Pose target(Quat::from_axis_angle(Vec3::y_axis(), 0.3f), Vec3(2.0f, 2.0f, -0.5f));
    world.body_mut(k).set_next_kinematic_position(target);
    world.step(0.05f);

    const RigidBody& body = world.body(k);
    EXPECT_EQ(body.position, target);
    expect_vec_near(body.linear_velocity, Vec3(1.0f / 0.05f, 2.0f / 0.05f, -0.5f / 0.05f), 1e-3);
    expect_vec_near(body.angular_velocity, Vec3(0.0f, 0.3f / 0.05f, 0.0f), 1e-3);
    // Gravity does not act on it.
    EXPECT_EQ(body.force, Vec3::zeros());

    // Once there, it stays and stops.
    world.step(0.05f);
    EXPECT_EQ(world.body(k).position, target);
    expect_vec_near(world.body(k).linear_velocity, Vec3::zeros(), 1e-6);
    expect_vec_near(world.body(k).angular_velocity, Vec3::zeros(), 1e-6);
}

TEST(PhysicsPipeline, VelocityBasedKinematicKeepsItsVelocity) {
    TestWorld world;
    RigidBodyBuilder b = RigidBodyBuilder::kinematic_velocity_based();
    b.linear_velocity = Vec3(0.0f, 1.0f, 0.0f);
    const RigidBodyHandle k = add_unit_box(world, b);
    world.step_n(10, 0.05f);
    EXPECT_EQ(world.body(k).linear_velocity, Vec3(0.0f, 1.0f, 0.0f));
    EXPECT_NEAR(world.body(k).position.translation.y, 0.5f, 1e-5f);
}

TEST(PhysicsPipeline, StepOfZeroTimeGivesKinematicBodiesNoVelocity) {
    TestWorld world;
    const RigidBodyHandle k = add_unit_box(world, RigidBodyBuilder::kinematic_position_based());
    world.step(0.05f);
    world.body_mut(k).set_next_kinematic_position(Pose::from_translation(Vec3(1.0f, 0.0f, 0.0f)));
    world.step(0.0f);
    EXPECT_EQ(world.body(k).linear_velocity, Vec3::zeros());
    EXPECT_EQ(world.body(k).angular_velocity, Vec3::zeros());
    EXPECT_EQ(world.body(k).solved_linear_velocity, Vec3::zeros());
}

// ---- Sleeping -----------------------------------------------------------------------------------

struct SleepCase {
    const char* name;
    float speed;
    bool sleeps;
};

class SleepTest : public ::testing::TestWithParam<SleepCase> {};

// With the default thresholds (0.4 m/s) and delay (2 s), a body slower than the threshold sleeps
// once it has been slow for 2 s; at 0.05 s per step that is the 40th step (41st with rounding).
TEST_P(SleepTest, BodyBelowThresholdSleepsAfterTheDelay) {
    const SleepCase c = GetParam();
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3::zeros());
    b.linear_velocity = Vec3(c.speed, 0.0f, 0.0f);
    const RigidBodyHandle box = add_unit_box(world, b);

    world.step_n(39, 0.05f);
    EXPECT_FALSE(world.body(box).is_sleeping());
    EXPECT_EQ(world.islands.active_island_count(), 1u);

    world.step_n(2, 0.05f);
    EXPECT_EQ(world.body(box).is_sleeping(), c.sleeps);
    EXPECT_EQ(world.islands.active_island_count(), c.sleeps ? 0u : 1u);
    if (c.sleeps) {
        EXPECT_EQ(world.body(box).linear_velocity, Vec3::zeros());
        // Asleep, it no longer moves.
        const Vec3 at = world.body(box).position.translation;
        world.step_n(5, 0.05f);
        EXPECT_EQ(world.body(box).position.translation, at);
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, SleepTest,
                         ::testing::Values(SleepCase{"at_rest", 0.0f, true}, SleepCase{"slow_drift", 0.3f, true},
                                           SleepCase{"too_fast", 0.5f, false}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

TEST(PhysicsPipeline, SleepingBodyIgnoresAForceUntilWoken) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3::zeros()));
    world.step_n(41, 0.05f);
    ASSERT_TRUE(world.body(box).is_sleeping());

    // A push that does not wake the body changes nothing.
    world.bodies.get_mut_internal(box)->user_force = Vec3(10.0f, 0.0f, 0.0f);
    world.step_n(5, 0.05f);
    EXPECT_TRUE(world.body(box).is_sleeping());
    EXPECT_EQ(world.body(box).position.translation, Vec3::zeros());

    // Woken, the same force moves it: 10 N on 1 kg for one step of 0.05 s.
    world.islands.wake_up(world.bodies, box, true);
    world.step(0.05f);
    EXPECT_FALSE(world.body(box).is_sleeping());
    EXPECT_NEAR(world.body(box).linear_velocity.x, 0.5f, 1e-5f);
}

TEST(PhysicsPipeline, BodyWithSleepDisabledNeverSleeps) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3::zeros());
    b.may_sleep = false;
    const RigidBodyHandle box = add_unit_box(world, b);
    world.step_n(100, 0.05f);
    EXPECT_FALSE(world.body(box).is_sleeping());
}

// ---- Islands ------------------------------------------------------------------------------------

// A body created asleep gets an island of its own; different extra iterations keep the optimizer
// from merging it with the others, so every such body is solved as its own island.
RigidBodyHandle add_own_island_box(TestWorld& world, const Vec3& at, uint64_t extra_iterations) {
    RigidBodyBuilder b = dynamic_at(at);
    b.sleeping = true;
    b.extra_solver_iterations = extra_iterations;
    return add_unit_box(world, b);
}

TEST(PhysicsPipeline, JointedBodiesShareAnIsland) {
    TestWorld world;
    const RigidBodyHandle a = add_own_island_box(world, Vec3(0.0f, 0.0f, 0.0f), 0);
    const RigidBodyHandle b = add_own_island_box(world, Vec3(3.0f, 0.0f, 0.0f), 1);
    world.step(0.05f);
    ASSERT_NE(world.body(a).island_id, world.body(b).island_id);
    ASSERT_TRUE(world.body(a).is_sleeping());

    world.impulse_joints.insert(a, b, FixedJoint().build());
    world.step(0.05f);
    EXPECT_EQ(world.body(a).island_id, world.body(b).island_id);
    // The new joint woke both.
    EXPECT_FALSE(world.body(a).is_sleeping());
    EXPECT_FALSE(world.body(b).is_sleeping());
    EXPECT_EQ(world.islands.active_island_count(), 1u);
    // The joint is handed to the solver with that island.
    ASSERT_EQ(world.pipeline.island_list_count(), 1u);
    EXPECT_EQ(world.pipeline.island_joint_indices(0), std::vector<std::size_t>{0});
}

TEST(PhysicsPipeline, JointQueuesNamingARemovedBodyAreSkipped) {
    TestWorld world;
    const RigidBodyHandle a = add_own_island_box(world, Vec3(0.0f, 0.0f, 0.0f), 0);
    const RigidBodyHandle b = add_own_island_box(world, Vec3(3.0f, 0.0f, 0.0f), 1);
    world.step(0.05f);

    // The joint queues both bodies for waking and the pair for joining; its removal queues them for
    // waking again; then one body goes before the next step.
    const ImpulseJointHandle joint = world.impulse_joints.insert(a, b, FixedJoint().build());
    world.impulse_joints.remove(joint, true);
    remove_rigid_body(world.bodies, b, world.islands, world.colliders, world.impulse_joints, true);

    EXPECT_NO_THROW(world.step(0.05f));
    EXPECT_FALSE(world.body(a).is_sleeping());
    EXPECT_NE(world.body(a).island_id, RigidBodyIds::NO_ISLAND);
}

TEST(PhysicsPipeline, BodyMadeFixedLeavesItsIsland) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 10.0f, 0.0f)));
    world.step(0.05f);
    ASSERT_EQ(world.islands.live_count(), 1u);

    RigidBody& body = world.body_mut(box);
    body.body_type = RigidBodyType::Fixed;
    body.changes.insert(RigidBodyChanges::TYPE);
    world.step(0.05f);

    EXPECT_EQ(world.body(box).island_id, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(world.islands.live_count(), 0u);
    EXPECT_EQ(world.islands.active_island_count(), 0u);
    const Vec3 at = world.body(box).position.translation;
    world.step_n(3, 0.05f);
    EXPECT_EQ(world.body(box).position.translation, at);
}

TEST(PhysicsPipeline, DisabledBodyLeavesItsIslandAndStops) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 10.0f, 0.0f)));
    world.step(0.05f);

    RigidBody& body = world.body_mut(box);
    body.enabled = false;
    body.changes.insert(RigidBodyChanges::ENABLED_OR_DISABLED);
    world.step(0.05f);
    EXPECT_EQ(world.body(box).island_id, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(world.colliders.index(world.body(box).colliders[0]).enabled_state, ColliderEnabled::DisabledByParent);

    RigidBody& again = world.body_mut(box);
    again.enabled = true;
    again.changes.insert(RigidBodyChanges::ENABLED_OR_DISABLED);
    world.step(0.05f);
    EXPECT_NE(world.body(box).island_id, RigidBodyIds::NO_ISLAND);
    EXPECT_TRUE(world.colliders.index(world.body(box).colliders[0]).is_enabled());
}

// A box that spins with the gyroscopic term on, is damped and pushed: a non-trivial motion to
// compare between worlds.
RigidBodyBuilder busy_body(const Vec3& at) {
    RigidBodyBuilder b = dynamic_at(at);
    b.linear_velocity = Vec3(0.3f, 2.0f, -0.7f);
    b.angular_velocity = Vec3(1.0f, -4.0f, 2.5f);
    b.linear_damping = 0.2f;
    b.angular_damping = 0.1f;
    b.gyroscopic = true;
    return b;
}

RigidBodyHandle add_busy_box(TestWorld& world, const Vec3& at, uint64_t extra_iterations) {
    RigidBodyBuilder b = busy_body(at);
    b.sleeping = false;
    b.extra_solver_iterations = extra_iterations;
    // Created awake, the second box would join the first one's island; created asleep and woken, it
    // keeps an island of its own (the differing extra iterations keep the optimizer from merging).
    RigidBodyBuilder asleep = b;
    asleep.sleeping = true;
    const RigidBodyHandle h = add_box(world, asleep, Vec3(0.3f, 0.5f, 0.8f), 2.0f);
    RigidBody& body = world.bodies.index_mut(h);
    body.linear_velocity = b.linear_velocity;
    body.angular_velocity = b.angular_velocity;
    body.user_torque = Vec3(0.05f, 0.0f, -0.02f);
    return h;
}

// Steps a world in which every listed box is its own island; returns each box's final pose and
// velocities.
struct BodyState {
    Pose position;
    Vec3 linear_velocity;
    Vec3 angular_velocity;
    uint64_t island_id;
};

std::vector<BodyState> run_islands(const std::vector<std::size_t>& which, int steps) {
    TestWorld world;
    std::vector<RigidBodyHandle> handles;
    for (const std::size_t i : which) {
        handles.push_back(add_busy_box(world, Vec3(10.0f * static_cast<float>(i), 0.0f, 0.0f), i));
    }
    world.step(0.05f);
    for (const RigidBodyHandle h : handles) world.islands.wake_up(world.bodies, h, true);
    world.step_n(static_cast<std::size_t>(steps), 0.05f);
    std::vector<BodyState> out;
    for (const RigidBodyHandle h : handles) {
        const RigidBody& b = world.body(h);
        out.push_back({b.position, b.linear_velocity, b.angular_velocity, b.island_id});
    }
    EXPECT_EQ(world.islands.active_island_count(), which.size());
    return out;
}

TEST(PhysicsPipeline, IslandsSolvedTogetherMatchEachSolvedAlone) {
    const std::vector<BodyState> together = run_islands({0, 1}, 20);
    ASSERT_EQ(together.size(), 2u);
    EXPECT_NE(together[0].island_id, together[1].island_id);
    const std::vector<BodyState> first = run_islands({0}, 20);
    const std::vector<BodyState> second = run_islands({1}, 20);

    // Bit for bit: no island's solve reads anything of another island.
    EXPECT_EQ(together[0].position, first[0].position);
    EXPECT_EQ(together[0].linear_velocity, first[0].linear_velocity);
    EXPECT_EQ(together[0].angular_velocity, first[0].angular_velocity);
    EXPECT_EQ(together[1].position, second[0].position);
    EXPECT_EQ(together[1].linear_velocity, second[0].linear_velocity);
    EXPECT_EQ(together[1].angular_velocity, second[0].angular_velocity);
    // The extra iterations give the second island more solver substeps, hence another result.
    EXPECT_NE(together[0].position.translation.y, together[1].position.translation.y);
}

TEST(PhysicsPipeline, ResultsDoNotDependOnTheNumberOfThreads) {
    std::vector<std::size_t> many;
    for (std::size_t i = 0; i < 12; ++i) many.push_back(i);
    std::vector<BodyState> one_thread;
    {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one_thread = run_islands(many, 15);
    }
    std::vector<BodyState> eight_threads;
    {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
        eight_threads = run_islands(many, 15);
    }
    ASSERT_EQ(one_thread.size(), eight_threads.size());
    for (std::size_t i = 0; i < one_thread.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(one_thread[i].position, eight_threads[i].position);
        EXPECT_EQ(one_thread[i].linear_velocity, eight_threads[i].linear_velocity);
        EXPECT_EQ(one_thread[i].angular_velocity, eight_threads[i].angular_velocity);
    }
}

TEST(PhysicsPipeline, SolverWorkspacesGrowToTheAwakeIslandCountAndStay) {
    TestWorld world;
    std::vector<RigidBodyHandle> handles;
    for (uint64_t i = 0; i < 3; ++i) handles.push_back(add_own_island_box(world, Vec3(5.0f * i, 0.0f, 0.0f), i));
    world.step(0.05f);
    EXPECT_EQ(world.pipeline.solver_workspace_count(), 0u);
    for (const RigidBodyHandle h : handles) world.islands.wake_up(world.bodies, h, true);
    world.step(0.05f);
    EXPECT_EQ(world.pipeline.solver_workspace_count(), 3u);
    remove_rigid_body(world.bodies, handles[0], world.islands, world.colliders, world.impulse_joints, true);
    world.step(0.05f);
    EXPECT_EQ(world.islands.active_island_count(), 2u);
    EXPECT_EQ(world.pipeline.solver_workspace_count(), 3u);
}

// ---- Substeps -----------------------------------------------------------------------------------

class SubstepCount : public ::testing::TestWithParam<uint64_t> {};

// Without an impact, continuous collision (whatever its substep limit) never splits a step.
TEST_P(SubstepCount, OneSubstepPerStepWithoutImpacts) {
    TestWorld world;
    world.settings.ccd_max_substeps = GetParam();
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3::zeros()));
    world.step_n(4, 0.05f);
    EXPECT_EQ(world.pipeline.substep_count(), 4u);
    EXPECT_NEAR(world.body(box).linear_velocity.y, -9.81f * 0.2f, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(CcdLimits, SubstepCount, ::testing::Values(0u, 1u, 3u, 8u));

TEST(PhysicsPipeline, ExtraSolverIterationsGiveMoreSolverSubsteps) {
    // With N solver substeps in one step, y = y0 + g·(dt/N)²·N(N+1)/2.
    for (const uint64_t extra : {0u, 1u, 4u}) {
        SCOPED_TRACE(extra);
        TestWorld world;
        RigidBodyBuilder b = dynamic_at(Vec3::zeros());
        b.extra_solver_iterations = extra;
        const RigidBodyHandle box = add_unit_box(world, b);
        world.step(0.05f);
        const double n = static_cast<double>(world.settings.solver_iterations + extra);
        const double h = 0.05 / n;
        EXPECT_NEAR(world.body(box).position.translation.y, -9.81 * h * h * n * (n + 1.0) / 2.0, 1e-6);
    }
}

TEST(PhysicsPipeline, ZeroSolverIterationsLeaveBodiesWhereTheyAre) {
    TestWorld world;
    world.settings.solver_iterations = 0;
    RigidBodyBuilder b = dynamic_at(Vec3(0.0f, 1.0f, 0.0f));
    b.linear_velocity = Vec3(1.0f, 0.0f, 0.0f);
    b.linear_damping = 1.0f;
    const RigidBodyHandle box = add_unit_box(world, b);
    world.step(0.05f);
    EXPECT_EQ(world.body(box).position.translation, Vec3(0.0f, 1.0f, 0.0f));
    // The velocity is only damped: no force is integrated without a substep.
    EXPECT_NEAR(world.body(box).linear_velocity.x, 1.0f / 1.05f, 1e-6f);
    EXPECT_EQ(world.body(box).linear_velocity.y, 0.0f);
}

// ---- Colliders and the broad phase ---------------------------------------------------------------

TEST(PhysicsPipeline, CollidersFollowTheirBodyAndChangesAreCleared) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 10.0f, 0.0f)));
    world.step_n(3, 0.05f);
    const RigidBody& body = world.body(box);
    const Collider& collider = world.colliders.index(body.colliders[0]);
    EXPECT_EQ(collider.position, body.position);
    // The moved collider keeps only its position change for the next contact pass.
    EXPECT_EQ(collider.changes, ColliderChanges::POSITION);
    EXPECT_TRUE(world.colliders.modified().empty());
    EXPECT_TRUE(world.bodies.modified().empty());
    EXPECT_TRUE(world.body(box).changes.is_empty());
    // The broad phase holds the box where the body ended, not where it began.
    const fendry3d::BvhNode* leaf = world.broad_phase.tree.leaf_node(body.colliders[0].id.index);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->contains(collider.shape->compute_aabb(collider.position)));
    EXPECT_FALSE(leaf->contains(collider.shape->compute_aabb(Pose::from_translation(Vec3(0.0f, 10.0f, 0.0f)))));
}

// Bodies moved beside the solves, with a position-based kinematic body among them (moved after every
// solve, since another island's contacts may read it): many islands, each moved as soon as it is
// solved, or one island large enough to be solved colour by colour over the threads, whose bodies
// are moved as the solve writes them back (a pyramid falling freely, its boxes touching all the
// way). After every step each awake body stands at the pose its solve gave it, its collider with
// it, the broad phase holds the collider's new box, and its world centre of mass follows the final
// pose.
struct AdvanceCase {
    const char* name;
    int threads;
    bool kinematic;
    bool one_island;
};

class AdvanceBesideTheSolves : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(AdvanceBesideTheSolves, EveryBodyAndColliderEndsTheStepAtItsNewPose) {
    const AdvanceCase& c = GetParam();
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(c.threads));
    TestWorld world;
    std::vector<RigidBodyHandle> handles;
    if (c.one_island) {
        handles = brandor_scenes::add_square_pyramid(world, 8, Vec3::zeros());
    } else {
        for (std::size_t i = 0; i < 12; ++i) {
            handles.push_back(add_busy_box(world, Vec3(10.0f * static_cast<float>(i), 0.0f, 0.0f), i));
        }
    }
    std::optional<RigidBodyHandle> kinematic;
    if (c.kinematic) {
        RigidBodyBuilder k = RigidBodyBuilder::kinematic_position_based();
        k.translation(Vec3(-10.0f, 0.0f, 0.0f));
        kinematic = add_unit_box(world, k);
        handles.push_back(*kinematic);
    }
    if (!c.one_island) {
        world.step(0.05f);
        for (const RigidBodyHandle h : handles) world.islands.wake_up(world.bodies, h, true);
    }

    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE(s);
        const Pose target(Quat::from_axis_angle(Vec3::z_axis(), 0.1f * static_cast<float>(s)),
                          Vec3(-10.0f, 0.5f * static_cast<float>(s), 0.0f));
        if (kinematic) world.body_mut(*kinematic).set_next_kinematic_position(target);
        std::vector<Pose> before;
        for (const RigidBodyHandle h : handles) before.push_back(world.body(h).position);
        world.step(0.05f);
        if (c.one_island) {
            ASSERT_EQ(world.islands.active_island_count(), 1u);
            ASSERT_GE(world.pipeline.island_manifold_indices(0).size(), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);
        } else {
            ASSERT_GT(world.islands.active_island_count(), 1u);
        }

        for (std::size_t i = 0; i < handles.size(); ++i) {
            SCOPED_TRACE(i);
            const RigidBody& body = world.body(handles[i]);
            EXPECT_EQ(body.position, body.next_position);
            if (!kinematic || handles[i] != *kinematic) {
                EXPECT_FALSE(body.position == before[i]);
            }
            const Collider& collider = world.colliders.index(body.colliders[0]);
            EXPECT_EQ(collider.position, body.position);
            EXPECT_EQ(collider.changes, ColliderChanges::POSITION);
            const fendry3d::BvhNode* leaf = world.broad_phase.tree.leaf_node(body.colliders[0].id.index);
            ASSERT_NE(leaf, nullptr);
            EXPECT_TRUE(leaf->contains(collider.shape->compute_aabb(collider.position)));
            expect_vec_near(body.world_center_of_mass, body.position.transform_point(body.local_mass.local_center),
                            1e-5);
        }
        if (kinematic) {
            EXPECT_EQ(world.body(*kinematic).position, target);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Islands, AdvanceBesideTheSolves,
                         ::testing::Values(AdvanceCase{"many_islands_one_thread", 1, false, false},
                                           AdvanceCase{"many_islands_eight_threads", 8, false, false},
                                           AdvanceCase{"many_islands_eight_threads_with_kinematic", 8, true, false},
                                           AdvanceCase{"one_island_one_thread", 1, false, true},
                                           AdvanceCase{"one_island_eight_threads", 8, false, true},
                                           AdvanceCase{"one_island_eight_threads_with_kinematic", 8, true, true}),
                         [](const ::testing::TestParamInfo<AdvanceCase>& info) { return info.param.name; });

// After every step, the colliders the step moved (those of the awake bodies) carry their position
// change for the next contact pass and nothing else, and every other collider carries nothing: not
// the position change of a step before it fell asleep, nor a queued mark that would keep a later
// change from being queued. Resting boxes fall asleep (fewer colliders move), a falling box gets a
// new collider, a sleeping box's collider is changed and the box is woken again.
struct MovedFlagsCase {
    const char* name;
    std::size_t resting_boxes;
    // 1 gives every body an island of its own.
    std::size_t merge_size;
};

class ChangeFlagsAfterAStep : public ::testing::TestWithParam<MovedFlagsCase> {};

TEST_P(ChangeFlagsAfterAStep, AreThoseOfTheCollidersItMoved) {
    TestWorld world;
    world.islands.set_merge_size(GetParam().merge_size);
    brandor_scenes::add_floor(world);
    std::vector<RigidBodyHandle> resting;
    for (std::size_t i = 0; i < GetParam().resting_boxes; ++i)
        resting.push_back(add_unit_box(world, dynamic_at(Vec3(2.0f * static_cast<float>(i % 20), 0.5f,
                                                              2.0f * static_cast<float>(i / 20)))));
    const RigidBodyHandle falling = add_unit_box(world, dynamic_at(Vec3(-10.0f, 200.0f, 0.0f)));
    const RigidBodyHandle first = resting.front();

    bool slept = false;
    bool woken = false;
    for (int step = 1; step <= 90; ++step) {
        if (step == 10) {
            // A new collider on the falling box, in the slot its old one leaves.
            world.remove_collider(world.body(falling).colliders[0], false);
            world.attach_collider(ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f).build(), falling);
        }
        if (!slept && world.body(first).is_sleeping()) {
            slept = true;
            // A change to a sleeping box's collider that does not wake it.
            world.colliders.get_mut(world.body(first).colliders[0])->friction = 0.3f;
        } else if (slept && !woken && step % 10 == 0) {
            woken = true;
            world.body_mut(first).activation_wake();
        }
        world.step(0.05f);
        EXPECT_TRUE(world.colliders.modified().empty());
        for (const auto [handle, collider] : world.colliders.iter()) {
            const RigidBody* body = collider.parent ? &world.body(collider.parent->handle) : nullptr;
            const bool moved = body != nullptr && !body->is_fixed() && !body->is_sleeping();
            ASSERT_EQ(collider.changes, moved ? ColliderChanges::POSITION : ColliderChanges::empty())
                << "step " << step << ", collider slot " << handle.id.index << (moved ? " (moved)" : "");
        }
    }
    EXPECT_TRUE(slept) << "the resting boxes must fall asleep";
    EXPECT_TRUE(woken);
    EXPECT_FALSE(world.body(falling).is_sleeping());
}

INSTANTIATE_TEST_SUITE_P(PhysicsPipeline, ChangeFlagsAfterAStep,
                         ::testing::Values(MovedFlagsCase{"two_boxes", 2, 1024},
                                           // Enough for the advance to run over the pool.
                                           MovedFlagsCase{"many_boxes", 300, 1024},
                                           // Islands moved as they are solved.
                                           MovedFlagsCase{"many_islands", 300, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a step the world mass of a tumbling body is that of its final pose: the inverse inertia of
// a solid box turned by the body's rotation, about the offset collider's centre as the body carries it.
TEST(PhysicsPipeline, WorldMassFollowsTheFinalPose) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3(0.0f, 3.0f, 0.0f));
    b.angular_velocity = Vec3(1.5f, -2.0f, 0.7f);
    const RigidBodyHandle body = world.bodies.insert(b);
    const Vec3 half(1.0f, 0.2f, 0.5f);
    const Vec3 offset(0.3f, 0.0f, 0.0f);
    const float mass = 2.0f;
    ColliderBuilder cb = ColliderBuilder::cuboid(half.x, half.y, half.z);
    cb.mass(mass);
    cb.position = Pose::from_translation(offset);
    world.colliders.insert_with_parent(cb.build(), body, world.bodies);
    // Principal moments of the box, kg·m².
    const Vec3 inertia(mass / 3.0f * (half.y * half.y + half.z * half.z), mass / 3.0f * (half.x * half.x + half.z * half.z),
                       mass / 3.0f * (half.x * half.x + half.y * half.y));

    for (int step = 1; step <= 3; ++step) {
        world.step(0.05f);
        const RigidBody& rb = world.body(body);
        const Quat r = rb.position.rotation;
        ASSERT_LT(std::fabs(r.w), 0.9999f) << "the body must have turned";
        expect_vec_near(rb.world_center_of_mass, rb.position.transform_point(offset), 1e-5f);
        for (const Vec3& e : {Vec3::x_axis(), Vec3::y_axis(), Vec3::z_axis()}) {
            const Vec3 local = r.inverse_rotate(e);
            const Vec3 expected = r.rotate(Vec3(local.x / inertia.x, local.y / inertia.y, local.z / inertia.z));
            expect_vec_near(rb.world_inverse_inertia * e, expected, 1e-4f);
        }
    }
}

TEST(PhysicsPipeline, TouchingBoxesGetAContactPairAndActiveManifolds) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle a = add_unit_box(world, dynamic_at(Vec3(0.0f, 0.0f, 0.0f)));
    const RigidBodyHandle b = add_unit_box(world, dynamic_at(Vec3(0.0f, 0.99f, 0.0f)));
    world.step(0.05f);
    world.step(0.05f);
    ASSERT_EQ(world.narrow_phase.contact_pair_count(), 1u);
    EXPECT_TRUE(world.narrow_phase.contact_pair_at(0).has_any_active_contact());
    EXPECT_EQ(world.body(a).island_id, world.body(b).island_id);
    ASSERT_EQ(world.pipeline.island_list_count(), 1u);
    EXPECT_EQ(world.pipeline.island_manifold_indices(0).size(),
              world.narrow_phase.contact_pair_at(0).manifolds.size());
}

// A field of pyramids cut into many islands, with thousands of contact pairs: with several threads
// the solver's per-island contact lists are gathered over the pool, chunk by chunk of pairs, and
// must come out as one pass over the pairs in order makes them on one thread.
// Fields of pyramids, many islands: the per-island manifold lists of a look-up shared over the pool
// in chunks (of 512 pairs for a large field, of fewer for a small one) equal those of one thread.
struct ContactListsCase {
    const char* name;
    std::size_t grid;
    std::size_t base_count;
    std::size_t min_pairs;
    std::size_t max_pairs;
    std::size_t min_islands;
};

class PerIslandContactLists : public ::testing::TestWithParam<ContactListsCase> {};

TEST_P(PerIslandContactLists, DoNotDependOnTheNumberOfThreads) {
    const ContactListsCase& c = GetParam();
    struct Lists {
        std::size_t pairs = 0;
        std::vector<std::vector<std::size_t>> per_island;
    };
    const auto lists_with = [&](std::size_t workers) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
        TestWorld world;
        world.islands.set_merge_size(16);
        world.islands.set_split_size(64);
        brandor_scenes::add_pyramid_field(world, c.grid, c.base_count, 12.0f);
        std::vector<Lists> steps;
        for (int s = 0; s < 5; ++s) {
            world.step(1.0f / 60.0f);
            Lists lists;
            lists.pairs = world.narrow_phase.contact_pair_count();
            for (std::size_t i = 0; i < world.pipeline.island_list_count(); ++i)
                lists.per_island.push_back(world.pipeline.island_manifold_indices(i));
            steps.push_back(lists);
        }
        return steps;
    };
    const std::vector<Lists> one = lists_with(1);
    const std::vector<Lists> eight = lists_with(8);
    ASSERT_EQ(one.size(), eight.size());
    for (std::size_t s = 1; s < one.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_GE(one[s].pairs, c.min_pairs);
        EXPECT_LT(one[s].pairs, c.max_pairs);
        EXPECT_GE(one[s].per_island.size(), c.min_islands);
        EXPECT_EQ(one[s].pairs, eight[s].pairs);
        EXPECT_EQ(one[s].per_island, eight[s].per_island);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, PerIslandContactLists,
                         ::testing::Values(ContactListsCase{"large", 8, 10, 8193, SIZE_MAX, 5},
                                           ContactListsCase{"small", 5, 10, 1536, 6144, 2}),
                         [](const ::testing::TestParamInfo<ContactListsCase>& info) { return info.param.name; });

// ---- Contacts the hooks take away ---------------------------------------------------------------

// Hooks that take a resting box's contacts away: the filter by solving none of the pair's contacts,
// the solver-contact hook by removing every one of them.
class TakingHooks final : public PhysicsHooks {
public:
    enum class Mode { Keep, FilterOutImpulses, RemoveContacts };
    explicit TakingHooks(Mode mode) : mode_(mode) {}
    std::optional<SolverFlags> filter_contact_pair(const PairFilterContext&) const override {
        return mode_ == Mode::FilterOutImpulses ? SolverFlags::empty() : SolverFlags::COMPUTE_IMPULSES;
    }
    bool filter_intersection_pair(const PairFilterContext&) const override { return true; }
    void modify_solver_contacts(ContactModificationContext& context) const override {
        if (mode_ == Mode::RemoveContacts) context.solver_contacts.clear();
    }

private:
    Mode mode_;
};

struct TakenContactsCase {
    const char* name;
    TakingHooks::Mode mode;
    // Whether the floor still carries the box.
    bool carried;
};

class TakenContacts : public ::testing::TestWithParam<TakenContactsCase> {};

// A box set down on a floor rests there while its contacts are solved. When the hooks take them
// away, the solver gets none of the pair's manifolds and the box falls through the floor as in free
// fall.
TEST_P(TakenContacts, ABoxFallsThroughTheFloorOnlyWhenItsContactsAreTaken) {
    const TakenContactsCase c = GetParam();
    TestWorld world;
    const TakingHooks hooks(c.mode);
    world.use_hooks(hooks);
    brandor_scenes::add_floor(world, 0.0f, 5.0f);
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3(0.0f, 0.5f, 0.0f)));
    Collider& collider = *world.colliders.get_mut(world.body(box).colliders[0]);
    collider.active_hooks = ActiveHooks::FILTER_CONTACT_PAIRS | ActiveHooks::MODIFY_SOLVER_CONTACTS;

    const float dt = 0.05f;
    world.step(dt);
    ASSERT_EQ(world.narrow_phase.contact_pair_count(), 1u);
    ASSERT_EQ(world.pipeline.island_list_count(), 1u);
    EXPECT_EQ(world.pipeline.island_manifold_indices(0).size(), c.carried ? 1u : 0u);

    const int steps = 10;
    world.step_n(steps - 1, dt);
    const float y = world.body(box).position.translation.y;
    if (c.carried) {
        EXPECT_NEAR(y, 0.5f, 0.01f);
    } else {
        // Free fall from rest with the integrator's substeps (see `FreeFall`).
        const double n = static_cast<double>(world.settings.solver_iterations) * steps;
        const double h = static_cast<double>(dt) / static_cast<double>(world.settings.solver_iterations);
        EXPECT_NEAR(y, 0.5 - 9.81 * h * h * n * (n + 1.0) / 2.0, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, TakenContacts,
    ::testing::Values(TakenContactsCase{"Kept", TakingHooks::Mode::Keep, true},
                      TakenContactsCase{"FilterSolvesNone", TakingHooks::Mode::FilterOutImpulses, false},
                      TakenContactsCase{"HookRemovesAll", TakingHooks::Mode::RemoveContacts, false}),
    [](const ::testing::TestParamInfo<TakenContactsCase>& info) { return std::string(info.param.name); });

// ---- Contact-force events -------------------------------------------------------------------------

class RecordingEvents final : public EventHandler {
public:
    void handle_collision_event(const RigidBodySet&, const ColliderSet&, const CollisionEvent&,
                                const ContactPair*) const override {}
    void handle_contact_force_event(float dt, const RigidBodySet&, const ColliderSet&, const ContactPair&,
                                    float total_force) const override {
        forces.push_back({dt, total_force});
    }
    struct Force {
        float dt;
        float total;
    };
    mutable std::vector<Force> forces;
};

// A box of `mass` kg resting on a fixed floor, whose colliders ask for contact-force events with
// the given thresholds (N; a negative value: the collider does not ask).
struct RestingBoxScene {
    TestWorld world;
    RecordingEvents recorder;
    RigidBodyHandle box;
    RigidBodyHandle floor;

    RestingBoxScene(float mass, float box_threshold, float floor_threshold) {
        world.use_events(recorder);
        floor = brandor_scenes::add_floor(world, 0.0f, 5.0f);
        box = add_unit_box(world, dynamic_at(Vec3(0.0f, 0.5f, 0.0f)), mass);
        ask(box, box_threshold);
        ask(floor, floor_threshold);
    }
    void ask(RigidBodyHandle h, float threshold) {
        Collider& collider = *world.colliders.get_mut(world.body(h).colliders[0]);
        if (threshold >= 0.0f) collider.active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
        collider.contact_force_event_threshold = threshold;
    }
};

struct ForceEventCase {
    const char* name;
    // Thresholds as multiples of the box's weight; negative: that collider does not ask.
    float box_threshold;
    float floor_threshold;
    bool raised;
};

class ContactForceEvents : public ::testing::TestWithParam<ForceEventCase> {};

// At rest the floor carries the box's weight: the pair's total force (its normal impulses over the
// substep time) is m·g.
TEST_P(ContactForceEvents, RaisedWhenTheWeightExceedsTheSmallerThreshold) {
    const ForceEventCase c = GetParam();
    const float mass = 2.0f;
    const float weight = mass * 9.81f;
    const auto scaled = [&](float t) { return t < 0.0f ? -1.0f : t * weight; };
    RestingBoxScene scene(mass, scaled(c.box_threshold), scaled(c.floor_threshold));
    scene.world.step_n(20, 0.05f);
    scene.recorder.forces.clear();
    scene.world.step(0.05f);
    if (c.raised) {
        ASSERT_EQ(scene.recorder.forces.size(), 1u);
        EXPECT_EQ(scene.recorder.forces[0].dt, 0.05f);
        EXPECT_NEAR(scene.recorder.forces[0].total, weight, 0.02f * weight);
    } else {
        EXPECT_TRUE(scene.recorder.forces.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ContactForceEvents,
    ::testing::Values(ForceEventCase{"neither_asks", -1.0f, -1.0f, false},
                      ForceEventCase{"box_asks_below", 0.5f, -1.0f, true},
                      ForceEventCase{"floor_asks_below", -1.0f, 0.5f, true},
                      ForceEventCase{"smaller_threshold_wins", 0.5f, 2.0f, true},
                      ForceEventCase{"both_above", 2.0f, 3.0f, false}),
    [](const ::testing::TestParamInfo<ForceEventCase>& info) { return std::string(info.param.name); });

// Two identical worlds step identically: the force measured in the first becomes the threshold of
// the second, and a force exactly at its threshold raises nothing.
TEST(PhysicsPipeline, ContactForceEqualToTheThresholdRaisesNoEvent) {
    RestingBoxScene measured(2.0f, 0.0f, -1.0f);
    measured.world.step_n(10, 0.05f);
    ASSERT_FALSE(measured.recorder.forces.empty());
    const float total = measured.recorder.forces.back().total;
    ASSERT_GT(total, 0.0f);

    RestingBoxScene twin(2.0f, total, -1.0f);
    twin.world.step_n(10, 0.05f);
    for (const RecordingEvents::Force& f : twin.recorder.forces) EXPECT_NE(f.total, total);
    // The same step with a threshold just below raises the event.
    RestingBoxScene below(2.0f, std::nextafter(total, 0.0f), -1.0f);
    below.world.step_n(10, 0.05f);
    ASSERT_FALSE(below.recorder.forces.empty());
    EXPECT_EQ(below.recorder.forces.back().total, total);
}

// ---- Floating-point mode ------------------------------------------------------------------------

TEST(PhysicsPipeline, SolveFlushesSubnormalVelocities) {
    if (!fp_flush_to_zero_supported()) GTEST_SKIP() << "no flush-to-zero control on this platform";
    TestWorld world;
    world.gravity = Vec3::zeros();
    RigidBodyBuilder b = dynamic_at(Vec3::zeros());
    // Below the smallest normal f32 (1.18e-38): a subnormal speed.
    b.linear_velocity = Vec3(1.0e-39f, 0.0f, 0.0f);
    const RigidBodyHandle box = add_unit_box(world, b);
    ASSERT_NE(world.body(box).linear_velocity.x, 0.0f);

    const FpControlWord before = fp_mode_bits(fp_control_word());
    world.step(0.05f);
    EXPECT_EQ(world.body(box).linear_velocity.x, 0.0f);
    // The caller's mode is its own again (arithmetic on the subnormal may have raised sticky flags).
    EXPECT_EQ(fp_mode_bits(fp_control_word()), before);
}

TEST(PhysicsPipeline, ControlWordIsRestoredWhenTheSolveFails) {
    TestWorld world;
    const RigidBodyHandle box = add_unit_box(world, dynamic_at(Vec3::zeros()));
    world.step(0.05f);
    // Break the island bookkeeping so that the island's solve stops.
    world.bodies.get_mut_internal(box)->island_index = 7;

    const FpControlWord before = fp_mode_bits(fp_control_word());
    const std::string message = panic_message([&] { world.step(0.05f); });
    EXPECT_NE(message.find("assertion `left == right` failed"), std::string::npos) << message;
    EXPECT_EQ(fp_mode_bits(fp_control_word()), before);
}

}  // namespace
}  // namespace brandor
