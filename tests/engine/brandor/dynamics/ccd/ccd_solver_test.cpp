#include "engine/brandor/dynamics/ccd/ccd_solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/brandor/geometry/collider_builder.hpp"
#include "fendry3d/panic.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using test_support::TestWorld;
using fendry3d::Pose;
using fendry3d::Vec3;
using test_support::expect_vec_near;
using test_support::panic_message;

// Records the collision events and the substep time of every contact-force event.
class RecordingEvents final : public EventHandler {
public:
    void handle_collision_event(const RigidBodySet&, const ColliderSet&, const CollisionEvent& event,
                                const ContactPair* pair) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        collisions.push_back({event, pair != nullptr});
    }
    void handle_contact_force_event(float dt, const RigidBodySet&, const ColliderSet&, const ContactPair&,
                                    float) const override {
        const std::lock_guard<std::mutex> lock(mutex_);
        force_event_times.push_back(dt);
    }

    mutable std::vector<std::pair<CollisionEvent, bool>> collisions;
    mutable std::vector<float> force_event_times;

private:
    mutable std::mutex mutex_;
};

// A world without gravity for the fast-motion tests.
struct CcdWorld : TestWorld {
    CcdWorld() { gravity = Vec3::zeros(); }
};

// A dynamic box of half extents `half` at `at` moving at `velocity`, with continuous collision as asked.
RigidBodyHandle add_moving_box(TestWorld& world, const Vec3& at, const Vec3& half, const Vec3& velocity,
                               bool sweep, float gravity_scale = 1.0f) {
    RigidBodyBuilder body = RigidBodyBuilder::dynamic();
    body.translation(at);
    body.linear_velocity = velocity;
    body.sweep_enabled = sweep;
    body.gravity_scale = gravity_scale;
    return brandor_scenes::add_box(world, body, half, 1.0f);
}

// A fixed box of half extents `half` at `at`; returns its collider.
ColliderHandle add_fixed_box(TestWorld& world, const Vec3& at, const Vec3& half, bool sensor = false) {
    RigidBodyBuilder body = RigidBodyBuilder::fixed();
    body.translation(at);
    const RigidBodyHandle handle = world.bodies.insert(body);
    ColliderBuilder collider = ColliderBuilder::cuboid(half.x, half.y, half.z);
    collider.sensor = sensor;
    if (sensor) collider.active_events = ActiveEvents::COLLISION_EVENTS;
    return world.colliders.insert_with_parent(collider.build(), handle, world.bodies);
}

// The solved velocity the solver would leave on a body that moved freely at `velocity`.
void set_solved_velocity(TestWorld& world, RigidBodyHandle handle, const Vec3& velocity) {
    RigidBody& body = world.body_mut(handle);
    body.linear_velocity = velocity;
    body.solved_linear_velocity = velocity;
}

// ---- Fast-motion check ----------------------------------------------------------------------------

struct FastCheckCase {
    float speed;
    bool marked;
};

TEST(CcdActiveFlags, WithoutForcesComparesTheTravelOverTheSubstep) {
    // Half extents 0.5: thickness 0.5, threshold 0.05; over 1/60 s, 3.1 m/s travels 0.0517 and
    // 2.9 m/s 0.0483.
    for (const FastCheckCase c : {FastCheckCase{3.1f, true}, FastCheckCase{2.9f, false}}) {
        CcdWorld world;
        const RigidBodyHandle box = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, true);
        world.step(0.0f);
        world.body_mut(box).solved_linear_velocity = Vec3(c.speed, 0, 0);
        const CCDSolver solver;
        EXPECT_EQ(solver.update_ccd_active_flags(world.islands, world.bodies, 1.0f / 60.0f, false), c.marked)
            << c.speed;
        EXPECT_EQ(world.body(box).sweep_active, c.marked) << c.speed;
    }
}

TEST(CcdActiveFlags, WithForcesComparesSpeedsWithoutTheTime) {
    CcdWorld world;
    const RigidBodyHandle box = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, true);
    world.step(0.0f);
    world.body_mut(box).force = Vec3(0, -9.81f, 0);
    const CCDSolver solver;
    // |−9.81 × 0.05| = 0.4905 > 0.05 with the forces; at rest without them.
    EXPECT_TRUE(solver.update_ccd_active_flags(world.islands, world.bodies, 0.05f, true));
    EXPECT_TRUE(world.body(box).sweep_active);
    EXPECT_FALSE(solver.update_ccd_active_flags(world.islands, world.bodies, 0.05f, false));
    EXPECT_FALSE(world.body(box).sweep_active);
}

TEST(CcdActiveFlags, BodyWithoutSweepIsNeverMarked) {
    CcdWorld world;
    const RigidBodyHandle box = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, false);
    world.step(0.0f);
    world.body_mut(box).solved_linear_velocity = Vec3(100, 0, 0);
    const CCDSolver solver;
    EXPECT_FALSE(solver.update_ccd_active_flags(world.islands, world.bodies, 0.05f, true));
    EXPECT_FALSE(solver.update_ccd_active_flags(world.islands, world.bodies, 0.05f, false));
    EXPECT_FALSE(world.body(box).sweep_active);
}

// ---- Time of impact of a pair -------------------------------------------------------------------

struct ClosingCase {
    float speed;
    bool cast;
};

TEST(TOIEntry, ClosingSpeedBoundSkipsPairsThatCannotCloseTheirThickness) {
    // Two boxes of half extents 0.5 with a gap of 0.4: the thicknesses sum to 1.0. At 10 m/s over
    // 0.05 s the pair can close 0.5 < 1.0 and is not cast; at 30 m/s (1.5) it is, and hits when the
    // gap closes, at 0.4 / 30 s.
    for (const ClosingCase c : {ClosingCase{10.0f, false}, ClosingCase{30.0f, true}}) {
        CcdWorld world;
        const RigidBodyHandle mover = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, true);
        const RigidBodyHandle still = add_moving_box(world, {1.4f, 0, 0}, Vec3::repeat(0.5f), {}, true);
        world.step(0.0f);
        world.body_mut(mover).solved_linear_velocity = Vec3(c.speed, 0, 0);
        world.body_mut(mover).sweep_active = true;
        const ColliderHandle h1 = world.body(mover).colliders[0];
        const ColliderHandle h2 = world.body(still).colliders[0];
        const std::optional<TOIEntry> entry = TOIEntry::try_from_colliders(
            *world.narrow_phase.query_dispatcher, h1, h2, world.colliders[h1], world.colliders[h2],
            &world.body(mover), &world.body(still), std::nullopt, std::nullopt, 0.0f, 0.05f, 0.0f);
        ASSERT_EQ(entry.has_value(), c.cast) << c.speed;
        if (!entry) continue;
        EXPECT_NEAR(entry->time, 0.4f / 30.0f, 1e-5f);
        EXPECT_EQ(entry->body1, std::optional<RigidBodyHandle>(mover));
        EXPECT_EQ(entry->body2, std::optional<RigidBodyHandle>(still));
        EXPECT_EQ(entry->collider1, h1);
        EXPECT_EQ(entry->collider2, h2);
        EXPECT_FALSE(entry->overlap_only);
    }
}

TEST(TOIEntry, NoBodiesGiveNoEntryAndAReversedIntervalStops) {
    CcdWorld world;
    const ColliderHandle h1 = add_fixed_box(world, {}, Vec3::repeat(0.5f));
    const ColliderHandle h2 = add_fixed_box(world, {3, 0, 0}, Vec3::repeat(0.5f));
    const auto& dispatcher = *world.narrow_phase.query_dispatcher;
    EXPECT_FALSE(TOIEntry::try_from_colliders(dispatcher, h1, h2, world.colliders[h1], world.colliders[h2], nullptr,
                                              nullptr, std::nullopt, std::nullopt, 0.0f, 0.05f, 0.0f));
    EXPECT_EQ(panic_message([&] {
                  (void)TOIEntry::try_from_colliders(dispatcher, h1, h2, world.colliders[h1], world.colliders[h2],
                                                     nullptr, nullptr, std::nullopt, std::nullopt, 0.05f, 0.0f, 0.0f);
              }),
              "assertion failed: start_time <= end_time");
    EXPECT_EQ(panic_message([&] {
                  (void)TOIEntry::try_from_colliders(dispatcher, h1, h2, world.colliders[h1], world.colliders[h2],
                                                     nullptr, nullptr, std::nullopt, std::nullopt, 0.0f, NAN, 0.0f);
              }),
              "assertion failed: start_time <= end_time");
}

TEST(TOIEntry, SolverGroupsThatExcludeEachOtherGiveAnOverlapOnlyEntry) {
    CcdWorld world;
    const RigidBodyHandle mover = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, true);
    const RigidBodyHandle still = add_moving_box(world, {1.4f, 0, 0}, Vec3::repeat(0.5f), {}, true);
    world.step(0.0f);
    world.body_mut(mover).solved_linear_velocity = Vec3(30, 0, 0);
    world.body_mut(mover).sweep_active = true;
    const ColliderHandle h1 = world.body(mover).colliders[0];
    const ColliderHandle h2 = world.body(still).colliders[0];
    world.colliders.index_mut(h2).solver_groups = CollisionGroups(0x1, 0x1);
    world.colliders.index_mut(h1).solver_groups = CollisionGroups(0x2, 0x2);
    const std::optional<TOIEntry> entry = TOIEntry::try_from_colliders(
        *world.narrow_phase.query_dispatcher, h1, h2, world.colliders[h1], world.colliders[h2], &world.body(mover),
        &world.body(still), std::nullopt, std::nullopt, 0.0f, 0.05f, 0.0f);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->overlap_only);
}

// ---- Clamp ------------------------------------------------------------------------------------

struct ClampCase {
    float frozen_time;
    float speed;
    // Time along the solved motion at which the next pose is taken, seconds.
    float expected_time;
};

TEST(CcdClamp, NextPoseIsTakenAtTheFrozenTimeOrTheSmallestClampTime) {
    // Thickness 0.5 at 10 m/s: the smallest clamp time is 0.15 × 0.5 / 10 = 0.0075 s.
    const ClampCase cases[] = {{0.01f, 10.0f, 0.01f}, {0.002f, 10.0f, 0.0075f}, {0.002f, 0.0f, 0.002f}};
    for (const ClampCase& c : cases) {
        CcdWorld world;
        const RigidBodyHandle box = add_moving_box(world, {1, 2, 3}, Vec3::repeat(0.5f), {}, true);
        world.step(0.0f);
        RigidBody& body = world.body_mut(box);
        body.solved_linear_velocity = Vec3(c.speed, 0, 0);
        body.linear_velocity = Vec3(7, 0, 0);
        body.next_position = Pose::from_translation({9, 9, 9});
        PredictedImpacts impacts;
        impacts.frozen_bodies.emplace();
        (*impacts.frozen_bodies)[box] = c.frozen_time;
        CCDSolver().clamp_motions(0.05f, world.bodies, impacts);
        expect_vec_near(world.body(box).next_position.translation, Vec3(1 + c.speed * c.expected_time, 2, 3), 1e-5);
        // The velocities stay as the solver left them.
        expect_vec_near(world.body(box).linear_velocity, Vec3(7, 0, 0), 0.0);
        expect_vec_near(world.body(box).solved_linear_velocity, Vec3(c.speed, 0, 0), 0.0);
    }
}

TEST(CcdClamp, NothingPredictedChangesNothing) {
    CcdWorld world;
    const RigidBodyHandle box = add_moving_box(world, {}, Vec3::repeat(0.5f), {}, true);
    world.step(0.0f);
    world.body_mut(box).next_position = Pose::from_translation({9, 9, 9});
    CCDSolver().clamp_motions(0.05f, world.bodies, PredictedImpacts::nothing());
    expect_vec_near(world.body(box).next_position.translation, Vec3(9, 9, 9), 0.0);
}

// ---- In the pipeline ------------------------------------------------------------------------------

// A small fast box (0.1 m, 200 m/s) fired at a thin fixed wall (0.01 m thick) 5 m ahead.
struct WallShot {
    static constexpr float HALF = 0.05f;
    static constexpr float WALL_X = 5.0f;
    static constexpr float WALL_HALF = 0.005f;
    static constexpr float SPEED = 200.0f;
    // Where the box's centre is when it touches the wall, metres.
    static constexpr float CONTACT_X = WALL_X - WALL_HALF - HALF;
};

TEST(CcdPipeline, FastBoxDoesNotTunnelThroughAThinWallAndStopsThere) {
    // Continuous collision asked for when the body is built, or turned on afterwards through a
    // look-up for change (as a caller would), before the first step: both split the step that
    // reaches the wall at the impact alike.
    uint64_t substeps[2] = {0, 0};
    for (const bool asked_later : {false, true}) {
        CcdWorld world;
        const RigidBodyHandle box =
            add_moving_box(world, {}, Vec3::repeat(WallShot::HALF), {WallShot::SPEED, 0, 0}, !asked_later);
        add_fixed_box(world, {WallShot::WALL_X, 0, 0}, {WallShot::WALL_HALF, 1, 1});
        if (asked_later) world.bodies.get_mut(box)->sweep_enabled = true;
        // 3.33 m per step: the second step would carry it 1.67 m past the wall.
        world.step(1.0f / 60.0f);
        EXPECT_NEAR(world.body(box).position.translation.x, WallShot::SPEED / 60.0f, 1e-3f) << asked_later;
        world.step(1.0f / 60.0f);
        // Stopped at the wall within the step that reaches it, its speed taken by the contact.
        EXPECT_NEAR(world.body(box).position.translation.x, WallShot::CONTACT_X, 0.01f) << asked_later;
        EXPECT_LT(world.body(box).linear_velocity.norm(), 0.05f * WallShot::SPEED) << asked_later;
        substeps[asked_later ? 1 : 0] = world.pipeline.substep_count();
        for (int i = 0; i < 20; ++i) {
            world.step(1.0f / 60.0f);
            // Never past the wall's near face (a small penetration is the contact's business).
            EXPECT_LE(world.body(box).position.translation.x, WallShot::CONTACT_X + 0.01f) << "step " << i;
            EXPECT_LE(world.body(box).linear_velocity.x, 0.05f * WallShot::SPEED) << "step " << i;
        }
    }
    EXPECT_GT(substeps[0], 2u);
    EXPECT_EQ(substeps[1], substeps[0]);
}

TEST(CcdPipeline, FastBoxWithoutSweepIsUnaffected) {
    CcdWorld world;
    const RigidBodyHandle box =
        add_moving_box(world, {}, Vec3::repeat(WallShot::HALF), {WallShot::SPEED, 0, 0}, false);
    add_fixed_box(world, {WallShot::WALL_X, 0, 0}, {WallShot::WALL_HALF, 1, 1});
    const float dt = 1.0f / 60.0f;
    for (int i = 0; i < 3; ++i) world.step(dt);
    // It moves on at its own speed, straight through the wall, in one substep per step.
    EXPECT_NEAR(world.body(box).position.translation.x, 3.0f * WallShot::SPEED * dt, 1e-3f);
    EXPECT_FALSE(world.body(box).sweep_active);
    EXPECT_EQ(world.pipeline.substep_count(), 3u);
}

struct SplitCase {
    // Time at which the fast box reaches the wall, seconds.
    float toi;
    float first_substep;
};

TEST(CcdPipeline, FirstImpactSplitsTheStep) {
    // ccd_max_substeps = 3 and a 0.05 s step: an impact at 0.001 gives a first substep of 0.05 / 3;
    // one at 0.03 gives 0.03 + 0.02 / 3. A box resting on a floor far away reports the length of
    // every substep through its contact-force events.
    const SplitCase cases[] = {{0.001f, 0.05f / 3.0f}, {0.03f, 0.03f + 0.02f / 3.0f}};
    for (const SplitCase& c : cases) {
        TestWorld world;
        RecordingEvents events;
        world.use_events(events);
        world.settings.ccd_max_substeps = 3;
        brandor_scenes::add_floor(world, 0.0f);
        RigidBodyBuilder probe_body = RigidBodyBuilder::dynamic();
        probe_body.translation({0, 0.5f, 0});
        const RigidBodyHandle probe = world.bodies.insert(probe_body);
        ColliderBuilder probe_collider = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
        probe_collider.active_events = ActiveEvents::CONTACT_FORCE_EVENTS;
        world.colliders.insert_with_parent(probe_collider.build(), probe, world.bodies);

        const float start_x = WallShot::CONTACT_X - WallShot::SPEED * c.toi;
        const RigidBodyHandle box = add_moving_box(world, {start_x, 10, 0}, Vec3::repeat(WallShot::HALF),
                                                   {WallShot::SPEED, 0, 0}, true, 0.0f);
        add_fixed_box(world, {WallShot::WALL_X, 10, 0}, {WallShot::WALL_HALF, 1, 1});
        set_solved_velocity(world, box, {WallShot::SPEED, 0, 0});

        world.step(0.05f);
        ASSERT_FALSE(events.force_event_times.empty()) << c.toi;
        EXPECT_NEAR(events.force_event_times.front(), c.first_substep, 1e-5f) << c.toi;
        float total = 0.0f;
        for (const float t : events.force_event_times) total += t;
        EXPECT_NEAR(total, 0.05f, 1e-6f) << c.toi;
        EXPECT_LE(world.body(box).position.translation.x, WallShot::CONTACT_X + 0.01f) << c.toi;
    }
}

TEST(CcdPipeline, FastBoxCrossingASensorRaisesOneStartedAndOneStoppedEvent) {
    CcdWorld world;
    RecordingEvents events;
    world.use_events(events);
    const RigidBodyHandle box =
        add_moving_box(world, {}, Vec3::repeat(WallShot::HALF), {WallShot::SPEED, 0, 0}, true);
    const ColliderHandle sensor = add_fixed_box(world, {1.5f, 0, 0}, {WallShot::WALL_HALF, 1, 1}, true);
    world.step(1.0f / 60.0f);
    world.step(1.0f / 60.0f);

    ASSERT_EQ(events.collisions.size(), 2u);
    const ColliderHandle box_collider = world.body(box).colliders[0];
    const CollisionEvent started = events.collisions[0].first;
    const CollisionEvent stopped = events.collisions[1].first;
    EXPECT_EQ(started, CollisionEvent::started(box_collider, sensor, CollisionEventFlags::SENSOR));
    EXPECT_EQ(stopped, CollisionEvent::stopped(box_collider, sensor, CollisionEventFlags::SENSOR));
    EXPECT_FALSE(events.collisions[0].second);
    EXPECT_FALSE(events.collisions[1].second);
    // A sensor stops nothing.
    EXPECT_NEAR(world.body(box).position.translation.x, 2.0f * WallShot::SPEED / 60.0f, 1e-3f);
}

}  // namespace
}  // namespace brandor
