/*
 * Checks a single rigid body with no set around it: how build turns options into a body, how
 * setters raise change flags and wake it, and how mass, velocity and pose are derived. build
 * leaves all flags raised, so tests that look for flags after a call clear changes first. Several
 * tests write local_mass directly, and the world-space values follow it once
 * update_world_mass_properties or set_position has run. Gyroscopic, prediction and derivative
 * results are compared with a second formulation computed in the test itself.
 */
#include "engine/brandor/dynamics/rigid_body.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/brandor/dynamics/rigid_body_builder.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "tests/support/expect.hpp"

namespace brandor {
namespace {

using test_support::expect_mat_near;
using test_support::expect_vec_near;

using fendry3d::Mat3;
using fendry3d::MassProperties;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::SymMat3;
using fendry3d::Vec3;

// The same rotation, whichever sign the quaternion carries.
void expect_rotation_near(const Quat& actual, const Quat& expected, float tol) {
    // q and −q describe the same rotation, hence the absolute value. The dot product is the cosine
    // of half the angle between the two, so the tolerance is not an angle: 1e-6 lets through about
    // 0.003 rad.
    EXPECT_NEAR(std::fabs(actual.dot(expected)), 1.0f, tol);
}

TEST(RigidBodyBuilder, NewBuilderHoldsTheDefaults) {
    const RigidBodyBuilder b = RigidBodyBuilder::kinematic_velocity_based();
    EXPECT_EQ(b.body_type, RigidBodyType::KinematicVelocityBased);
    // The default extra mass is the full-record form with all zeros, not a plain mass of 0, so
    // is_zero holds while is_mass does not.
    EXPECT_TRUE(b.extra_mass.is_zero());
    EXPECT_FALSE(b.extra_mass.is_mass());
    EXPECT_EQ(b.position, Pose::identity());
    EXPECT_TRUE(b.user_data == 0);
    EXPECT_EQ(b.extra_solver_iterations, 0u);
    EXPECT_EQ(b.linear_velocity, Vec3::zeros());
    EXPECT_EQ(b.angular_velocity, Vec3::zeros());
    EXPECT_EQ(b.gravity_scale, 1.0f);
    EXPECT_EQ(b.linear_damping, 0.0f);
    EXPECT_EQ(b.angular_damping, 0.0f);
    EXPECT_EQ(b.sweep_prediction, 0.0f);
    EXPECT_TRUE(b.may_sleep);
    EXPECT_FALSE(b.sleeping);
    EXPECT_FALSE(b.sweep_enabled);
    EXPECT_TRUE(b.enabled);
    EXPECT_FALSE(b.gyroscopic);
    EXPECT_TRUE(b.locked_axes.is_empty());
    EXPECT_EQ(b.dominance, 0);
}

TEST(RigidBodyBuilder, BuildCopiesTheOptionsAndStartsWithoutMassOrIsland) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.position = Pose(Quat::from_axis_angle(Vec3::z_axis(), 0.5f), Vec3(1, 2, 3));
    // Sets the highest bit and some low ones, so a copy that passed through a 64-bit value would
    // lose the top half and fail.
    b.user_data = (static_cast<u128>(1) << 127) | 42;
    b.extra_solver_iterations = 3;
    b.linear_velocity = {1, 0, 0};
    b.angular_velocity = {0, 2, 0};
    b.gravity_scale = 0.5f;
    b.linear_damping = 0.1f;
    b.angular_damping = 0.2f;
    b.sweep_prediction = 0.3f;
    b.sweep_enabled = true;
    b.gyroscopic = true;
    b.locked_axes = LockedAxes::ROTATION_LOCKED;
    b.dominance = -4;

    const RigidBody rb = b.build();
    EXPECT_EQ(rb.position, b.position);
    // Both poses start equal, so a new body has no movement pending.
    EXPECT_EQ(rb.next_position, b.position);
    EXPECT_TRUE(rb.user_data == b.user_data);
    EXPECT_EQ(rb.extra_solver_iterations, 3u);
    EXPECT_EQ(rb.linear_velocity, Vec3(1, 0, 0));
    EXPECT_EQ(rb.angular_velocity, Vec3(0, 2, 0));
    EXPECT_EQ(rb.gravity_scale, 0.5f);
    EXPECT_EQ(rb.linear_damping, 0.1f);
    EXPECT_EQ(rb.angular_damping, 0.2f);
    EXPECT_EQ(rb.sweep_prediction, 0.3f);
    EXPECT_TRUE(rb.sweep_enabled);
    EXPECT_TRUE(rb.gyroscopic);
    EXPECT_EQ(rb.locked_axes, LockedAxes::ROTATION_LOCKED);
    EXPECT_EQ(rb.dominance, -4);
    EXPECT_EQ(rb.body_type, RigidBodyType::Dynamic);
    EXPECT_TRUE(rb.enabled);

    EXPECT_TRUE(rb.local_mass.is_zero());
    EXPECT_FALSE(rb.extra_mass.has_value());
    // Thickness is a running minimum and reach a running maximum over the attached colliders. The
    // largest float and zero are their starting values, so the first collider replaces both.
    EXPECT_EQ(rb.sweep_thickness, std::numeric_limits<float>::max());
    EXPECT_EQ(rb.sweep_reach, 0.0f);
    EXPECT_FALSE(rb.sweep_active);
    EXPECT_EQ(rb.island_id, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(rb.island_index, RigidBodyIds::NO_ISLAND);
    EXPECT_EQ(rb.linear_threshold, 0.4f);
    EXPECT_EQ(rb.angular_threshold, 0.5f);
    EXPECT_EQ(rb.sleep_delay, 2.0f);
    EXPECT_EQ(rb.sleep_ready_time, 0.0f);
    EXPECT_EQ(rb.sleep_state, RigidBodyActivation::SLEEP_STATE_FREE);
    EXPECT_FALSE(rb.sleeping);
    EXPECT_EQ(static_cast<uint32_t>(rb.changes), 0xffu);
    EXPECT_TRUE(rb.colliders.empty());
    EXPECT_EQ(rb.force, Vec3::zeros());
    EXPECT_EQ(rb.user_force, Vec3::zeros());
    // No mass yet: nothing can push the body.
    EXPECT_EQ(rb.effective_inverse_mass, Vec3::zeros());
}

TEST(RigidBodyBuilder, ExtraMassIsKeptOnlyWhenItAddsSomething) {
    struct Case {
        const char* name;
        ExtraMass extra;
        bool kept;
    };
    // Only the frame is set. The record has neither mass nor inertia, yet it differs from the zero
    // record and is therefore kept.
    MassProperties rotated_zero;
    rotated_zero.principal_frame = Quat::from_axis_angle(Vec3::x_axis(), 0.1f);
    const Case cases[] = {
        {"mass 0", ExtraMass::mass(0.0f), false},
        {"mass 5", ExtraMass::mass(5.0f), true},
        {"NaN mass", ExtraMass::mass(std::nanf("")), true},
        {"zero record", ExtraMass::none(), false},
        {"record with a mass", ExtraMass::mass_properties(MassProperties::create({}, 2.0f, {1, 1, 1})), true},
        {"zero record turned", ExtraMass::mass_properties(rotated_zero), true},
    };
    for (const Case& c : cases) {
        RigidBodyBuilder b = RigidBodyBuilder::dynamic();
        b.extra_mass = c.extra;
        // What counts is whether the value differs from zero, not whether it is a usable mass. NaN
        // compares unequal to everything, so it passes as something and reaches the body.
        EXPECT_EQ(b.build().extra_mass.has_value(), c.kept) << c.name;
    }
}

TEST(RigidBodyBuilder, MaySleepFalseMakesTheBodyNeverSleepReady) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.may_sleep = false;
    b.sleeping = true;  // ignored: a body that may not sleep does not start asleep either
    b.linear_velocity = {1, 0, 0};
    const RigidBody rb = b.build();
    // No speed lies below a negative threshold, so the body can never qualify for sleep. The flag
    // needs no separate field on the finished body.
    EXPECT_EQ(rb.linear_threshold, -1.0f);
    EXPECT_EQ(rb.angular_threshold, -1.0f);
    EXPECT_FALSE(rb.sleeping);
    // The velocity survives because the sleeping option was ignored; a body that really starts
    // asleep loses it, as the next test shows.
    EXPECT_EQ(rb.linear_velocity, Vec3(1, 0, 0));
}

TEST(RigidBodyBuilder, SleepingStartsAsleepAtRest) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.sleeping = true;
    b.linear_velocity = {1, 2, 3};
    b.angular_velocity = {4, 5, 6};
    const RigidBody rb = b.build();
    EXPECT_TRUE(rb.sleeping);
    // Equal to the default sleep_delay of 2: the body starts as if it had already rested for the
    // full delay.
    EXPECT_EQ(rb.sleep_ready_time, 2.0f);
    // A sleeping body has to be at rest, so build drops the velocities it was given.
    EXPECT_EQ(rb.linear_velocity, Vec3::zeros());
    EXPECT_EQ(rb.angular_velocity, Vec3::zeros());
    EXPECT_EQ(rb.linear_threshold, 0.4f);
}

TEST(RigidBody, SetPositionToTheCurrentPoseChangesNothing) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.sleeping = true;
    b.position = Pose::from_translation({1, 2, 3});
    RigidBody rb = b.build();
    rb.changes = RigidBodyChanges::empty();

    // Waking is asked for, but an equal pose returns before any effect: no flag goes up and the
    // body sleeps on. Callers can therefore set the same pose again and again without keeping a
    // body awake.
    rb.set_position(Pose::from_translation({1, 2, 3}), true);
    EXPECT_TRUE(rb.changes.is_empty());
    EXPECT_TRUE(rb.sleeping);
}

TEST(RigidBody, SetPositionTeleportsAndWakes) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.sleeping = true;
    RigidBody rb = b.build();
    // Gives the body a centre of mass away from its origin. Without the offset, a world centre
    // that ignored the rotation would still come out right.
    rb.local_mass = MassProperties::create({0.5f, 0, 0}, 1.0f, {1, 1, 1});
    rb.changes = RigidBodyChanges::empty();

    const Pose target(Quat::from_axis_angle(Vec3::z_axis(), fendry3d::PI / 2), Vec3(10, 0, 0));
    rb.set_position(target, true);
    EXPECT_EQ(rb.position, target);
    // The target pose moves along with the current one. If it stayed behind, the gap between the
    // two would read as a movement back to the old place.
    EXPECT_EQ(rb.next_position, target);
    EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::POSITION));
    // SLEEP is raised because the body woke; moving alone raises POSITION, as the next test shows.
    EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::SLEEP));
    EXPECT_FALSE(rb.sleeping);
    EXPECT_EQ(rb.sleep_ready_time, 0.0f);
    // The world centre of mass follows the pose: (0.5, 0, 0) turned a quarter about z.
    expect_vec_near(rb.world_center_of_mass, {10, 0.5f, 0}, 1e-6f);
}

TEST(RigidBody, SetPositionWithoutWakeUpOrOnAFixedBodyLeavesItAsleep) {
    for (const bool fixed : {false, true}) {
        RigidBodyBuilder b(fixed ? RigidBodyType::Fixed : RigidBodyType::Dynamic);
        b.sleeping = true;
        RigidBody rb = b.build();
        rb.changes = RigidBodyChanges::empty();
        // The loop variable doubles as the wake argument. The dynamic body stays asleep because
        // waking was not asked for; the fixed one stays asleep although it was.
        rb.set_position(Pose::from_translation({0, 1, 0}), /*wake_up=*/fixed);
        EXPECT_EQ(rb.changes, RigidBodyChanges::POSITION) << "fixed " << fixed;
        EXPECT_TRUE(rb.sleeping) << "fixed " << fixed;
    }
}

TEST(RigidBody, NextKinematicPositionOnlyForKinematicBodies) {
    const Pose target = Pose::from_translation({0, 0, 1});
    for (const RigidBodyType type : {RigidBodyType::Dynamic, RigidBodyType::Fixed, RigidBodyType::KinematicPositionBased,
                                     RigidBodyType::KinematicVelocityBased}) {
        RigidBodyBuilder b(type);
        b.sleeping = true;
        RigidBody rb = b.build();
        rb.set_next_kinematic_position(target);
        const bool kinematic = is_kinematic(type);
        // The target differs from the identity pose that the body starts with, so equality means
        // the call took effect. Bodies of the other two types ignore it and also stay asleep.
        EXPECT_EQ(rb.next_position == target, kinematic) << static_cast<int>(type);
        EXPECT_EQ(rb.sleeping, !kinematic) << static_cast<int>(type);
        // The call sets only where the body is to go; the current pose does not change here.
        EXPECT_EQ(rb.position, Pose::identity());
    }
}

TEST(RigidBody, NextKinematicPositionEqualToTheCurrentPoseDoesNotWake) {
    RigidBodyBuilder b = RigidBodyBuilder::kinematic_position_based();
    b.sleeping = true;
    RigidBody rb = b.build();
    // As with set_position, a target equal to the current pose is no change and gives no reason to
    // wake.
    rb.set_next_kinematic_position(Pose::identity());
    EXPECT_TRUE(rb.sleeping);
}

TEST(RigidBody, AdditionalMassPropertiesAreSetOnlyWhenTheyDiffer) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.sleeping = true;
    RigidBody rb = b.build();
    rb.changes = RigidBodyChanges::empty();

    rb.do_set_additional_mass_properties(ExtraMass::mass(3.0f), true);
    ASSERT_TRUE(rb.extra_mass.has_value());
    // build left extra_mass empty, so any nonzero mass differs from it and is stored.
    EXPECT_TRUE(*rb.extra_mass == ExtraMass::mass(3.0f));
    EXPECT_TRUE(rb.changes.contains(RigidBodyChanges::LOCAL_MASS_PROPERTIES));
    EXPECT_FALSE(rb.sleeping);

    rb.changes = RigidBodyChanges::empty();
    // Puts the body back to sleep by hand so that a second wake-up would be visible. Setting the
    // same 3 kg again must do nothing, even though waking is requested.
    rb.sleeping = true;
    rb.do_set_additional_mass_properties(ExtraMass::mass(3.0f), true);
    EXPECT_TRUE(rb.changes.is_empty());
    EXPECT_TRUE(rb.sleeping);
}

TEST(RigidBody, RemoveColliderInternalSwapsInTheLast) {
    RigidBody rb = RigidBodyBuilder::dynamic().build();
    const ColliderHandle a = ColliderHandle::from_raw_parts(0, 0), b = ColliderHandle::from_raw_parts(1, 0),
                         c = ColliderHandle::from_raw_parts(2, 0);
    rb.colliders = {a, b, c};
    rb.changes = RigidBodyChanges::empty();

    // Same index as b but another generation. The comparison covers the whole handle, so an
    // outdated handle cannot detach the collider that now uses its slot.
    rb.remove_collider_internal(ColliderHandle::from_raw_parts(1, 7));
    EXPECT_TRUE(rb.changes.is_empty()) << "a handle that is not attached changes nothing";

    rb.remove_collider_internal(a);
    // The last entry fills the gap and the list shrinks by one: {a, b, c} becomes {c, b}. Removal
    // therefore does not keep the order, and a position in this list is not a lasting reference.
    EXPECT_EQ(rb.colliders, (std::vector<ColliderHandle>{c, b}));
    EXPECT_EQ(rb.changes, RigidBodyChanges::COLLIDERS);
}

// A body of unit-ish mass with the given inverse principal inertia in the identity frame.
RigidBody body_with_mass(RigidBodyType type, LockedAxes locked, const Quat& rotation) {
    RigidBodyBuilder b(type);
    b.locked_axes = locked;
    b.position = Pose::from_rotation(rotation);
    RigidBody rb = b.build();
    // The mass of 2 and the moments 1, 2 and 4 give an inverse mass of 0.5 and inverse moments of
    // 1, 0.5 and 0.25, the figures used by the test below.
    rb.local_mass = MassProperties::create({}, 2.0f, {1, 2, 4});
    // local_mass was written directly, so the derived world values still describe the massless
    // body from build. Without this call they would stay at zero.
    rb.update_world_mass_properties();
    return rb;
}

TEST(RigidBody, WorldMassPropertiesFollowTheBodyTypeAndTheLockedAxes) {
    const Quat turn = Quat::from_axis_angle(Vec3(1, 1, 0).normalize(), 0.7f);
    // Unlocked: R diag(1/I) Rᵀ.
    const RigidBody free = body_with_mass(RigidBodyType::Dynamic, LockedAxes(), turn);
    const Mat3 r = turn.to_matrix();
    expect_mat_near(free.world_inverse_inertia.to_mat3(), r * Mat3::from_diagonal({1.0f, 0.5f, 0.25f}) * r.transpose(),
                    1e-6f);
    EXPECT_EQ(free.effective_inverse_mass, Vec3::repeat(0.5f));

    const RigidBody lock_y = body_with_mass(RigidBodyType::Dynamic, LockedAxes::TRANSLATION_LOCKED_Y, turn);
    // A locked translation axis gets inverse mass 0, so a force along it causes no acceleration,
    // while the other two keep 0.5.
    EXPECT_EQ(lock_y.effective_inverse_mass, Vec3(0.5f, 0.0f, 0.5f));

    // The lock clears the row and column of x in the world tensor. The remaining entries equal
    // those of the free body exactly, so the lock is applied after the tensor is rotated and acts
    // on world axes, not on the body's own.
    const RigidBody lock_rx = body_with_mass(RigidBodyType::Dynamic, LockedAxes::ROTATION_LOCKED_X, turn);
    const SymMat3& m = lock_rx.world_inverse_inertia;
    EXPECT_EQ(m.m11, 0.0f);
    EXPECT_EQ(m.m12, 0.0f);
    EXPECT_EQ(m.m13, 0.0f);
    EXPECT_EQ(m.m22, free.world_inverse_inertia.m22);
    EXPECT_EQ(m.m23, free.world_inverse_inertia.m23);
    EXPECT_EQ(m.m33, free.world_inverse_inertia.m33);

    for (const RigidBodyType type :
         {RigidBodyType::Fixed, RigidBodyType::KinematicPositionBased, RigidBodyType::KinematicVelocityBased}) {
        // These bodies hold the same 2 kg in local_mass, but their effective values are zero: no
        // force or impulse may move them, whatever their mass.
        const RigidBody rb = body_with_mass(type, LockedAxes(), turn);
        EXPECT_EQ(rb.effective_inverse_mass, Vec3::zeros()) << static_cast<int>(type);
        EXPECT_EQ(rb.world_inverse_inertia, SymMat3::zeros()) << static_cast<int>(type);
    }
}

TEST(RigidBody, VelocityAtPointAddsTheTurningAboutTheCentreOfMass) {
    RigidBody rb = RigidBodyBuilder::dynamic().build();
    // Set apart from the body position, which stays at the origin. Turning about the origin
    // instead would give (−2, 2, 1) at the point tested, so the result shows which pivot is used.
    rb.world_center_of_mass = {1, 0, 0};
    rb.linear_velocity = {0, 0, 1};
    rb.angular_velocity = {0, 0, 2};
    // ω × (p − c) = (0, 0, 2) × (0, 1, 0) = (−2, 0, 0).
    EXPECT_EQ(rb.velocity_at_point({1, 1, 0}), Vec3(-2, 0, 1));
}

// The gyroscopic step written in world coordinates with the full inertia tensor, which does not
// depend on how the principal axes are stored: L = I ω, L' = L − dt ω × L rescaled to |L|, ω' = I⁻¹ L'.
Vec3 gyroscopic_step_in_world(const Mat3& world_inertia, const Vec3& w, float dt) {
    const Vec3 l = world_inertia * w;
    Vec3 next = l - w.cross(l) * dt;
    // ω × L is perpendicular to L, so the explicit step can only lengthen L, by a factor of √(1 +
    // (dt |ω × L| / |L|)²). Rescaling removes that growth. It needs a nonzero L; otherwise this
    // would divide zero by zero.
    next = next * (l.norm() / next.norm());
    Mat3 inverse;
    // An EXPECT, because the fatal ASSERT form returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(world_inertia.try_inverse(inverse));
    return inverse * next;
}

TEST(RigidBody, GyroscopicStepUsesThePrincipalAxesFrame) {
    // A body whose inertia tensor is not diagonal in the body frame.
    const Mat3 local_inertia = Mat3::from_rows({2.0f, 0.6f, 0.0f}, {0.6f, 3.0f, 0.5f}, {0.0f, 0.5f, 5.0f});
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.position = Pose::from_rotation(Quat::from_axis_angle(Vec3(0.3f, -0.5f, 0.8f).normalize(), 1.1f));
    RigidBody rb = b.build();
    // Splits the tensor into principal moments and the frame they belong to. The world values are
    // not refreshed afterwards, so the step has to work from local_mass and the rotation.
    rb.local_mass = MassProperties::with_inertia_matrix({}, 1.0f, local_inertia);
    rb.angular_velocity = {1.0f, 2.0f, -0.5f};
    const float dt = 0.1f;

    const Mat3 r = rb.position.rotation.to_matrix();
    const Vec3 expected = gyroscopic_step_in_world(r * local_inertia * r.transpose(), rb.angular_velocity, dt);
    // The tolerance is looser than in the cuboid test below, since this path also goes through the
    // split of the tensor and back.
    expect_vec_near(rb.angvel_with_gyroscopic_forces(dt), expected, 2e-4f);

    // The case tells the frames apart: applying the principal moments along the body axes instead
    // lands far from the right answer.
    const Vec3 moments = rb.local_mass.principal_inertia();
    const Vec3 body_frame = gyroscopic_step_in_world(r * Mat3::from_diagonal(moments) * r.transpose(),
                                                     rb.angular_velocity, dt);
    // The gap is at least 250 times the tolerance used above, so a step that ignored the principal
    // frame could not pass by chance.
    EXPECT_GT((body_frame - expected).norm(), 0.05f);
}

TEST(RigidBody, GyroscopicStepOfACuboidAgreesWithTheWorldForm) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    b.position = Pose::from_rotation(Quat::from_axis_angle(Vec3::y_axis(), 0.4f));
    RigidBody rb = b.build();
    // create is given the moments without a frame, so the principal axes are the body axes, and
    // diag(1, 2, 3) can stand for the local tensor in the formula.
    rb.local_mass = MassProperties::create({}, 1.0f, {1.0f, 2.0f, 3.0f});
    rb.angular_velocity = {0.5f, 1.0f, 1.5f};
    const Mat3 r = rb.position.rotation.to_matrix();
    const Vec3 expected =
        gyroscopic_step_in_world(r * Mat3::from_diagonal({1, 2, 3}) * r.transpose(), rb.angular_velocity, 0.05f);
    expect_vec_near(rb.angvel_with_gyroscopic_forces(0.05f), expected, 1e-5f);
    // The step turns the velocity but keeps the length of the angular momentum.
    const Vec3 after = rb.angvel_with_gyroscopic_forces(0.05f);
    const Mat3 world_inertia = r * Mat3::from_diagonal({1, 2, 3}) * r.transpose();
    // rb.angular_velocity serves as the value before the step, so this counts on the step
    // returning the new velocity instead of storing it in the body.
    EXPECT_NEAR((world_inertia * after).norm(), (world_inertia * rb.angular_velocity).norm(), 1e-5f);
}

TEST(RigidBody, GyroscopicStepWithoutMomentumKeepsTheVelocity) {
    RigidBody rb = RigidBodyBuilder::dynamic().build();  // no inertia at all
    rb.angular_velocity = {1, 2, 3};
    // Without inertia L is zero, and rescaling by |L| / |L'| would be 0 / 0 and give NaN. This
    // case has to hand back the velocity unchanged.
    EXPECT_EQ(rb.angvel_with_gyroscopic_forces(0.1f), Vec3(1, 2, 3));
}

TEST(RigidBody, PredictedPoseTravelsAtMostTheGivenDistance) {
    struct Case {
        const char* name;
        Vec3 linvel;
        Vec3 force;
        float dt;
        float max_dist;
    };
    const Case cases[] = {
        {"slow: the whole step", {1, 0, 0}, {}, 0.5f, 2.0f},
        {"fast: clamped", {10, 0, 0}, {}, 1.0f, 2.0f},
        {"force counts", {0, 0, 0}, {0, 40, 0}, 0.5f, 3.0f},
        {"force and velocity, clamped", {3, 0, 4}, {0, 20, 0}, 1.0f, 1.0f},
    };
    // An offset centre tells a turn about the centre of mass from a turn about the body origin:
    // only the first leaves the path of the centre straight.
    const Vec3 local_com(1, 0, 0);
    const Quat start_rotation = Quat::from_axis_angle(Vec3::z_axis(), 0.3f);
    for (const Case& c : cases) {
        RigidBodyBuilder b = RigidBodyBuilder::dynamic();
        b.position = Pose(start_rotation, Vec3(5, 0, 0));
        b.linear_velocity = c.linvel;
        // At 1 rad/s the angle turned equals the time travelled, so the turn checked below is
        // simply s.
        b.angular_velocity = {0, 0, 1};
        RigidBody rb = b.build();
        rb.local_mass = MassProperties::create(local_com, 2.0f, {1, 1, 1});
        rb.update_world_mass_properties();
        rb.force = c.force;

        // Closed form: v' = v + F/m dt; s = dt min(1, d / (|v'| dt)); the centre moves by v' s and the
        // body turns by ω s about it.
        const Vec3 v = c.linvel + c.force * (0.5f * c.dt);
        // The limit shortens the time, not just the path. Slow: 1 m/s for 0.5 s is 0.5 m, under 2,
        // so s = 0.5. Fast: 10 m against 2 gives s = 0.2. Force alone: 10 m/s for 0.5 s is 5 m
        // against 3, so s = 0.5 × 3/5 = 0.3.
        const float s = c.dt * std::fmin(1.0f, c.max_dist / (v.norm() * c.dt));
        const Pose predicted = rb.predict_position_using_velocity_and_forces_with_max_dist(c.dt, c.max_dist);
        expect_vec_near(predicted.transform_point(local_com), rb.world_center_of_mass + v * s, 1e-5f);
        // The starting angle of 0.3 plus the shortened turn. Clamping the distance but turning for
        // the full dt would fail in the clamped cases.
        expect_rotation_near(predicted.rotation, Quat::from_axis_angle(Vec3::z_axis(), 0.3f + s), 1e-6f);
        EXPECT_LE((v * s).norm(), c.max_dist * (1 + 1e-6f)) << c.name;
    }
}

TEST(RigidBody, PredictedPoseOfABodyWithoutLinearMotionStaysPut) {
    RigidBodyBuilder b = RigidBodyBuilder::dynamic();
    // The body spins but has no linear velocity and no force, so its centre covers no distance.
    // The limited prediction then returns the starting pose, rotation included.
    b.angular_velocity = {0, 3, 0};
    b.position = Pose::from_translation({1, 1, 1});
    const RigidBody rb = b.build();
    const Pose p = rb.predict_position_using_velocity_and_forces_with_max_dist(0.1f, 1.0f);
    EXPECT_EQ(p.translation, Vec3(1, 1, 1));
    expect_rotation_near(p.rotation, Quat::identity(), 1e-7f);
    // Without the distance limit the turn happens.
    const Pose free = rb.integrate_forces_and_velocities(0.1f, rb, rb, rb);
    // 3 rad/s for 0.1 s gives 0.3 rad, the turn that the limited prediction leaves out.
    expect_rotation_near(free.rotation, Quat::from_axis_angle(Vec3::y_axis(), 0.3f), 1e-6f);
}

TEST(RigidBodyPosition, PoseErrorsAreTheCentreDisplacementAndTheScaledAxis) {
    RigidBodyPosition pos;
    pos.position = Pose(Quat::from_axis_angle(Vec3::x_axis(), 0.2f), Vec3(1, 0, 0));
    // The extra turn is multiplied on the left, so it is a rotation about world y applied after
    // the current one. The angular error must therefore be (0, 0.5, 0), whatever the 0.2 rad about
    // x.
    pos.next_position = Pose(Quat::from_axis_angle(Vec3::y_axis(), 0.5f) * pos.position.rotation, Vec3(1, 2, 3));
    const Vec3 com(0.5f, 0.25f, 0);
    const auto [linear, angular] = pos.pose_errors(com);
    // Measured at the centre of mass, so the linear part includes the shift that the turn itself
    // causes there and differs from the difference of the two translations, (0, 2, 3).
    expect_vec_near(linear, pos.next_position.transform_point(com) - pos.position.transform_point(com), 1e-6f);
    expect_vec_near(angular, {0, 0.5f, 0}, 1e-6f);

    pos.next_position = pos.position;
    const auto [still_linear, still_angular] = pos.pose_errors(com);
    // Compared exactly: equal poses must give true zeros, with no rounding residue that would make
    // a resting body creep.
    EXPECT_EQ(still_linear, Vec3::zeros());
    EXPECT_EQ(still_angular, Vec3::zeros());
}

TEST(RotationOps, DiffConjOfTwoIdentitiesIsHalfTheIdentity) {
    // The identity has real part 1 and imaginary part 0, so only the s t δ_ij term of the formula
    // used below remains: ½ × 1 × 1 on the diagonal.
    EXPECT_EQ(RotationOps::diff_conj1_2(Quat::identity(), Quat::identity()), Mat3::identity() * 0.5f);
}

TEST(RotationOps, DiffConjMatchesTheFormula) {
    // Two different axes and angles keep the terms apart. With parallel axes a_i b_j and b_i a_j
    // would be equal, and a transposed result could go unnoticed.
    const Quat q1 = Quat::from_axis_angle(Vec3(1, 2, 3).normalize(), 0.8f);
    const Quat q2 = Quat::from_axis_angle(Vec3(-1, 0, 2).normalize(), 1.3f);
    // In the formula below, a and s are the imaginary and real parts of q1, and b and t those of
    // q2.
    const Vec3 a = q1.imag(), b = q2.imag();
    // Element by element: ½ (a_i b_j + s t δ_ij − t [a]×_ij − s [b]×_ij + ([a]× [b]×)_ij), with
    // [a]× [b]× = b aᵀ − (a · b) I.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const float delta = i == j ? 1.0f : 0.0f;
            const float cross_a = Mat3::cross_matrix(a)(i, j), cross_b = Mat3::cross_matrix(b)(i, j);
            // The last two terms are the product of the two cross matrices, written out. Because
            // b_i a_j is the transpose of a_i b_j, swapping i and j in one of them would change
            // the result.
            const float expected =
                0.5f * (a[i] * b[j] + q1.w * q2.w * delta - q2.w * cross_a - q1.w * cross_b + b[i] * a[j] - a.dot(b) * delta);
            EXPECT_NEAR(RotationOps::diff_conj1_2(q1, q2)(i, j), expected, 1e-6f) << i << "," << j;
        }
    }
}

}  // namespace
}  // namespace brandor
