/*
 * Drives the exported Brandor3D functions through a fake JNI environment and checks how boxes are
 * created, replaced, removed, pushed, teleported and given mass. The tests share one fixture that
 * supplies the chart handle and its scene. They make exported calls, read any error text with
 * thrown(), then look straight into the world: the side state maps host ids to engine bodies, and
 * the simulation holds the bodies, colliders and joints. Change flags are cleared by a step, so
 * tests that look for stray flags step first. Where both locks are taken by hand, the side state
 * comes first, and they are released before the next exported call.
 */
#include "brandor/src/boxes.hpp"
#include "brandor/src/contraptions.hpp"
#include "brandor/src/joints.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "tests/brandor/chart_fixture.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// The body methods driven as the host drives them, checked against what they leave in the world's
// engine sets and side state, which the host cannot see directly.

namespace vlx_brandor {
namespace {

using testing::FakeJni;

// The exports are static natives, so they receive a class argument after the environment. The
// tests have no Java class to pass.
constexpr jclass HOST_CLASS = nullptr;

class BodyExports : public testing::ChartTest {
protected:
    BodyExports() : ChartTest(0.0) {}

    // Defaults give a cube with 1 m sides and a mass of 1 kg. The pose is three position values
    // followed by a rotation quaternion, where 0, 0, 0, 1 means no rotation. Errors are not
    // checked here, so the caller must read thrown() itself.
    void create_box(jint id, std::vector<double> pose, double hx = 0.5, double hy = 0.5, double hz = 0.5,
                    double mass = 1.0) {
        // The Java array gets exactly as many values as the vector holds, which lets a test pass a
        // pose that is too short.
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, id, jni.double_array(std::move(pose)),
                                                  hx, hy, hz, mass);
    }

    void step(double dt = 0.05) { Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, dt); }

    // The engine body mapped to `id`, or null.
    const brandor::RigidBody* body(jint id) {
        // Both read locks end when this method returns, but the pointer lives on. Use it only
        // until something removes or replaces bodies, and call body() again after that.
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return find_body(*side, *simulation, id);
    }

    // Includes the world's fixed ground body, so a world without boxes counts 1.
    std::size_t body_count() { return scene->world->simulation->read()->bodies.len(); }
    // Colliders besides the chart's static level collider.
    std::size_t collider_count() { return scene->world->simulation->read()->colliders.len() - 1; }

};

TEST_F(BodyExports, TheWorldHoldsItsFixedGroundBodyAndTheChartCollider) {
    const auto simulation = scene->world->simulation->read();
    EXPECT_EQ(simulation->bodies.len(), 1u);
    EXPECT_EQ(simulation->colliders.len(), 1u);
    ASSERT_TRUE(scene->ground_body.has_value());
    // The scene keeps its own optional handle to the ground body, which must name the same body as
    // the world's handle.
    EXPECT_EQ(*scene->ground_body, scene->world->ground_body);
    const brandor::RigidBody* ground = simulation->bodies.get(scene->world->ground_body);
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(ground->body_type, brandor::RigidBodyType::Fixed);
    EXPECT_EQ(ground->position, fendry3d::Pose::identity());
    // As the ground has no collider of its own, the only collider in a fresh world is the chart's
    // level collider, which is the one collider_count() subtracts.
    EXPECT_TRUE(ground->colliders.empty());
    // The chart's level collider belongs to no body.
    ASSERT_TRUE(scene->chart_collider.has_value());
    ASSERT_NE(simulation->colliders.get(*scene->chart_collider), nullptr);
    EXPECT_FALSE(simulation->colliders.get(*scene->chart_collider)->parent.has_value());
}

TEST_F(BodyExports, ABoxIsADynamicBodyWithOneCuboidOfItsChart) {
    // A second chart, so the chart bit is not bit 0.
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, 0.0, 0.0, 0.0);
    const auto other_scene = LIVE_SCENES.find(static_cast<std::uint64_t>(other));
    // The group masks checked below are worked out for chart 1, so stop here if the new chart got
    // another number.
    ASSERT_EQ(other_scene->chart_id, 1);
    // The box goes in through the second chart's handle, yet body(4) finds it through the
    // fixture's scene, because both charts live in one world.
    Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, other, 4,
                                              jni.double_array({1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0}), 0.5, 1.0, 1.5,
                                              6.0);
    ASSERT_EQ(thrown(), "");

    const brandor::RigidBody* box = body(4);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->body_type, brandor::RigidBodyType::Dynamic);
    EXPECT_TRUE(box->sweep_enabled);
    EXPECT_GT(box->linear_threshold, 0.0f);  // may sleep
    EXPECT_EQ(box->gravity_scale, 1.0f);
    EXPECT_EQ(box->linear_damping, 0.0f);
    EXPECT_EQ(box->angular_damping, 0.0f);
    EXPECT_FLOAT_EQ(box->mass(), 6.0f);
    ASSERT_EQ(box->colliders.size(), 1u);

    {
        // Released before the dispose below, which removes the chart's collider from the world.
        const auto simulation = scene->world->simulation->read();
        // The body stores only collider handles, so the collider itself has to be looked up in the
        // simulation's set.
        const brandor::Collider& collider = simulation->colliders.index(box->colliders[0]);
        EXPECT_EQ(collider.friction, 0.45f);
        EXPECT_EQ(collider.restitution, 0.0f);
        // Chart 1 gives membership bit 1, since 1 << 1 is 0x2. On chart 0 the bit would be 0x1,
        // which a fixed mask could match by accident.
        EXPECT_EQ(collider.collision_groups.memberships, 0x2u);
        // The filter has two bits set, 1 and 17: 0x2 | 0x20000 is 0x20002. The upper one is the
        // chart bit moved up by 16.
        EXPECT_EQ(collider.collision_groups.filter, 0x20002u);
        EXPECT_EQ(collider.shape->shape_type(), fendry3d::ShapeType::Cuboid);
        // as_cuboid() is asserted before it is dereferenced, so a wrong shape ends the test with a
        // message and not a crash.
        ASSERT_NE(collider.shape->as_cuboid(), nullptr);
        EXPECT_EQ(collider.shape->as_cuboid()->half_extents, (fendry3d::Vec3{0.5f, 1.0f, 1.5f}));
    }

    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
}

// Creating a box under an id that already names a box is allowed and means replacement. The old
// body must go completely, along with the collider and joints that hang on it, or the engine would
// keep a body no id can reach.
TEST_F(BodyExports, ASecondBoxUnderOneIdReplacesTheFirstWithItsColliderAndJoints) {
    create_box(7, {0, 0, 0, 0, 0, 0, 1});
    create_box(8, {0, 3, 0, 0, 0, 0, 1});
    // The anchors meet halfway between the boxes: 0 + 1.5 on box 7 and 3 - 1.5 on box 8 both give
    // y = 1.5, so the joint starts without any pull.
    Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, 7, 8, 0, 1.5, 0, 0, -1.5, 0, 0,
                                                       0, 0, 1);
    ASSERT_EQ(thrown(), "");
    ASSERT_EQ(scene->world->simulation->read()->impulse_joints.len(), 1u);
    create_box(7, {5, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), 3u);  // ground and the boxes 7 and 8
    EXPECT_EQ(collider_count(), 2u);
    // The joint tied box 8 to the old body, so it goes with that body and is not carried over to
    // the new box 7.
    EXPECT_EQ(scene->world->simulation->read()->impulse_joints.len(), 0u);
    EXPECT_EQ(body(7)->position.translation.x, 5.0f);
    // No dynamic body is left where the first box was.
    for (const auto& [h, b] : scene->world->simulation->read()->bodies.iter()) {
        EXPECT_FALSE(b.is_dynamic() && b.position.translation == fendry3d::Vec3::zeros());
    }

    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 7);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), 2u);
    EXPECT_EQ(collider_count(), 1u);
    EXPECT_EQ(body(7), nullptr);
    // A step walks the engine's sets, so it would bring out a handle still pointing at the removed
    // body.
    step();
    EXPECT_EQ(thrown(), "");
}

// Replacement applies to boxes only. An id held by a sub-level or a kinematic contraption is
// refused, since taking it over would destroy an object that is not a box.
TEST_F(BodyExports, ABoxMayNotTakeTheIdOfASubLevelOrContraption) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 4,
                                                   jni.double_array({1, 2, 3, 0, 0, 0, 1}));
    Java_velatrix_brandor_Brandor3D_createKinematicContraption(jni.env(), HOST_CLASS, handle, -1, 5);
    ASSERT_EQ(thrown(), "");
    // Counts are taken after both objects exist, so the comparison below needs no knowledge of how
    // many bodies and colliders each of them adds.
    const std::size_t bodies = body_count();
    const std::size_t colliders = collider_count();
    for (const jint id : {4, 5}) {
        create_box(id, {0, 0, 0, 0, 0, 0, 1});
        EXPECT_EQ(thrown(), "Brandor native panic: id names a sub-level or kinematic contraption") << id;
    }
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(collider_count(), colliders);
    // The sub-level is still at its own position, not at the origin where the refused box would
    // have been.
    EXPECT_EQ(body(4)->position.translation, (fendry3d::Vec3{1.0f, 2.0f, 3.0f}));
}

TEST_F(BodyExports, RemovingABoxTakesItsColliderAndIslandWithIt) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    // With half extents of 0.5 the boxes cover x from -0.5 to 0.5 and from 2.5 to 3.5, so they do
    // not touch and removing one should not disturb the other.
    create_box(2, {3, 0, 0, 0, 0, 0, 1});
    // Stepping before the removal lets the engine build its internal records for both boxes, so
    // the removal has to clean up more than a freshly added body.
    step();
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 1);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(collider_count(), 1u);
    EXPECT_EQ(scene->world->side_state->read()->body_ids.count(1), 0u);
    step();
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 2);
    // Steps the world with no boxes left, which must work as well as with some.
    step();
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), 1u);
    EXPECT_EQ(collider_count(), 0u);
    EXPECT_TRUE(scene->world->side_state->read()->body_ids.empty());
}

// The id map and the engine's body set can disagree. Calls then differ: reading a pose and
// applying a force do nothing, adding velocity throws, and removing the box just drops the stale
// id.
TEST_F(BodyExports, AMappedIdWhoseBodyIsGoneCountsAsUnknown) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    // Another owner removes the body behind the map's back.
    {
        const auto side = scene->world->side_state->read();
        auto simulation = scene->world->simulation->write();
        // Removing the body directly in the simulation leaves body_ids untouched, so id 1 now maps
        // to a dead handle.
        simulation->remove_body(side->body_ids.at(1));
    }
    // The nines are markers: if they are still there after the call, getPose wrote nothing into
    // the array.
    const jdoubleArray out = jni.double_array({9, 9, 9, 9, 9, 9, 9});
    Java_velatrix_brandor_Brandor3D_getPose(jni.env(), HOST_CLASS, handle, 1, out);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(jni.array(out).doubles, (std::vector<double>{9, 9, 9, 9, 9, 9, 9}));
    Java_velatrix_brandor_Brandor3D_applyForce(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(thrown(), "");
    Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 1, 0, 0,
                                                               0, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: No element at index");
    // Removing forgets the id without failing.
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 1);
    EXPECT_EQ(thrown(), "");
    EXPECT_TRUE(scene->world->side_state->read()->body_ids.empty());
}

// Input has to be checked before anything is changed. Id 2 is used for the refused boxes, so one
// that slipped through would raise the counts, while box 1 serves as the target for calls on an
// existing body.
TEST_F(BodyExports, RefusedInputLeavesTheWorldAsItWas) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    create_box(2, {0, nan, 0, 0, 0, 0, 1});
    EXPECT_EQ(thrown(), "Brandor native panic: pose must be finite");
    create_box(2, {0, 0, 0, 0, 0, 0, 1}, 0.5, 0.0, 0.5);
    EXPECT_EQ(thrown(), "Brandor native panic: half extents must be finite and greater than zero");
    create_box(2, {0, 0, 0, 0, 0, 0, 1}, 0.5, 0.5, 0.5, -1.0);
    EXPECT_EQ(thrown(), "Brandor native panic: mass must be finite and not negative");
    // Six values, one short of the seven a pose needs.
    create_box(2, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(thrown(), "Brandor native panic: pose array too short: needs 7 values, has 6");
    EXPECT_EQ(body_count(), 2u);
    EXPECT_EQ(collider_count(), 1u);
    EXPECT_EQ(scene->world->side_state->read()->body_ids.size(), 1u);

    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 1, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotation quaternion must not have zero length");
    Java_velatrix_brandor_Brandor3D_applyForce(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 0, 0, 0, nan, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: force must be finite");
    // None of the refused calls queued the body as changed.
    EXPECT_EQ(body(1)->changes, brandor::RigidBodyChanges::ALL);
    // A new body carries ALL until its first step clears the flags. From here on the flags are
    // empty, so any flag set by the next refused call would show.
    step();
    EXPECT_EQ(body(1)->changes, brandor::RigidBodyChanges::empty());
    // Only the last inertia entry is bad, so the check has to reach the end of the array. The
    // valid mass of 1.0 must not be stored on its own either.
    Java_velatrix_brandor_Brandor3D_setMassProperties(jni.env(), HOST_CLASS, handle, 1, jni.double_array({0, 0, 0}),
                                                      jni.double_array({1, 0, 0, 0, 1, 0, 0, 0, nan}), 1.0);
    EXPECT_EQ(thrown(), "Brandor native panic: inertia must be finite");
    EXPECT_EQ(body(1)->changes, brandor::RigidBodyChanges::empty());
    EXPECT_FALSE(body(1)->extra_mass.has_value());
}

TEST_F(BodyExports, TheTiniestAndLargestBoxesKeepFiniteMassAndMotion) {
    // Half extents at the ends of the single-precision range: volumes and moments that underflow
    // or overflow must still leave finite inverses (0 standing for an infinite moment).
    const double tiny = std::numeric_limits<float>::denorm_min();
    // With half extents of 1e-20 the volume is 8e-60, which becomes 0 in single precision. The
    // moment of a 1 kg cube that size is about 6.7e-41, and its inverse, about 1.5e40, is beyond
    // the largest float, near 3.4e38.
    const std::vector<std::vector<double>> extents = {
        {tiny, 1e-3, 1e3}, {tiny, tiny, tiny}, {1e-20, 1e-20, 1e-20}, {33554432.0, 33554432.0, 33554432.0},
        {33554432.0, 1.0, 1.0}};
    jint id = 0;
    for (const auto& h : extents) {
        ++id;
        // A spacing of 10 in y keeps the small boxes apart, but box 4 reaches 33554432 in each
        // direction and so covers the others.
        create_box(id, {0, 10.0 * id, 0, 0, 0, 0, 1}, h[0], h[1], h[2], 1.0);
        ASSERT_EQ(thrown(), "");
        // The torque about z makes the engine use the inverse moment, so an infinite inverse would
        // show up in the angular velocity.
        Java_velatrix_brandor_Brandor3D_applyForceAndTorque(jni.env(), HOST_CLASS, handle, id, JNI_TRUE, 1, 0, 0, 0, 0,
                                                            1);
        ASSERT_EQ(thrown(), "");
    }
    for (int s = 0; s < 5; ++s) step();
    ASSERT_EQ(thrown(), "");
    for (jint i = 1; i <= id; ++i) {
        const brandor::RigidBody* box = body(i);
        ASSERT_NE(box, nullptr);
        const std::string which = "box " + std::to_string(i);
        // The size of a box must not affect its linear mass: 1 kg gives an inverse of 1 in all
        // five cases.
        EXPECT_FLOAT_EQ(box->local_mass.inverse_mass, 1.0f) << which;
        EXPECT_TRUE(box->local_mass.inverse_principal_inertia.is_finite()) << which;
        EXPECT_TRUE(box->angular_velocity.is_finite()) << which;
        EXPECT_TRUE(box->position.is_finite()) << which;
        // The huge boxes overlap the others, so contacts may change the velocities.
        EXPECT_TRUE(box->linear_velocity.is_finite()) << which;
    }
}


// Whether every quantity of the body that a step reads is finite.
bool finite_state(const brandor::RigidBody& b) {
    // The matrix is symmetric, so its six stored entries stand for all nine.
    const fendry3d::SymMat3& i = b.world_inverse_inertia;
    return b.position.is_finite() && b.next_position.is_finite() && b.linear_velocity.is_finite() &&
           b.angular_velocity.is_finite() && b.effective_inverse_mass.is_finite() &&
           b.world_center_of_mass.is_finite() && std::isfinite(i.m11) && std::isfinite(i.m12) &&
           std::isfinite(i.m13) && std::isfinite(i.m22) && std::isfinite(i.m23) && std::isfinite(i.m33) &&
           std::isfinite(b.local_mass.inverse_mass) && b.local_mass.inverse_principal_inertia.is_finite();
}

// Finite host numbers whose results overflow single precision: each used to be stored, and the
// infinities turned the body's pose into NaN at the next step, and every body it touched with it.
TEST_F(BodyExports, NumbersThatWouldOverflowTheBodyAreRefusedAndChangeNothing) {
    // Each message is given without the common prefix, which the loop adds.
    struct BoxCase {
        std::vector<double> pose;
        double mass;
        const char* message;
    };
    // For a 1 m cube the moment is mass / 6. At 3e-39 kg the inverse mass, 3.3e38, still fits a
    // float, but the inverse moment, 2e39, does not. A quaternion of 1e20 overflows when squared,
    // while 1e10 squares to 1e20 and fits, so that case shows the length limit lies well below the
    // overflow point.
    const BoxCase boxes[] = {
        {{0, 0, 0, 0, 0, 0, 1}, 1e-40, "mass is too small to simulate"},  // 1 / mass overflows
        {{0, 0, 0, 0, 0, 0, 1}, 3e-39, "mass is too small to simulate"},  // 1 / inertia overflows
        {{0, 0, 0, 1e-19, 0, 0, 0}, 1.0, "rotation quaternion must not have zero length"},
        {{0, 0, 0, 1e20, 0, 0, 0}, 1.0, "rotation quaternion is too long"},
        {{0, 0, 0, 1e10, 0, 0, 0}, 1.0, "rotation quaternion is too long"},
        {{1e20, 0, 0, 0, 0, 0, 1}, 1.0, "position must be within -33554432 and 33554432 m"},
    };
    for (const BoxCase& c : boxes) {
        create_box(9, c.pose, 0.5, 0.5, 0.5, c.mass);
        EXPECT_EQ(thrown(), std::string("Brandor native panic: ") + c.message) << c.mass;
    }
    // All cases used id 9, so a single one let through would leave a body here.
    EXPECT_EQ(body(9), nullptr);
    EXPECT_EQ(body_count(), 1u);
    EXPECT_EQ(collider_count(), 0u);

    create_box(1, {0, 0, 0, 0, 0, 0, 1});                  // 1 kg
    // The inverse mass is 1e30 and the inverse moment 6e30. Both are finite, so the box is
    // accepted, but a large force or torque on it overflows.
    create_box(2, {5, 0, 0, 0, 0, 0, 1}, 0.5, 0.5, 0.5, 1e-30);  // very light
    create_box(3, {-5, 0, 0, 0, 0, 0, 1}, 0.5, 0.5, 0.5, 0.0);   // massless
    ASSERT_EQ(thrown(), "");
    step();
    // Exactly 10000 m/s is accepted, so the limit is inclusive. This call comes before the copies
    // below, so its own effects belong to the baseline.
    Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 1e4, 0, 0,
                                                               0, 0, 0);
    ASSERT_EQ(thrown(), "");
    // These are copies, not pointers, because a pointer would show the live body and the
    // comparison would always succeed.
    const brandor::RigidBody before_1 = *body(1);
    const brandor::RigidBody before_2 = *body(2);
    const brandor::RigidBody before_3 = *body(3);

    const std::string velocity = "Brandor native panic: velocity would not be finite";
    // Lever arm times impulse, impulse over a tiny mass, torque over a tiny inertia, a sum.
    Java_velatrix_brandor_Brandor3D_applyForce(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 33554432.0, 0, 0, 0, 3e38,
                                               0);
    EXPECT_EQ(thrown(), velocity);
    // 1e20 times the inverse mass of 1e30 is 1e50, far beyond a float, although both factors are
    // finite.
    Java_velatrix_brandor_Brandor3D_applyForce(jni.env(), HOST_CLASS, handle, 2, JNI_TRUE, 0, 0, 0, 1e20, 0, 0);
    EXPECT_EQ(thrown(), velocity);
    Java_velatrix_brandor_Brandor3D_applyForceAndTorque(jni.env(), HOST_CLASS, handle, 2, JNI_TRUE, 0, 0, 0, 0, 0,
                                                        1e20);
    EXPECT_EQ(thrown(), velocity);
    // The sum, 3e38 + 1e4, is still a finite float, so this is caught by the speed limit and not
    // by the overflow check.
    Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, 3e38, 0, 0,
                                                               0, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: linear velocity must stay within -10000 and 10000 m/s");

    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 1, 0, 0, 0, 1e10, 0, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotation quaternion is too long");
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 1, 0, -1e20, 0, 0, 0, 0, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: position must be within -33554432 and 33554432 m");
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 3, 0, 0, 0, 0, 1e-20, 0, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotation quaternion must not have zero length");
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 3, 0, 0, 0, 0, 0, 2e19, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotation quaternion is too long");

    // The massless box would take the extra mass as its whole mass.
    Java_velatrix_brandor_Brandor3D_setMassProperties(jni.env(), HOST_CLASS, handle, 3, jni.double_array({0, 0, 0}),
                                                      jni.double_array({1, 0, 0, 0, 1, 0, 0, 0, 1}), 1e-40);
    EXPECT_EQ(thrown(), "Brandor native panic: mass is too small to simulate");
    // The mass is fine here; the middle diagonal entry is the problem, as 1 / 1e-40 is 1e40 and
    // overflows.
    Java_velatrix_brandor_Brandor3D_setMassProperties(jni.env(), HOST_CLASS, handle, 3, jni.double_array({0, 0, 0}),
                                                      jni.double_array({1, 0, 0, 0, 1e-40, 0, 0, 0, 1}), 1.0);
    EXPECT_EQ(thrown(), "Brandor native panic: inertia is too small to simulate");

    // Nothing was changed, not even queued as changed.
    for (const auto& [id, before] : {std::pair{1, &before_1}, std::pair{2, &before_2}, std::pair{3, &before_3}}) {
        const brandor::RigidBody* now = body(id);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->position, before->position) << id;
        EXPECT_EQ(now->linear_velocity, before->linear_velocity) << id;
        EXPECT_EQ(now->angular_velocity, before->angular_velocity) << id;
        // Catches a refused call that restored the values but left the body marked as changed.
        EXPECT_EQ(now->changes, before->changes) << id;
        EXPECT_EQ(now->extra_mass.has_value(), before->extra_mass.has_value()) << id;
    }
    // Taking the accepted fastest velocity back leaves every box at rest, and steps keep them finite.
    Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), HOST_CLASS, handle, 1, JNI_TRUE, -1e4, 0, 0,
                                                               0, 0, 0);
    ASSERT_EQ(thrown(), "");
    for (int s = 0; s < 3; ++s) step();
    ASSERT_EQ(thrown(), "");
    for (jint id : {1, 2, 3}) EXPECT_TRUE(finite_state(*body(id))) << id;

    // The limits themselves still pass: the smallest rotation that normalises, the longest one.
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 1, 0, 0, 0, 1e-18, 0, 0, 0);
    EXPECT_EQ(thrown(), "");
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 3, 0, 0, 0, 1e3, 0, 0, 0);
    EXPECT_EQ(thrown(), "");
    // The new rotations feed into the world inertia and centre of mass, so finiteness is checked
    // after a step has used them.
    step();
    for (jint id : {1, 3}) EXPECT_TRUE(finite_state(*body(id))) << id;
}

// A body that is already not finite is not held against the call: the host may still move it.
TEST_F(BodyExports, ABodyAlreadyNotFiniteCanStillBeTeleported) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    {
        const auto side = scene->world->side_state->read();
        auto simulation = scene->world->simulation->write();
        // Written straight into the engine, because the exported calls refuse input that would
        // make a velocity non-finite.
        find_body_mut(*side, *simulation, 1)->angular_velocity = fendry3d::Vec3{NAN, 0.0f, 0.0f};
    }
    Java_velatrix_brandor_Brandor3D_teleportObject(jni.env(), HOST_CLASS, handle, 1, 1, 2, 3, 0, 0, 0, 1);
    EXPECT_EQ(thrown(), "");
    // Only the position is checked. The test makes no promise about what becomes of the NaN
    // angular velocity.
    EXPECT_EQ(body(1)->position.translation, (fendry3d::Vec3{1.0f, 2.0f, 3.0f}));
}

}  // namespace
}  // namespace vlx_brandor
