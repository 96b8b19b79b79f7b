// Contacts through the whole pipeline: resting, stacking, sliding and spinning friction, slopes and
// collisions, each checked against the physics it should reproduce.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/solver/island_solver.hpp"
#include "scenes/benchmark_scenes.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using brandor_scenes::BoxDesc;
using test_support::TestWorld;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

constexpr float DT = 1.0f / 60.0f;
constexpr float G = 9.81f;

// Steps needed for `seconds` of simulated time.
std::size_t steps_for(float seconds) { return static_cast<std::size_t>(std::lround(seconds / DT)); }

// Sets the friction coefficient of every collider of `body`.
void set_friction(TestWorld& world, RigidBodyHandle body, float friction) {
    for (const ColliderHandle c : world.body(body).colliders) world.colliders.index_mut(c).friction = friction;
}

// A dynamic unit box (1 kg, 1 m sides) at `pose`.
RigidBodyHandle add_unit_box(TestWorld& world, const Pose& pose, float mass = 1.0f) {
    BoxDesc desc;
    desc.pose = pose;
    desc.mass = mass;
    return brandor_scenes::add_box(world, desc);
}

// The resting penetration of a soft contact: the allowed error, left alone on purpose, plus the
// compression of the contact spring under the load it carries. The contact behaves as a spring of
// natural frequency f acting on the effective mass of the contact (the reduced mass of its two
// sides), so a load of W newtons compresses it by W / (m_eff ω²), ω = 2π f.
float resting_penetration(const StepSettings& settings, float load, float effective_mass) {
    const float omega = 2.0f * fendry3d::PI * settings.contact_frequency;
    return settings.allowed_linear_error * settings.length_scale + load / (effective_mass * omega * omega);
}

TEST(ContactWorld, BoxDroppedOnFixedBoxRestsSleepsAndStaysStill) {
    TestWorld world;
    BoxDesc base;
    base.half_extents = Vec3(2.0f, 0.5f, 2.0f);
    base.body_type = RigidBodyType::Fixed;
    brandor_scenes::add_box(world, base);
    const RigidBodyHandle box = add_unit_box(world, Pose::from_translation(Vec3(0.0f, 2.0f, 0.0f)));

    // Fall, land, settle and fall asleep (the sleep delay is 2 s).
    world.step_n(steps_for(6.0f), DT);
    const RigidBody& body = world.body(box);
    ASSERT_TRUE(body.is_sleeping());

    // The base's top face is at y = 0.5 and the box's half height 0.5.
    const float penetration = 1.0f - body.position.translation.y;
    EXPECT_NEAR(penetration, resting_penetration(world.settings, G * body.mass(), body.mass()), 1e-4f);
    // One Gauss-Seidel pass over four coupled corner rows is not perfectly symmetric at the impact:
    // the box lands within millimetres of where it fell, upright.
    EXPECT_NEAR(body.position.translation.x, 0.0f, 5e-3f);
    EXPECT_NEAR(body.position.translation.z, 0.0f, 5e-3f);
    EXPECT_LT(body.position.rotation.angle(), 1e-3f);

    const Pose asleep = body.position;
    world.step_n(steps_for(3.0f), DT);
    EXPECT_TRUE(world.body(box).is_sleeping());
    EXPECT_EQ(world.body(box).position, asleep);
}

TEST(ContactWorld, StackOfTenBoxesStandsForTwentySeconds) {
    TestWorld world;
    brandor_scenes::add_floor(world);
    constexpr int COUNT = 10;
    std::vector<RigidBodyHandle> stack;
    for (int i = 0; i < COUNT; ++i) {
        stack.push_back(add_unit_box(world, Pose::from_translation(Vec3(0.0f, 0.5f + static_cast<float>(i), 0.0f))));
    }
    world.step_n(steps_for(20.0f), DT);

    // Each contact sinks by its resting penetration under the boxes above it: the floor contact
    // carries all ten boxes on one box's mass, a contact between two boxes carries the boxes above
    // it on their reduced mass m / 2.
    float expected_y = 0.5f;
    for (int i = 0; i < COUNT; ++i) {
        const float load = static_cast<float>(COUNT - i) * G;
        expected_y -= resting_penetration(world.settings, load, i == 0 ? 1.0f : 0.5f);
        const RigidBody& body = world.body(stack[static_cast<std::size_t>(i)]);
        SCOPED_TRACE("box " + std::to_string(i));
        EXPECT_NEAR(body.position.translation.y, expected_y, 5e-4f);
        EXPECT_NEAR(body.position.translation.x, 0.0f, 0.01f);
        EXPECT_NEAR(body.position.translation.z, 0.0f, 0.01f);
        EXPECT_LT(body.position.rotation.angle(), 0.01f);
        expected_y += 1.0f;
    }
}

// The number of manifolds the solver gets this step: those with at least one solver contact.
std::size_t solved_manifold_count(const World& world) {
    std::size_t count = 0;
    for (const auto& edge : world.narrow_phase.contact_pair_edges()) {
        for (const ContactManifold& manifold : edge.weight.manifolds) count += manifold.data.solver_contacts.empty() ? 0 : 1;
    }
    return count;
}

TEST(ContactWorld, PyramidSolvedInColoursComesToRestAndSleeps) {
    TestWorld world;
    brandor_scenes::add_floor(world);
    constexpr std::size_t LAYERS = 8;
    const std::vector<RigidBodyHandle> pyramid = brandor_scenes::add_square_pyramid(world, LAYERS, Vec3::zeros());
    world.step(DT);
    // One island with enough manifolds that its sweeps go colour by colour.
    ASSERT_EQ(world.islands.active_island_count(), 1u);
    ASSERT_GE(solved_manifold_count(world), IslandSolver::COLOURED_SOLVE_MIN_MANIFOLDS);

    world.step_n(steps_for(4.0f), DT);
    for (const RigidBodyHandle box : pyramid) ASSERT_TRUE(world.body(box).is_sleeping());
    // The top box stood 7 m above the bottom layer's centre; each of the seven contacts below it
    // sinks by a few millimetres at most under the boxes it carries, and nothing slides off.
    const RigidBody& top = world.body(pyramid.back());
    EXPECT_NEAR(top.position.translation.y, 7.5f, 0.05f);
    EXPECT_LT(top.position.translation.y, 7.5f);
    EXPECT_NEAR(top.position.translation.x, 0.0f, 0.01f);
    EXPECT_NEAR(top.position.translation.z, 0.0f, 0.01f);
    EXPECT_LT(top.position.rotation.angle(), 0.01f);
}

TEST(ContactWorld, PyramidKeptAwakeComesToRest) {
    // A stack at rest carries constant loads and static friction holds every box where it stands,
    // so once it has settled nothing moves, also while it is kept from sleeping: no box may go on
    // trembling (not even below the sleep thresholds, which would let it fall asleep in motion).
    TestWorld world;
    brandor_scenes::add_floor(world);
    const std::vector<RigidBodyHandle> pyramid = brandor_scenes::add_square_pyramid(world, 8, Vec3::zeros());
    brandor_scenes::keep_awake(world, pyramid);
    world.step_n(steps_for(4.0f), DT);
    for (const RigidBodyHandle box : pyramid) {
        const RigidBody& body = world.body(box);
        ASSERT_FALSE(body.is_sleeping());
        EXPECT_LT(body.linear_velocity.norm(), 1e-3f);
        EXPECT_LT(body.angular_velocity.norm(), 1e-3f);
    }
}

TEST(ContactWorld, PushedBoxStopsAfterTheFrictionDistance) {
    // A box sliding at v on a floor of friction μ decelerates at μ g and stops after v² / (2 μ g).
    for (const float mu : {0.3f, 0.5f, 0.8f}) {
        TestWorld world;
        const RigidBodyHandle floor = brandor_scenes::add_floor(world);
        const RigidBodyHandle box = add_unit_box(world, Pose::from_translation(Vec3(0.0f, 0.5f, 0.0f)));
        set_friction(world, floor, mu);
        set_friction(world, box, mu);
        // Let the contact settle before the push.
        world.step_n(steps_for(0.5f), DT);
        const float v = 4.0f;
        const float start = world.body(box).position.translation.x;
        world.body_mut(box).linear_velocity = Vec3(v, 0.0f, 0.0f);
        world.step_n(steps_for(2.0f * v / (mu * G) + 1.0f), DT);

        const float travelled = world.body(box).position.translation.x - start;
        const float expected = v * v / (2.0f * mu * G);
        EXPECT_NEAR(travelled, expected, 0.05f * expected) << "mu = " << mu;
        EXPECT_NEAR(world.body(box).linear_velocity.norm(), 0.0f, 1e-3f) << "mu = " << mu;
    }
}

struct SlopeCase {
    std::string name;
    float friction;
    // tan θ of the slope.
    float tangent;
    bool slides;
};

void PrintTo(const SlopeCase& c, std::ostream* os) { *os << c.name; }

class Slope : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(Slope, FrictionHoldsBelowTheAngleOfReposeAndSlidesAbove) {
    const SlopeCase& c = GetParam();
    const float theta = std::atan(c.tangent);
    // The slope descends toward +x: the floor turned by −θ about z.
    const Quat tilt = Quat::from_axis_angle(Vec3::z_axis(), -theta);
    TestWorld world;
    BoxDesc ramp;
    ramp.half_extents = Vec3(50.0f, 0.5f, 5.0f);
    ramp.pose = Pose(tilt, tilt.rotate(Vec3(0.0f, -0.5f, 0.0f)));
    ramp.body_type = RigidBodyType::Fixed;
    const RigidBodyHandle slope = brandor_scenes::add_box(world, ramp);
    const RigidBodyHandle box = add_unit_box(world, Pose(tilt, tilt.rotate(Vec3(0.0f, 0.5f, 0.0f))));
    set_friction(world, slope, c.friction);
    set_friction(world, box, c.friction);

    const float seconds = 2.0f;
    const Vec3 start = world.body(box).position.translation;
    world.step_n(steps_for(seconds), DT);
    const Vec3 moved = world.body(box).position.translation - start;
    const Vec3 down_slope = tilt.rotate(Vec3::x_axis());

    if (c.slides) {
        // Along the slope the box accelerates at g (sin θ − μ cos θ).
        const float a = G * (std::sin(theta) - c.friction * std::cos(theta));
        const float expected = 0.5f * a * seconds * seconds;
        EXPECT_NEAR(moved.dot(down_slope), expected, 0.05f * expected);
    } else {
        EXPECT_LT(moved.norm(), 0.01f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Slope,
                         ::testing::Values(SlopeCase{"HoldsWellBelow", 0.5f, 0.3f, false},
                                           SlopeCase{"HoldsJustBelow", 0.5f, 0.45f, false},
                                           SlopeCase{"SlidesJustAbove", 0.5f, 0.6f, true},
                                           SlopeCase{"SlidesWellAbove", 0.3f, 0.8f, true}),
                         [](const ::testing::TestParamInfo<SlopeCase>& info) { return info.param.name; });

TEST(ContactWorld, SpinningBoxSlowsThroughTwistFriction) {
    // A unit box spinning about the floor normal: its four corner contacts, at d = √0.5 m from the
    // centre, each carry a quarter of the weight, so friction brakes it with the torque μ m g d and
    // the angular deceleration μ m g d / I, I = m / 6. It turns ω² / (2 α) before it stops.
    const float mu = 0.5f;
    TestWorld world;
    const RigidBodyHandle floor = brandor_scenes::add_floor(world);
    const RigidBodyHandle box = add_unit_box(world, Pose::from_translation(Vec3(0.0f, 0.5f, 0.0f)));
    set_friction(world, floor, mu);
    set_friction(world, box, mu);
    world.step_n(steps_for(0.5f), DT);

    const float omega = 6.0f;
    world.body_mut(box).angular_velocity = Vec3(0.0f, omega, 0.0f);
    const Quat start = world.body(box).position.rotation;
    const float alpha = mu * G * std::sqrt(0.5f) * 6.0f;
    const float stop_time = omega / alpha;

    world.step_n(steps_for(0.5f * stop_time), DT);
    const float halfway = world.body(box).angular_velocity.y;
    EXPECT_NEAR(halfway, 0.5f * omega, 0.1f * omega);

    world.step_n(steps_for(stop_time + 0.5f), DT);
    EXPECT_NEAR(world.body(box).angular_velocity.norm(), 0.0f, 1e-3f);
    const float turned = (world.body(box).position.rotation * start.inverse()).angle();
    const float expected = omega * omega / (2.0f * alpha);
    EXPECT_NEAR(turned, expected, 0.1f * expected);
    // Spinning in place: the centre barely moves.
    EXPECT_LT(std::hypot(world.body(box).position.translation.x, world.body(box).position.translation.z), 0.01f);
}

struct CollisionCase {
    std::string name;
    uint64_t pgs_iterations;
    // Largest relative speed after the impact, as a fraction of the approach speed.
    float leftover;
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }

class HeadOnCollision : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(HeadOnCollision, ConservesMomentumAndInelasticBoxesLeaveTogether) {
    // Boxes of 1 kg and 3 kg meet face to face in zero gravity. Contact impulses act on both in
    // opposite directions, so the momentum stays; with restitution 0 both move on with the velocity of
    // the centre of mass. One Gauss-Seidel pass per substep over four coupled corner rows leaves a
    // few percent of the approach speed; more passes converge.
    const CollisionCase& c = GetParam();
    TestWorld world;
    world.gravity = Vec3::zeros();
    world.settings.pgs_iterations = c.pgs_iterations;
    const float m1 = 1.0f, m2 = 3.0f;
    // Both faster than the sleep threshold, so neither falls asleep before the impact.
    const float v1 = 1.0f, v2 = -0.5f;
    const RigidBodyHandle a = add_unit_box(world, Pose::from_translation(Vec3(-1.0f, 0.0f, 0.0f)), m1);
    const RigidBodyHandle b = add_unit_box(world, Pose::from_translation(Vec3(0.5f, 0.0f, 0.0f)), m2);
    world.body_mut(a).linear_velocity = Vec3(v1, 0.0f, 0.0f);
    world.body_mut(b).linear_velocity = Vec3(v2, 0.0f, 0.0f);
    const float momentum = m1 * v1 + m2 * v2;

    // They meet after 0.5 m / 1.5 m/s = 1/3 s.
    world.step_n(steps_for(1.0f), DT);
    const Vec3 va = world.body(a).linear_velocity;
    const Vec3 vb = world.body(b).linear_velocity;
    const Vec3 after = va * m1 + vb * m2;
    EXPECT_NEAR(after.x, momentum, 1e-4f);
    EXPECT_NEAR(after.y, 0.0f, 1e-4f);
    EXPECT_NEAR(after.z, 0.0f, 1e-4f);

    const float approach = v1 - v2;
    const float common = momentum / (m1 + m2);
    EXPECT_LT((vb - va).norm(), c.leftover * approach);
    EXPECT_NEAR(va.x, common, c.leftover * approach);
    EXPECT_NEAR(vb.x, common, c.leftover * approach);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadOnCollision,
                         ::testing::Values(CollisionCase{"DefaultOnePass", 1, 0.03f},
                                           CollisionCase{"FourPasses", 4, 0.005f}),
                         [](const ::testing::TestParamInfo<CollisionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brandor
