#include "engine/brandor/pipeline/world.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "engine/brandor/dynamics/joint/fixed_joint.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "scenes/scenes.hpp"
#include "tests/support/test_world.hpp"

namespace brandor {
namespace {

using brandor_scenes::add_box;
using brandor_scenes::add_floor;
using brandor_scenes::BoxDesc;
using fendry3d::Pose;
using fendry3d::Vec3;
using test_support::TestWorld;

BoxDesc unit_box_at(const Vec3& at) {
    BoxDesc desc;
    desc.pose = Pose::from_translation(at);
    return desc;
}

TEST(World, RemovingABodyTakesItsCollidersAndJointsAndWakesTheBodyItWasJoinedTo) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle a = add_box(world, unit_box_at(Vec3(0.0f, 0.0f, 0.0f)));
    const RigidBodyHandle b = add_box(world, unit_box_at(Vec3(3.0f, 0.0f, 0.0f)));
    // The joint holds the boxes where they are, so nothing moves.
    FixedJoint joint;
    joint.data.local_frame1.translation = Vec3(1.5f, 0.0f, 0.0f);
    joint.data.local_frame2.translation = Vec3(-1.5f, 0.0f, 0.0f);
    world.insert_joint(a, b, joint.build());
    // At rest without gravity both fall asleep once the sleep delay has passed.
    world.step_n(80, 0.05f);
    ASSERT_TRUE(world.body(b).is_sleeping());
    ASSERT_EQ(world.colliders.len(), 2u);

    EXPECT_TRUE(world.remove_body(a).has_value());
    EXPECT_FALSE(world.bodies.contains(a));
    EXPECT_EQ(world.colliders.len(), 1u);
    EXPECT_EQ(world.impulse_joints.len(), 0u);
    world.step(0.05f);
    EXPECT_FALSE(world.body(b).is_sleeping());

    // A handle that names no body any more removes nothing.
    EXPECT_FALSE(world.remove_body(a).has_value());
    EXPECT_NO_THROW(world.step(0.05f));
}

TEST(World, ABodyTheSolveWouldLeaveNonFiniteComesToRestAndSpreadsNothing) {
    TestWorld world;
    world.gravity = Vec3::zeros();
    const RigidBodyHandle a = add_box(world, unit_box_at(Vec3(0.0f, 0.0f, 0.0f)));
    const RigidBodyHandle b = add_box(world, unit_box_at(Vec3(3.0f, 0.0f, 0.0f)));
    const RigidBodyHandle c = add_box(world, unit_box_at(Vec3(4.05f, 0.0f, 0.0f)));
    FixedJoint joint;
    joint.data.local_frame1.translation = Vec3(1.5f, 0.0f, 0.0f);
    joint.data.local_frame2.translation = Vec3(-1.5f, 0.0f, 0.0f);
    world.insert_joint(a, b, joint.build());
    // A runaway: a speed near the largest float, which the joint's impulses overflow.
    world.bodies.get_mut(a)->linear_velocity = Vec3(3e38f, -3e38f, 3e38f);
    world.bodies.get_mut(a)->angular_velocity = Vec3(3e38f, 3e38f, -3e38f);
    for (int s = 0; s < 10; ++s) {
        world.step(0.05f);
        for (const RigidBodyHandle h : {a, b, c}) {
            const RigidBody& body = world.body(h);
            ASSERT_TRUE(body.position.is_finite()) << "step " << s;
            ASSERT_TRUE(body.linear_velocity.is_finite()) << "step " << s;
            ASSERT_TRUE(body.angular_velocity.is_finite()) << "step " << s;
        }
    }
}

TEST(World, ABoxFallsFreelyOnceTheFloorUnderItIsRemoved) {
    TestWorld world;
    const RigidBodyHandle floor = add_floor(world);
    const RigidBodyHandle box = add_box(world, unit_box_at(Vec3(0.0f, 0.5f, 0.0f)));
    world.step_n(30, 1.0f / 60.0f);
    const float resting = world.body(box).position.translation.y;
    ASSERT_NEAR(resting, 0.5f, 0.01f);

    world.remove_body(floor);
    const float seconds = 0.5f;
    world.step_n(30, 1.0f / 60.0f);
    // From rest, g t²/2 below where it was (the integrator falls a little further, never less).
    const float fallen = resting - world.body(box).position.translation.y;
    EXPECT_GT(fallen, 0.5f * 9.81f * seconds * seconds);
    EXPECT_LT(fallen, 0.5f * 9.81f * seconds * seconds * 1.1f);
}

TEST(World, EachStepRunsForItsOwnTimeStepWithSharedSettings) {
    // Two worlds share one settings record and step the same 0.1 s in steps of different length.
    const StepSettings settings;
    World fine;
    World coarse;
    const RigidBodyHandle in_fine = add_box(fine, BoxDesc{});
    const RigidBodyHandle in_coarse = add_box(coarse, BoxDesc{});
    for (int i = 0; i < 10; ++i) fine.step(0.01f, settings);
    for (int i = 0; i < 5; ++i) coarse.step(0.02f, settings);
    // Free fall from rest: v = g t after any split of t.
    EXPECT_NEAR(fine.body(in_fine).linear_velocity.y, STANDARD_GRAVITY * 0.1f, 1e-5f);
    EXPECT_NEAR(coarse.body(in_coarse).linear_velocity.y, STANDARD_GRAVITY * 0.1f, 1e-5f);
}

TEST(World, AttachedCollidersGiveTheBodyTheirMass) {
    World world;
    const RigidBodyHandle body = world.insert_body(RigidBodyBuilder::dynamic());
    ColliderBuilder first = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
    first.mass(2.0f);
    ColliderBuilder second = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
    second.mass(3.0f);
    world.attach_collider(first.build(), body);
    const ColliderHandle removed = world.attach_collider(second.build(), body);
    world.step(0.01f, StepSettings{});
    EXPECT_FLOAT_EQ(world.body(body).mass(), 5.0f);

    EXPECT_TRUE(world.remove_collider(removed, true).has_value());
    world.step(0.01f, StepSettings{});
    EXPECT_FLOAT_EQ(world.body(body).mass(), 2.0f);
    EXPECT_FALSE(world.remove_collider(removed, true).has_value());
}

}  // namespace
}  // namespace brandor
