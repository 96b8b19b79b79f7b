/*
 * Drives the exported constraint methods through a fake JNI environment and checks what they leave
 * behind. Each constraint has two halves: a record in the side state, holding anchors, axes and
 * flags as the host gave them, and an engine joint in the simulation. Some setters write only the
 * record, and the upkeep run by stepChartOnly carries those values into the joint, so the tests
 * look at both halves before and after it. Failures arrive as a pending exception, read through
 * thrown(), where an empty string means success. The last tests run full steps and compare the
 * motion and impulses with plain mechanics.
 */
#include "brandor/src/joints.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "tests/brandor/chart_fixture.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

// The host-constraint methods driven as the host drives them, checked against the joints and
// records they leave in the world's impulse joint set and side state.

namespace vlx_brandor {
namespace {

using testing::FakeJni;

constexpr jclass HOST_CLASS = nullptr;
constexpr double GRAVITY = 9.81;
// Passed as a body id, this ties the constraint to the scene's ground body; the record then holds
// no id for that side.
constexpr jint GROUND = -1;

class ConstraintExports : public testing::ChartTest {
protected:
    // The base takes a signed acceleration, so the minus makes boxes fall towards negative y.
    ConstraintExports() : ChartTest(-GRAVITY) {}

    // The pose is the position x, y, z followed by the rotation quaternion x, y, z, w. The box is
    // a cube, since the same half extent goes in for all three axes.
    void create_box(jint id, std::vector<double> pose, double half = 0.1, double mass = 2.0) {
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, id, jni.double_array(std::move(pose)),
                                                  half, half, half, mass);
    }

    void step(double dt = 1.0 / 60.0) { Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, dt); }

    // The anchors are given first for body a, then for body b; the closing 0, 0, 0, 1 is the
    // identity rotation.
    jlong add_fixed(jint a, jint b, double ax, double ay, double az, double bx, double by, double bz) {
        return Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, a, b, ax, ay, az, bx,
                                                                  by, bz, 0, 0, 0, 1);
    }

    // Both bodies get the same axis, and the anchor on body a stays at zero, so only the anchor on
    // body b varies between tests.
    jlong add_rotary(jint a, jint b, double bx, double by, double bz, double axis_x = 0, double axis_y = 0,
                     double axis_z = 1) {
        return Java_velatrix_brandor_Brandor3D_addRotaryConstraint(jni.env(), HOST_CLASS, handle, a, b, 0, 0, 0, bx,
                                                                   by, bz, axis_x, axis_y, axis_z, axis_x, axis_y,
                                                                   axis_z);
    }

    // A copy of the engine joint of constraint `id`; fails the test when there is none.
    brandor::ImpulseJoint joint(jlong id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        const auto found = side->constraints.find(id);
        EXPECT_NE(found, side->constraints.end());
        // EXPECT does not leave the function, so a missing record must return here before the
        // iterator is used. ASSERT cannot be used, because the function returns a value.
        if (found == side->constraints.end()) return {};
        const brandor::ImpulseJoint* j = simulation->impulse_joints.get(found->second.handle);
        EXPECT_NE(j, nullptr);
        return j == nullptr ? brandor::ImpulseJoint{} : *j;
    }

    // Returns a copy, so later calls do not change what a test has already read. A missing id
    // makes at() throw, which fails the test.
    SubLevelJoint record(jlong id) {
        const auto side = scene->world->side_state->read();
        return side->constraints.at(id);
    }

    std::size_t joint_count() { return scene->world->simulation->read()->impulse_joints.len(); }
    std::size_t record_count() { return scene->world->side_state->read()->constraints.size(); }

    // Asks for the record only: a constraint whose joint is already gone still counts as valid
    // until its record is pruned.
    bool valid(jlong id) {
        return Java_velatrix_brandor_Brandor3D_isConstraintValid(jni.env(), HOST_CLASS, handle, id) != JNI_FALSE;
    }

    // The id must belong to an existing box, as the result of the lookup is dereferenced at once.
    fendry3d::Vec3 position(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return find_body(*side, *simulation, id)->position.translation;
    }

};

TEST_F(ConstraintExports, NullSceneHandleFails) {
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, 0, -1, -1, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 1),
              0);
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
    Java_velatrix_brandor_Brandor3D_removeConstraint(jni.env(), HOST_CLASS, 0, 5);
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
    // A query has to return something even when it fails, so a null scene gives false along with
    // the pending exception.
    EXPECT_FALSE(Java_velatrix_brandor_Brandor3D_isConstraintValid(jni.env(), HOST_CLASS, 0, 5));
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
}

TEST_F(ConstraintExports, UnknownBodyIdCreatesNothing) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(add_fixed(1, 7, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(thrown(), "Brandor native panic: no entry found for key");
    // The unknown id is tried on each side in turn, with a known box and then the ground opposite
    // it. Neither attempt may leave a joint or a record behind.
    EXPECT_EQ(add_fixed(7, GROUND, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(thrown(), "Brandor native panic: no entry found for key");
    EXPECT_EQ(joint_count(), 0u);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ConstraintExports, FixedConstraintIsBuiltAsTheKindSays) {
    create_box(1, {0, -1, 0, 0, 0, 0, 1});
    // The anchors are (0.5, 0, 0) on the ground and (0, 1, 0) on the box. The quaternion (0, 0,
    // 0.6, 0.8) already has unit length, since 0.36 + 0.64 = 1, so it can be compared exactly
    // below.
    const jlong id = Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, GROUND, 1, 0.5,
                                                                        0, 0, 0, 1, 0, 0, 0, 0.6, 0.8);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(valid(id));
    const brandor::ImpulseJoint before = joint(id);
    EXPECT_EQ(before.data.locked_axes, brandor::JointAxesMask::LOCKED_FIXED_AXES);
    EXPECT_EQ(before.data.softness, (brandor::JointSoftness{550.0f, 4.0f}));
    // The one rotation given belongs to the first body's frame; the second body's frame keeps the
    // identity.
    EXPECT_EQ(before.data.local_frame1.rotation, (fendry3d::Quat{0.0f, 0.0f, 0.6f, 0.8f}));
    EXPECT_EQ(before.data.local_frame2.rotation, fendry3d::Quat::identity());
    // Until the first upkeep both frames sit at the body origins.
    EXPECT_EQ(before.data.local_frame1.translation, fendry3d::Vec3::zeros());
    EXPECT_EQ(before.data.local_frame2.translation, fendry3d::Vec3::zeros());
    EXPECT_EQ(before.body1, *scene->ground_body);
    // The bodies stop colliding from the first upkeep on.
    EXPECT_TRUE(before.data.contacts_enabled);
    // The id can be worked out from the joint's handle alone, so the record and the joint must
    // agree on it.
    EXPECT_EQ(constraint_id(before.handle), id);

    const SubLevelJoint r = record(id);
    EXPECT_FALSE(r.body_a.has_value());
    EXPECT_EQ(r.body_b, 1);
    EXPECT_TRUE(r.ignore_axes);
    EXPECT_FALSE(r.contacts_enabled);
    EXPECT_FALSE(r.rotation_a.has_value());

    // Runs the upkeep, which copies the recorded anchors and the contacts flag into the joint.
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    ASSERT_EQ(thrown(), "");
    const brandor::ImpulseJoint after = joint(id);
    EXPECT_EQ(after.data.local_frame1.translation, (fendry3d::Vec3{0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(after.data.local_frame2.translation, (fendry3d::Vec3{0.0f, 1.0f, 0.0f}));
    EXPECT_FALSE(after.data.contacts_enabled);
}

TEST_F(ConstraintExports, UpkeepSubtractsTheSubLevelOrigin) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    // The anchor (10, 20, 30) less the origin (9.5, 18, 27.25) set below gives (0.5, 2, 2.75).
    // These numbers are exact in single precision, so the test can compare without a tolerance.
    const jlong id = add_fixed(GROUND, 1, 0, 0, 0, 10, 20, 30);
    ASSERT_EQ(thrown(), "");
    {
        // A body with a level record: its anchor is seen from the record's origin.
        auto side = scene->world->side_state->write();
        ActiveLevelColliderInfo info(brandor::ColliderHandle::invalid(), scene->chart_id);
        info.origin = std::array<double, 3>{9.5, 18.0, 27.25};
        side->level_records.emplace(1, std::move(info));
    }
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.local_frame2.translation, (fendry3d::Vec3{0.5f, 2.0f, 2.75f}));
    {
        // A level record without an origin yet (a sub-level before its first centre of mass) counts
        // as origin 0, as for a body without a record.
        auto side = scene->world->side_state->write();
        side->level_records.at(1).origin.reset();
        // Changing the record directly leaves the joint as it was until the next upkeep. The new
        // anchor also makes the result differ from the previous one, so a skipped update would
        // show.
        side->constraints.at(id).anchor_b = {1, 1, 1};
    }
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.local_frame2.translation, (fendry3d::Vec3{1.0f, 1.0f, 1.0f}));
    {
        // The first body of a constraint without one is the second; its level record names another
        // chart, whose upkeep keeps the constraint.
        auto side = scene->world->side_state->write();
        side->level_records.at(1).chart = 5;
        side->constraints.at(id).anchor_b = {2, 2, 2};
    }
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(thrown(), "");
    // The anchor in the record is now (2, 2, 2), but the joint still has (1, 1, 1): this chart's
    // upkeep passed over a constraint that belongs to chart 5.
    EXPECT_EQ(joint(id).data.local_frame2.translation, (fendry3d::Vec3{1.0f, 1.0f, 1.0f}));
    {
        auto side = scene->world->side_state->write();
        side->level_records.erase(1);
    }
}

TEST_F(ConstraintExports, FreeRotaryAndGenericKinds) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    create_box(2, {2, 0, 0, 0, 0, 0, 1});
    const jlong free = Java_velatrix_brandor_Brandor3D_addFreeConstraint(jni.env(), HOST_CLASS, handle, 1, 2, 0, 0, 0,
                                                                         0, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(joint(free).data.locked_axes.is_empty());
    EXPECT_TRUE(record(free).contacts_enabled);

    // The axis has length 2 on purpose. The record keeps it as given, while the joint frame has to
    // be built from the normalised axis.
    const jlong rotary = add_rotary(1, 2, 0, 0, 0, 0, 0, 2);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(joint(rotary).data.locked_axes, brandor::JointAxesMask::LOCKED_REVOLUTE_AXES);
    EXPECT_FALSE(record(rotary).ignore_axes);
    EXPECT_EQ(record(rotary).axis_a, (std::array<double, 3>{0, 0, 2}));
    // The builder got the unit axis: frame 1's X axis is Z.
    const fendry3d::Vec3 x1 = joint(rotary).data.local_frame1.rotation.rotate(fendry3d::Vec3::x_axis());
    EXPECT_NEAR(x1.z, 1.0f, 1e-6f);

    // Only the six axis bits of the mask count here: 0x1FF leaves 0x3F, which locks every axis.
    // The extra bits are dropped without an error, unlike in lockConstraintAxes, which refuses 64.
    const jlong generic = Java_velatrix_brandor_Brandor3D_addGenericConstraint(
        jni.env(), HOST_CLASS, handle, 1, 2, 0x1FF, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(joint(generic).data.locked_axes, brandor::JointAxesMask::LOCKED_FIXED_AXES);
    EXPECT_EQ(record(generic).rotation_b, (fendry3d::Quat{0.0f, 1.0f, 0.0f, 0.0f}));
    // A generic constraint gets its rotations when it is created, so frame 2 is already turned
    // before any upkeep.
    EXPECT_EQ(joint(generic).data.local_frame2.rotation, (fendry3d::Quat{0.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(joint(generic).data.contacts_enabled);
}

// A zero or non-finite axis, anchor or rotation would put NaN into the joint's frames and from
// there into the bodies: each is refused and nothing is created.
TEST_F(ConstraintExports, UnusableNumbersCreateNothing) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(add_rotary(GROUND, 1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotary axis must be finite and not zero");
    // The first axis is usable and only the second holds NaN, so each body's axis has to be
    // checked separately.
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_addRotaryConstraint(jni.env(), HOST_CLASS, handle, GROUND, 1, 0, 0, 0, 0,
                                                                  0, 0, 1, 0, 0, 0, NAN, 0),
              0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotary axis must be finite and not zero");
    EXPECT_EQ(add_fixed(GROUND, 1, NAN, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(thrown(), "Brandor native panic: pose must be finite");
    // All four quaternion parts are zero, which leaves no length to normalise by.
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, GROUND, 1, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0),
              0);
    EXPECT_EQ(thrown(), "Brandor native panic: rotation quaternion must not have zero length");
    EXPECT_EQ(joint_count(), 0u);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(ConstraintExports, LockAxesReadsTheLowByte) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = Java_velatrix_brandor_Brandor3D_addFreeConstraint(jni.env(), HOST_CLASS, handle, GROUND, 1, 0, 0,
                                                                       0, 0, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(thrown(), "");
    // 256 is 0x100, whose low byte is 0, so the call succeeds and locks nothing.
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id, 256);
    EXPECT_EQ(thrown(), "");
    EXPECT_TRUE(joint(id).data.locked_axes.is_empty());
    // 64 is the first bit past the six axes. It is refused before the joint changes, so the mask
    // stays empty.
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id, 64);
    EXPECT_EQ(thrown(), "Brandor native panic: Invalid mask!");
    EXPECT_TRUE(joint(id).data.locked_axes.is_empty());
    // Locks add up instead of replacing each other: 0x105 has the low byte 5, which locks linear X
    // and Z, and the following 2 adds Y, giving the three linear axes.
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id, 0x105);
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id, 2);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.locked_axes, brandor::JointAxesMask::LIN_AXES);
}

TEST_F(ConstraintExports, LimitsAndMotors) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = Java_velatrix_brandor_Brandor3D_addFreeConstraint(jni.env(), HOST_CLASS, handle, GROUND, 1, 0, 0,
                                                                       0, 0, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(thrown(), "");
    // Valid axes run from 0 to 5, so these are the first index past the end and the last one
    // before the start. Neither may leave a limit or a motor switched on.
    for (jint axis : {6, -1}) {
        Java_velatrix_brandor_Brandor3D_setConstraintLimit(jni.env(), HOST_CLASS, handle, id, axis, -1, 1);
        EXPECT_EQ(thrown(), "Brandor native panic: index out of bounds: the len is 6 but the index is " +
                                std::to_string(axis));
        Java_velatrix_brandor_Brandor3D_setConstraintMotor(jni.env(), HOST_CLASS, handle, id, axis, 1, 2, 3, true, 4);
        EXPECT_EQ(thrown(), "Brandor native panic: index out of bounds: the len is 6 but the index is " +
                                std::to_string(axis));
    }
    EXPECT_TRUE(joint(id).data.limit_axes.is_empty());
    EXPECT_TRUE(joint(id).data.motor_axes.is_empty());

    Java_velatrix_brandor_Brandor3D_setConstraintLimit(jni.env(), HOST_CLASS, handle, id, 4, -0.5, 0.25);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.limits[4].min, -0.5f);
    EXPECT_EQ(joint(id).data.limits[4].max, 0.25f);
    EXPECT_TRUE(joint(id).data.limit_axes.contains(brandor::JointAxis::AngY));

    // The flag before the last argument says whether the maximum force counts. With false the 9 is
    // ignored and the motor gets the largest float; with true, as in the second call, it is capped
    // at 9.
    Java_velatrix_brandor_Brandor3D_setConstraintMotor(jni.env(), HOST_CLASS, handle, id, 1, 0.75, 20, 3, false, 9);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.motors[1].target_pos, 0.75f);
    EXPECT_EQ(joint(id).data.motors[1].stiffness, 20.0f);
    EXPECT_EQ(joint(id).data.motors[1].damping, 3.0f);
    EXPECT_EQ(joint(id).data.motors[1].max_force, fendry3d::F32_MAX);
    Java_velatrix_brandor_Brandor3D_setConstraintMotor(jni.env(), HOST_CLASS, handle, id, 1, 0.75, 20, 3, true, 9);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(joint(id).data.motors[1].max_force, 9.0f);

    // Unknown ids do nothing, even with a bad axis.
    Java_velatrix_brandor_Brandor3D_setConstraintLimit(jni.env(), HOST_CLASS, handle, id + 1, 9, 0, 1);
    Java_velatrix_brandor_Brandor3D_setConstraintMotor(jni.env(), HOST_CLASS, handle, id + 1, 9, 0, 1, 1, false, 0);
    // The mask 64 would be refused for a known constraint. Nothing is thrown here because the id
    // is looked up before the arguments are checked.
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id + 1, 64);
    EXPECT_EQ(thrown(), "");
}

TEST_F(ConstraintExports, SetFrameOnOneSide) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = add_rotary(GROUND, 1, 0, 1, 0);
    ASSERT_EQ(thrown(), "");
    // Side 0 is body a and side 1 is body b. Any other side must be refused before the record is
    // written, so the anchor is still (0, 1, 0) afterwards.
    Java_velatrix_brandor_Brandor3D_setConstraintFrame(jni.env(), HOST_CLASS, handle, id, 2, 1, 2, 3, 0, 0, 0, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: Invalid constraint frame side: 2");
    EXPECT_EQ(record(id).anchor_b, (std::array<double, 3>{0, 1, 0}));
    // Adding 1 << 32 changes only the upper half of the id, so no constraint is found and the bad
    // side goes unreported.
    Java_velatrix_brandor_Brandor3D_setConstraintFrame(jni.env(), HOST_CLASS, handle, id + (1ll << 32), 2, 1, 2, 3, 0,
                                                       0, 0, 1);
    EXPECT_EQ(thrown(), "");

    Java_velatrix_brandor_Brandor3D_setConstraintFrame(jni.env(), HOST_CLASS, handle, id, 1, 1, 2, 3, 0, 1, 0, 0);
    EXPECT_EQ(thrown(), "");
    // Unlike the contacts flag, a new frame reaches the joint at once, without an upkeep. The box
    // has no level record, so nothing is subtracted from the anchor.
    EXPECT_EQ(joint(id).data.local_frame2.translation, (fendry3d::Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(joint(id).data.local_frame2.rotation, (fendry3d::Quat{0.0f, 1.0f, 0.0f, 0.0f}));
    // The upkeep keeps the given rotation in place of the axis on that side only.
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(joint(id).data.local_frame2.rotation, (fendry3d::Quat{0.0f, 1.0f, 0.0f, 0.0f}));
    const fendry3d::Vec3 x1 = joint(id).data.local_frame1.rotation.rotate(fendry3d::Vec3::x_axis());
    EXPECT_NEAR(x1.z, 1.0f, 1e-6f);
}

TEST_F(ConstraintExports, ContactsFlagReachesTheJointAtTheUpkeep) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = add_rotary(GROUND, 1, 0, 0, 0);
    ASSERT_EQ(thrown(), "");
    // Only the record changes here; the joint keeps its old flag until the upkeep runs.
    Java_velatrix_brandor_Brandor3D_setConstraintContactsEnabled(jni.env(), HOST_CLASS, handle, id, false);
    EXPECT_TRUE(joint(id).data.contacts_enabled);
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_FALSE(joint(id).data.contacts_enabled);
    Java_velatrix_brandor_Brandor3D_setConstraintContactsEnabled(jni.env(), HOST_CLASS, handle, id + 1, false);
    EXPECT_EQ(thrown(), "");
}

TEST_F(ConstraintExports, RemovedIdsAreNeverHandedOutAgain) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong first = add_rotary(GROUND, 1, 0, 0, 0);
    Java_velatrix_brandor_Brandor3D_removeConstraint(jni.env(), HOST_CLASS, handle, first);
    EXPECT_EQ(thrown(), "");
    EXPECT_FALSE(valid(first));
    EXPECT_EQ(joint_count(), 0u);
    // The new joint takes the freed slot, so the low 32 bits of both ids match and only the
    // generation in the upper half tells them apart.
    const jlong second = add_rotary(GROUND, 1, 0, 0, 0);
    EXPECT_NE(second, first);
    // The same slot with the old generation: a forged or stale id finds nothing.
    EXPECT_EQ(static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(first));
    // If removal looked at the slot alone, this stale id would delete the second constraint.
    Java_velatrix_brandor_Brandor3D_removeConstraint(jni.env(), HOST_CLASS, handle, first);
    EXPECT_EQ(thrown(), "");
    EXPECT_TRUE(valid(second));
    EXPECT_EQ(joint_count(), 1u);
}

TEST_F(ConstraintExports, ForgedIdsFindNothing) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = add_rotary(GROUND, 1, 0, 0, 0);
    // These cover the largest id, a negative one, a neighbouring slot, and the right slot with one
    // generation bit flipped.
    for (jlong forged : {jlong{0x7FFFFFFFFFFFFFFF}, jlong{-1}, id + 1, id ^ (jlong{1} << 40)}) {
        EXPECT_FALSE(valid(forged));
        Java_velatrix_brandor_Brandor3D_getConstraintImpulses(jni.env(), HOST_CLASS, handle, forged,
                                                              jni.double_array(std::vector<double>(6)));
        // Reading impulses must report an unknown id, since there is nothing to fill the array
        // with; locking and removing quietly do nothing.
        EXPECT_EQ(thrown(), "Brandor native panic: no constraint for id");
        Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, forged, 7);
        Java_velatrix_brandor_Brandor3D_removeConstraint(jni.env(), HOST_CLASS, handle, forged);
        EXPECT_EQ(thrown(), "");
    }
    EXPECT_TRUE(valid(id));
    EXPECT_EQ(joint(id).data.locked_axes, brandor::JointAxesMask::LOCKED_REVOLUTE_AXES);
}

TEST_F(ConstraintExports, ImpulseArrayMustHoldSix) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = add_rotary(GROUND, 1, 0, 0, 0);
    // Five values are one too few. A longer array is fine, as the test with eight values shows.
    Java_velatrix_brandor_Brandor3D_getConstraintImpulses(jni.env(), HOST_CLASS, handle, id,
                                                          jni.double_array(std::vector<double>(5)));
    EXPECT_EQ(thrown(), "Brandor native panic: impulses array too short: needs 6 values, has 5");
    Java_velatrix_brandor_Brandor3D_getConstraintImpulses(jni.env(), HOST_CLASS, handle, id, nullptr);
    EXPECT_EQ(thrown(), "Brandor native panic: impulses array is null");
}

TEST_F(ConstraintExports, RecordOutlivesItsJointUntilChartZeroPrunes) {
    create_box(1, {0, 0, 0, 0, 0, 0, 1});
    const jlong id = add_rotary(GROUND, 1, 0, 0, 0);
    // Removing the box takes its joint along but leaves the record. Until the upkeep prunes it,
    // calls that need the joint fail.
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 1);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(valid(id));
    Java_velatrix_brandor_Brandor3D_lockConstraintAxes(jni.env(), HOST_CLASS, handle, id, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: constraint has no joint");
    Java_velatrix_brandor_Brandor3D_setConstraintLimit(jni.env(), HOST_CLASS, handle, id, 0, 0, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: constraint has no joint");
    Java_velatrix_brandor_Brandor3D_getConstraintImpulses(jni.env(), HOST_CLASS, handle, id,
                                                          jni.double_array(std::vector<double>(6)));
    EXPECT_EQ(thrown(), "Brandor native panic: constraint has no joint");
    // Setting a frame still works without a joint, because the values can be kept in the record.
    Java_velatrix_brandor_Brandor3D_setConstraintFrame(jni.env(), HOST_CLASS, handle, id, 0, 1, 2, 3, 0, 0, 0, 1);
    EXPECT_EQ(thrown(), "");
    EXPECT_EQ(record(id).anchor_a, (std::array<double, 3>{1, 2, 3}));
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(thrown(), "");
    EXPECT_FALSE(valid(id));
}

// A box hanging from the ground on a hinge swings with the period of a pendulum of its length.
TEST_F(ConstraintExports, RotaryPendulumPeriod) {
    constexpr double length = 2.0;
    constexpr double angle = 0.1;
    // The box starts at (L sin a, -L cos a), turned by a about Z. Its anchor (0, L, 0) then lands
    // exactly on the ground's origin, so the hinge starts satisfied and gives no initial jerk.
    create_box(1, {length * std::sin(angle), -length * std::cos(angle), 0, 0, 0, std::sin(angle / 2),
                   std::cos(angle / 2)},
               0.05, 1.0);
    add_rotary(GROUND, 1, 0, length, 0);
    ASSERT_EQ(thrown(), "");
    const double dt = 1.0 / 120.0;
    std::vector<double> crossings;
    double previous = position(1).x;
    // The expected period is about 2.84 s, so the third downward crossing comes near 6.4 s, well
    // within the 10 s that 1200 steps allow. As an example of the interpolation, going from 0.03
    // to -0.01 puts the crossing 0.75 of the way through the step.
    for (int i = 1; i <= 1200 && crossings.size() < 3; ++i) {
        step(dt);
        ASSERT_EQ(thrown(), "");
        const double x = position(1).x;
        // Downward crossings of x = 0, interpolated within the step.
        if (previous > 0.0 && x <= 0.0) crossings.push_back((i - 1 + previous / (previous - x)) * dt);
        previous = x;
    }
    ASSERT_EQ(crossings.size(), 3u);
    // Crossings are counted in one direction only, so neighbours lie a full period apart and three
    // of them span two periods.
    const double period = (crossings[2] - crossings[0]) / 2.0;
    // The small-angle formula fits, as the swing is only 0.1 rad and the box is tiny next to the
    // length of 2.
    const double expected = 2.0 * std::numbers::pi * std::sqrt(length / GRAVITY);
    EXPECT_NEAR(period, expected, 0.02 * expected);
    // The box stays on its circle.
    const fendry3d::Vec3 p = position(1);
    EXPECT_NEAR(std::hypot(p.x, p.y, p.z), length, 0.01);
}

// A fixed constraint holds a box under gravity; the lock row's impulse per solver substep is m·g·h.
TEST_F(ConstraintExports, FixedConstraintHoldsABox) {
    constexpr double mass = 2.0;
    create_box(1, {0, -1, 0, 0, 0, 0, 1}, 0.1, mass);
    // The anchor one unit above the box's centre meets the ground's origin, so the joint has no
    // error to correct at the start.
    const jlong id = add_fixed(GROUND, 1, 0, 0, 0, 0, 1, 0);
    ASSERT_EQ(thrown(), "");
    const double dt = 1.0 / 60.0;
    for (int i = 0; i < 120; ++i) step(dt);
    ASSERT_EQ(thrown(), "");
    EXPECT_NEAR(position(1).y, -1.0, 1e-3);
    EXPECT_NEAR(position(1).x, 0.0, 1e-3);
    // The array is two values too long and filled with 7, so the last checks can show that nothing
    // is written past the sixth value.
    jdoubleArray out = jni.double_array(std::vector<double>(8, 7.0));
    Java_velatrix_brandor_Brandor3D_getConstraintImpulses(jni.env(), HOST_CLASS, handle, id, out);
    ASSERT_EQ(thrown(), "");
    const std::vector<double>& impulses = jni.array(out).doubles;
    const double substep = dt / 4.0;  // four solver substeps per step by default
    // With dt = 1/60 a substep is 1/240 s, so the impulse is 2 * 9.81 / 240, about 0.082. Index 1
    // is the vertical axis, and the absolute value leaves the sign open.
    EXPECT_NEAR(std::abs(impulses[1]), mass * GRAVITY * substep, 0.02 * mass * GRAVITY * substep);
    EXPECT_NEAR(impulses[0], 0.0, 1e-4);
    EXPECT_NEAR(impulses[2], 0.0, 1e-4);
    // Indices 3 to 5 are the angular axes. The box hangs straight below its anchor, so gravity
    // puts no torque on the joint.
    for (int axis = 3; axis < 6; ++axis) EXPECT_NEAR(impulses[axis], 0.0, 1e-4) << axis;
    EXPECT_EQ(impulses[6], 7.0);
    EXPECT_EQ(impulses[7], 7.0);
}

}  // namespace
}  // namespace vlx_brandor
