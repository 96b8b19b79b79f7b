// Joints in a stepped world, checked against the physics they model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/dynamics/joint/generic_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/revolute_joint_builder.hpp"
#include "engine/brandor/dynamics/joint/rope_joint.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using brandor_scenes::add_box;
using test_support::TestWorld;
using fendry3d::Pose;
using fendry3d::Vec3;

constexpr float DT = 1.0f / 60.0f;
constexpr double G = 9.81;
constexpr double TWO_PI = 6.283185307179586;

RigidBodyHandle add_ground(TestWorld& world, const Vec3& at = Vec3::zeros()) {
    RigidBodyBuilder builder = RigidBodyBuilder::fixed();
    builder.translation(at);
    return world.bodies.insert(builder);
}

// A dynamic box that never falls asleep (a pendulum passes slowly through its turning points).
RigidBodyHandle add_restless_box(TestWorld& world, const Vec3& at, const Vec3& half_extents, float mass,
                                 const Vec3& velocity = Vec3::zeros()) {
    RigidBodyBuilder builder = RigidBodyBuilder::dynamic();
    builder.translation(at);
    builder.may_sleep = false;
    builder.linear_velocity = velocity;
    return add_box(world, builder, half_extents, mass);
}

// ---- Pendulums -------------------------------------------------------------------------------------

// A box of half extent `HALF` hanging from a hinge about z, `length` metres below its pivot.
struct Pendulum {
    RigidBodyHandle bob;
    Vec3 pivot;
    double length;
};

constexpr float HALF = 0.05f;
constexpr double AMPLITUDE = 0.2;  // radians

Pendulum add_pendulum(TestWorld& world, RigidBodyHandle ground, const Vec3& pivot, float length) {
    const Vec3 offset(length * static_cast<float>(std::sin(AMPLITUDE)), -length * static_cast<float>(std::cos(AMPLITUDE)),
                      0.0f);
    const RigidBodyHandle bob = add_restless_box(world, pivot + offset, Vec3::repeat(HALF), 1.0f);
    GenericJoint hinge = RevoluteJointBuilder(Vec3::z_axis()).build();
    hinge.local_frame1.translation = pivot - world.body(ground).position.translation;
    hinge.local_frame2.translation = -offset;
    world.impulse_joints.insert(ground, bob, hinge);
    return {bob, pivot, length};
}

// Period of a physical pendulum: 2π √(I / (m g L)) with I the inertia about the pivot (the box's
// own, m (a² + b²) / 3, plus m L²), lengthened by θ0² / 16 for the amplitude θ0.
double expected_period(double length) {
    const double a = HALF;
    const double inertia = 2.0 * a * a / 3.0 + length * length;
    return TWO_PI * std::sqrt(inertia / (G * length)) * (1.0 + AMPLITUDE * AMPLITUDE / 16.0);
}

// Swing angle from the vertical, radians.
double swing_angle(const TestWorld& world, const Pendulum& p) {
    const Vec3 d = world.body(p.bob).position.translation - p.pivot;
    return std::atan2(d.x, -d.y);
}

// Records, while stepping, the times at which each pendulum swings through the vertical from
// positive to negative angle (interpolated within the step), and the largest deviation of each bob
// from its circle.
struct SwingLog {
    std::vector<std::vector<double>> crossings;
    std::vector<double> worst_radius_error;
};

SwingLog swing(TestWorld& world, const std::vector<Pendulum>& pendulums, double seconds) {
    SwingLog log;
    log.crossings.resize(pendulums.size());
    log.worst_radius_error.assign(pendulums.size(), 0.0);
    std::vector<double> previous(pendulums.size());
    for (std::size_t k = 0; k < pendulums.size(); ++k) previous[k] = swing_angle(world, pendulums[k]);
    const int steps = static_cast<int>(seconds / DT);
    for (int s = 1; s <= steps; ++s) {
        world.step(DT);
        for (std::size_t k = 0; k < pendulums.size(); ++k) {
            const double angle = swing_angle(world, pendulums[k]);
            if (previous[k] > 0.0 && angle <= 0.0) {
                const double t = (s - 1 + previous[k] / (previous[k] - angle)) * DT;
                log.crossings[k].push_back(t);
            }
            previous[k] = angle;
            const double r = (world.body(pendulums[k].bob).position.translation - pendulums[k].pivot).norm();
            log.worst_radius_error[k] = std::max(log.worst_radius_error[k], std::fabs(r - pendulums[k].length));
        }
    }
    return log;
}

// Mean time between successive crossings in the same direction.
double measured_period(const std::vector<double>& crossings) {
    return (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
}

TEST(JointPhysics, PendulumOnARevoluteJointSwingsWithItsPeriod) {
    TestWorld world;
    const RigidBodyHandle ground = add_ground(world);
    const Pendulum p = add_pendulum(world, ground, Vec3(0.0f, 2.0f, 0.0f), 1.0f);
    const SwingLog log = swing(world, {p}, 12.0);
    ASSERT_GE(log.crossings[0].size(), 4u);
    EXPECT_NEAR(measured_period(log.crossings[0]), expected_period(p.length), 0.02 * expected_period(p.length));
    EXPECT_LT(log.worst_radius_error[0], 1e-3 * p.length);
}

// Four hinges of one mask between disjoint bodies: once the islands have been merged into one they
// are solved as one four-lane group, and each pendulum keeps its own period.
TEST(JointPhysics, FourPendulumsSolvedTogetherKeepTheirPeriods) {
    TestWorld world;
    const RigidBodyHandle ground = add_ground(world);
    std::vector<Pendulum> pendulums;
    for (int k = 0; k < 4; ++k) {
        const float length = 0.5f * static_cast<float>(k + 1);
        pendulums.push_back(add_pendulum(world, ground, Vec3(3.0f * static_cast<float>(k), 3.0f, 0.0f), length));
    }
    world.step_n(10, DT);
    EXPECT_EQ(world.islands.active_island_count(), 1u);

    const SwingLog log = swing(world, pendulums, 12.0);
    for (std::size_t k = 0; k < pendulums.size(); ++k) {
        ASSERT_GE(log.crossings[k].size(), 3u) << "pendulum " << k;
        const double expected = expected_period(pendulums[k].length);
        EXPECT_NEAR(measured_period(log.crossings[k]), expected, 0.02 * expected) << "pendulum " << k;
        EXPECT_LT(log.worst_radius_error[k], 1e-3 * pendulums[k].length) << "pendulum " << k;
    }
}

// ---- Fixed joints ----------------------------------------------------------------------------------

// A box fixed at its centre to the ground carries its weight through the joint: each solver substep
// of h seconds the joint's vertical lock delivers the impulse m g h upwards.
TEST(JointPhysics, FixedJointHoldsItsBodyWithTheImpulseOfItsWeight) {
    TestWorld world;
    const float mass = 2.0f;
    const Vec3 at(0.0f, 1.0f, 0.0f);
    const RigidBodyHandle ground = add_ground(world);
    const RigidBodyHandle box = add_restless_box(world, at, Vec3::repeat(0.25f), mass);
    GenericJoint joint = FixedJoint().build();
    joint.local_frame1.translation = at;
    const ImpulseJointHandle handle = world.impulse_joints.insert(ground, box, joint);

    world.step_n(120, DT);
    EXPECT_LT((world.body(box).position.translation - at).norm(), 1e-4);
    EXPECT_LT(world.body(box).position.rotation.angle(), 1e-4);

    // Body 1 is the ground, so the impulse on body 2 is minus the row's impulse along +y.
    const double h = DT / static_cast<double>(world.settings.solver_iterations);
    const double weight_impulse = mass * G * h;
    EXPECT_NEAR(-world.impulse_joints.get(handle)->impulses[1], weight_impulse, 0.01 * weight_impulse);
    EXPECT_NEAR(world.impulse_joints.get(handle)->impulses[0], 0.0, 1e-3 * weight_impulse);
}

// A box held one metre to the side of its anchor (a cantilever) neither sags nor turns.
TEST(JointPhysics, FixedJointHoldsACantilever) {
    TestWorld world;
    const RigidBodyHandle ground = add_ground(world);
    const Vec3 at(1.0f, 0.0f, 0.0f);
    const RigidBodyHandle box = add_restless_box(world, at, Vec3(0.5f, 0.1f, 0.1f), 1.0f);
    GenericJoint joint = FixedJoint().build();
    joint.local_frame2.translation = -at;
    world.impulse_joints.insert(ground, box, joint);

    world.step_n(120, DT);
    EXPECT_LT((world.body(box).position.translation - at).norm(), 1e-3);
    EXPECT_LT(world.body(box).position.rotation.angle(), 1e-3);
    EXPECT_LT(world.body(box).linear_velocity.norm(), 1e-2);
}

// ---- Ropes -----------------------------------------------------------------------------------------

// A box dropped on a 2 m rope from 1.5 m beside its anchor falls freely until the rope is taut, then
// swings on it: it never gets further than the rope's length from the anchor.
TEST(JointPhysics, RopeKeepsItsBodyWithinItsLength) {
    TestWorld world;
    const float length = 2.0f;
    const Vec3 anchor(0.0f, 5.0f, 0.0f);
    const RigidBodyHandle ground = add_ground(world, anchor);
    const RigidBodyHandle box = add_restless_box(world, anchor + Vec3(1.5f, 0.0f, 0.0f), Vec3::repeat(0.1f), 1.0f);
    const ImpulseJointHandle rope = world.impulse_joints.insert(ground, box, RopeJoint(length).build());

    double farthest = 0.0;
    for (int s = 0; s < 240; ++s) {
        world.step(DT);
        farthest = std::max(farthest, double((world.body(box).position.translation - anchor).norm()));
    }
    EXPECT_LE(farthest, 1.01 * length);
    EXPECT_GE(farthest, 0.99 * length);  // the rope did get taut
    // The rope only pulls: its impulse is never a push.
    EXPECT_GE(world.impulse_joints.get(rope)->data.limits[0].impulse, 0.0f);
}

// Two boxes flying apart in zero gravity on a 2 m rope: the rope catches them without letting them
// part further, and, an inelastic catch keeping the momentum (zero), leaves them both at rest.
TEST(JointPhysics, RopeCatchesTwoBodiesFlyingApart) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const float length = 2.0f;
    const RigidBodyHandle a = add_restless_box(world, Vec3(-0.5f, 0.0f, 0.0f), Vec3::repeat(0.1f), 1.0f, Vec3(-3, 0, 0));
    const RigidBodyHandle b = add_restless_box(world, Vec3(0.5f, 0.0f, 0.0f), Vec3::repeat(0.1f), 1.0f, Vec3(3, 0, 0));
    world.impulse_joints.insert(a, b, RopeJoint(length).build());

    double farthest = 0.0;
    for (int s = 0; s < 60; ++s) {
        world.step(DT);
        farthest = std::max(
            farthest, double((world.body(b).position.translation - world.body(a).position.translation).norm()));
    }
    EXPECT_LE(farthest, 1.01 * length);
    EXPECT_GE(farthest, 0.99 * length);
    const Vec3 momentum = world.body(a).linear_velocity + world.body(b).linear_velocity;
    EXPECT_LT(momentum.norm(), 1e-4);
    EXPECT_LT(world.body(a).linear_velocity.norm(), 0.05);
    EXPECT_LT(world.body(b).linear_velocity.norm(), 0.05);
}

// ---- Motors ----------------------------------------------------------------------------------------

struct MotorCase {
    const char* name;
    JointAxesMask locked;
    JointAxis axis;
    float target;
    // Reads the driven velocity (rad/s or m/s) off the body.
    float (*driven)(const RigidBody&);
};

void PrintTo(const MotorCase& c, std::ostream* os) { *os << c.name; }

class MotorTarget : public testing::TestWithParam<MotorCase> {};

// A velocity motor on the free axis of a joint to the ground brings the body to the motor's target
// velocity and holds it there.
TEST_P(MotorTarget, VelocityMotorReachesItsTarget) {
    const MotorCase& c = GetParam();
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle ground = add_ground(world);
    const RigidBodyHandle box = add_restless_box(world, Vec3::zeros(), Vec3(0.5f, 0.25f, 0.1f), 1.0f);
    GenericJoint joint = GenericJointBuilder(c.locked).build();
    if (c.axis == JointAxis::AngX) {
        // The hinge turns about world z.
        joint.set_local_axis1(Vec3::z_axis());
        joint.set_local_axis2(Vec3::z_axis());
    }
    joint.set_motor_velocity(c.axis, c.target, 50.0f);
    world.impulse_joints.insert(ground, box, joint);

    world.step_n(60, DT);
    EXPECT_NEAR(c.driven(world.body(box)), c.target, 0.01 * std::fabs(c.target));
}

INSTANTIATE_TEST_SUITE_P(
    Motors, MotorTarget,
    testing::Values(MotorCase{"HingeSpin", JointAxesMask::LOCKED_REVOLUTE_AXES, JointAxis::AngX, 2.0f,
                              [](const RigidBody& b) { return b.angular_velocity.z; }},
                    MotorCase{"SliderSpeed", JointAxesMask::LOCKED_PRISMATIC_AXES, JointAxis::LinX, 1.5f,
                              [](const RigidBody& b) { return b.linear_velocity.x; }}),
    [](const testing::TestParamInfo<MotorCase>& info) { return std::string(info.param.name); });

// A position motor on a slider acts as a spring and damper towards its target position, where the
// body comes to rest.
TEST(JointPhysics, PositionMotorBringsASliderToItsTarget) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle ground = add_ground(world);
    const RigidBodyHandle box = add_restless_box(world, Vec3::zeros(), Vec3::repeat(0.2f), 1.0f);
    GenericJoint joint = GenericJointBuilder(JointAxesMask::LOCKED_PRISMATIC_AXES).build();
    // Stiffness 100 and damping 20 per unit mass: critically damped at ω = 10 rad/s.
    joint.set_motor_position(JointAxis::LinX, 0.5f, 100.0f, 20.0f);
    world.impulse_joints.insert(ground, box, joint);

    world.step_n(180, DT);
    EXPECT_NEAR(world.body(box).position.translation.x, 0.5f, 0.005f);
    EXPECT_NEAR(world.body(box).linear_velocity.x, 0.0f, 0.01f);
}

// ---- Regressions -----------------------------------------------------------------------------------

// With no solver substep no row is ever filled: the islands, solved at the same time, must not write
// anything into the joints (taken literally, every island would write 0 into joint 0).
TEST(JointPhysicsRegression, ZeroSolverIterationsWriteNoJointImpulse) {
    TestWorld world;
    world.settings.solver_iterations = 0;
    const RigidBodyHandle ground = add_ground(world);
    std::vector<ImpulseJointHandle> joints;
    for (int k = 0; k < 3; ++k) {
        const Vec3 at(3.0f * static_cast<float>(k), 1.0f, 0.0f);
        const RigidBodyHandle box = add_restless_box(world, at, Vec3::repeat(0.25f), 1.0f);
        GenericJoint joint = FixedJoint().build();
        joint.local_frame1.translation = at;
        joints.push_back(world.impulse_joints.insert(ground, box, joint));
    }
    for (const ImpulseJointHandle handle : joints) world.impulse_joints.get_mut(handle, false)->impulses.fill(7.0f);
    world.step_n(2, DT);
    for (const ImpulseJointHandle handle : joints) {
        for (const float impulse : world.impulse_joints.get(handle)->impulses) EXPECT_EQ(impulse, 7.0f);
    }
}

}  // namespace
}  // namespace brandor
