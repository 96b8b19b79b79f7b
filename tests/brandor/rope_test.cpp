/*
 * Builds, fastens, grows, shortens and remaps ropes through the JNI exports, then reads back what
 * they left behind. A rope is a chain of bodies in which neighbours share two joints, a distance
 * spring and a brake, and a fastened end adds one more joint. The RopeStrand record in the side
 * state holds the handles that lead to those bodies and joints in the simulation, so most checks
 * start from a strand copy and follow its handles. Joint totals are therefore two per link plus
 * one per fastened end.
 */
#include "brandor/src/rope.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/buoyancy.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/live_scenes.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "tests/brandor/chart_fixture.hpp"
#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

// The rope methods driven as the host drives them, checked against the bodies, colliders and joints
// they leave in the world and the records in the side state.

namespace vlx_brandor {
namespace {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

constexpr jclass HOST_CLASS = nullptr;
constexpr double GRAVITY = 9.81;
constexpr jint GROUND = -1;
constexpr double HALF = 0.1;

// Gravity points down the y axis. The reading helpers return copies and drop their guards on
// return, so tests can freely mix them with exports that change the world.
class RopeExports : public testing::ChartTest {
protected:
    RopeExports() : ChartTest(-GRAVITY) {}

    // Points are flat x, y, z triples, so six numbers make two points. The count is taken before
    // the vector is moved from, because the order in which call arguments are evaluated is not
    // fixed. The result is the rope id, or 0 when the call is refused.
    jlong create_rope(std::vector<double> points, double first_length = 1.0, double half = HALF) {
        const auto count = static_cast<jint>(points.size() / 3);
        return Java_velatrix_brandor_Brandor3D_createRope(jni.env(), HOST_CLASS, handle,
                                                          jni.double_array(std::move(points)), count, half,
                                                          first_length);
    }

    // Fastens one end, replacing any earlier fastening there. For a sub-level the point is given
    // in block coordinates, for the ground in world coordinates, and for a box it has no effect
    // without a portal prefix.
    void attach(jlong rope, jint body, bool at_end, double x = 0, double y = 0, double z = 0) {
        Java_velatrix_brandor_Brandor3D_setRopeAttachment(jni.env(), HOST_CLASS, handle, rope, body,
                                                          at_end ? JNI_TRUE : JNI_FALSE, x, y, z);
    }

    void create_box(jint id, double x, double y, double z) {
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, id,
                                                  jni.double_array({x, y, z, 0, 0, 0, 1}), 0.25, 0.25, 0.25, 1.0);
    }

    // A sub-level at `pose` whose block origin is `origin` (its bounds are never set, so the world
    // is not stepped with it).
    void create_sub_level(jint id, std::vector<double> pose, std::optional<std::array<double, 3>> origin) {
        Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, id,
                                                       jni.double_array(std::move(pose)));
        // The centre of mass serves as the block origin. Passing nullopt leaves it unset, which is
        // the state some anchor cases need.
        if (origin.has_value()) {
            Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, id, (*origin)[0],
                                                            (*origin)[1], (*origin)[2]);
        }
    }

    void step() {
        Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, 1.0 / 60.0);
        Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, handle);
    }

    // Copies the record, so a strand taken before a change can be compared with one taken after
    // it. The rope must exist, as at() throws for an unknown id.
    RopeStrand strand(jlong rope) { return scene->world->side_state->read()->ropes.at(static_cast<std::uint64_t>(rope)); }

    // EXPECT is used because ASSERT cannot appear in a function that returns a value; a missing
    // joint fails the test but still yields a default one to carry on with.
    brandor::ImpulseJoint joint(brandor::ImpulseJointHandle handle_of_joint) {
        const brandor::ImpulseJoint* found = scene->world->simulation->read()->impulse_joints.get(handle_of_joint);
        EXPECT_NE(found, nullptr);
        return found == nullptr ? brandor::ImpulseJoint{} : *found;
    }

    std::size_t body_count() { return scene->world->simulation->read()->bodies.len(); }
    std::size_t joint_count() { return scene->world->simulation->read()->impulse_joints.len(); }

    std::optional<Vec3> anchor_of(const RopeAttachment& attachment) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return rope::attachment_anchor(attachment, *side, *simulation);
    }

    RopeClipOwners owners(jlong rope) {
        return rope::clip_owners(*scene->world->side_state->read(), static_cast<std::uint64_t>(rope));
    }
};

// A rope link resting at `length`: the coupled distance limited to [0, length] and pulled to it.
void expect_rope_link(const brandor::GenericJoint& link, float length) {
    // Coupling the linear axes turns them into a single distance, whose limit and motor both live
    // in the X slot, index 0. A minimum of 0 lets the rope go slack, the maximum stops it
    // stretching, and the motor's spring draws the distance towards the length.
    EXPECT_EQ(link.coupled_axes, brandor::JointAxesMask::LIN_AXES);
    EXPECT_EQ(link.locked_axes, brandor::JointAxesMask{});
    EXPECT_EQ(link.limit_axes, brandor::JointAxesMask::LIN_X);
    EXPECT_EQ(link.limits[0].min, 0.0f);
    EXPECT_EQ(link.limits[0].max, length);
    EXPECT_EQ(link.motor_axes, brandor::JointAxesMask::LIN_X);
    EXPECT_EQ(link.motors[0].target_pos, length);
    EXPECT_EQ(link.motors[0].target_vel, 0.0f);
    EXPECT_EQ(link.motors[0].stiffness, 150.0f);
    EXPECT_EQ(link.motors[0].damping, 10.0f);
}

TEST_F(RopeExports, SegmentsAreUpright0_35KgCubesThatMeetBoxesButNotEachOther) {
    const jlong first = create_rope({0, 0, 0, 1, 2, 3});
    const jlong second = create_rope({0, 0, 0});
    ASSERT_EQ(thrown(), "");
    create_box(1, 5, 0, 0);
    // Both guards stay alive to the end of the test because the segments vector holds raw pointers
    // into the collider set. No export that writes may be called from here on.
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    std::vector<const brandor::Collider*> segments;
    for (const jlong id : {first, second}) {
        for (const brandor::RigidBodyHandle handle_of_body : side->ropes.at(static_cast<std::uint64_t>(id)).bodies) {
            const brandor::RigidBody& body = simulation->bodies.index(handle_of_body);
            EXPECT_TRUE(body.is_dynamic());
            EXPECT_EQ(body.locked_axes, brandor::LockedAxes::ROTATION_LOCKED);
            EXPECT_EQ(body.linear_damping, scene->body_damping);
            EXPECT_EQ(body.angular_damping, scene->body_damping);
            EXPECT_FLOAT_EQ(body.mass(), 0.35f);
            EXPECT_FALSE(body.is_sleeping());
            ASSERT_EQ(body.colliders.size(), 1u);
            const brandor::Collider& collider = simulation->colliders.index(body.colliders[0]);
            EXPECT_EQ(collider.friction, 0.15f);
            EXPECT_EQ(collider.restitution, 0.0f);
            // The collider carries the rope id combined with a marker, which ties it back to the
            // rope it belongs to.
            EXPECT_EQ(collider.user_data, rope::ROPE_MARKER | static_cast<brandor::u128>(id));
            segments.push_back(&collider);
        }
    }
    const brandor::Collider& box = simulation->colliders.index(find_body(*side, *simulation, 1)->colliders[0]);
    // Two ropes are used so that the pairs cover segments of the same rope as well as segments of
    // different ropes.
    for (const brandor::Collider* a : segments) {
        EXPECT_TRUE(a->collision_groups.test(box.collision_groups));
        for (const brandor::Collider* b : segments) EXPECT_FALSE(a->collision_groups.test(b->collision_groups));
    }
    EXPECT_EQ(simulation->bodies.index(side->ropes.at(1).bodies[1]).position.translation, (Vec3{1, 2, 3}));
}

// The points lie 3, 5 and 3 metres apart, so the expected lengths of 0.75, 1 and 1 show that rest
// lengths do not come from the spacing of the points.
TEST_F(RopeExports, LinksRestAtTheFirstLengthThenAtOneMetre) {
    const jlong id = create_rope({0, 0, 0, 3, 0, 0, 3, 5, 0, 0, 5, 0}, 0.75);
    const RopeStrand rope = strand(id);
    ASSERT_EQ(rope.bodies.size(), 4u);
    ASSERT_EQ(rope.links.size(), 3u);
    for (std::size_t k = 0; k < rope.links.size(); ++k) {
        const brandor::ImpulseJoint link = joint(rope.links[k].first);
        const brandor::ImpulseJoint brake = joint(rope.links[k].second);
        expect_rope_link(link.data, k == 0 ? 0.75f : 1.0f);
        // Spring and brake join the same two bodies in the same order at their centres, so they
        // act on the same relative motion.
        for (const brandor::ImpulseJoint* j : {&link, &brake}) {
            EXPECT_EQ(j->body1, rope.bodies[k]);
            EXPECT_EQ(j->body2, rope.bodies[k + 1]);
            EXPECT_EQ(j->data.softness, (brandor::JointSoftness{550.0f, 4.0f}));
            EXPECT_EQ(j->data.local_frame1.translation, Vec3::zeros());
            EXPECT_EQ(j->data.local_frame2.translation, Vec3::zeros());
        }
        // With no stiffness and a target velocity of 0, the brake only damps the motion between
        // neighbours and never pulls them towards a position.
        EXPECT_EQ(brake.data.locked_axes, brandor::JointAxesMask{});
        EXPECT_EQ(brake.data.motor_axes, brandor::JointAxesMask::LIN_AXES);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(brake.data.motors[axis].target_vel, 0.0f);
            EXPECT_EQ(brake.data.motors[axis].stiffness, 0.0f);
            EXPECT_EQ(brake.data.motors[axis].damping, 18.0f);
        }
    }
    // Four points make three links of two joints, and no end is fastened.
    EXPECT_EQ(joint_count(), 6u);
}

TEST_F(RopeExports, HugeCountIsRefusedBeforeAnythingIsAllocated) {
    const std::size_t bodies = body_count();
    // The counts cover different ways to be wrong. 715827883 times 3 is 2147483649, just past the
    // 32-bit signed maximum, so a product taken in jint would overflow, as it would for the
    // largest jint. A count of 2 does not overflow but needs six numbers where the array has
    // three.
    for (const jint count : {std::numeric_limits<jint>::max(), 715827883, 2}) {
        EXPECT_EQ(Java_velatrix_brandor_Brandor3D_createRope(jni.env(), HOST_CLASS, handle,
                                                             jni.double_array({0, 0, 0}), count, HALF, 1.0),
                  0);
        EXPECT_NE(thrown(), "");
    }
    EXPECT_EQ(body_count(), bodies);
    // A refused call uses up no id, so the first rope that succeeds still gets id 1.
    EXPECT_EQ(scene->world->side_state->read()->last_rope_id, 0u);
    EXPECT_EQ(create_rope({0, 0, 0}), 1);
}

TEST_F(RopeExports, RemovingTheStartOfOneAndTwoPointRopes) {
    create_box(1, 0, 0, 0);
    const jlong one = create_rope({4, 0, 0});
    const std::size_t bodies = body_count();
    Java_velatrix_brandor_Brandor3D_removeRopePointAtStart(jni.env(), HOST_CLASS, handle, one);
    // A single-point rope has no link to take away, so the call fails before touching anything:
    // the body count and the strand stay as they were.
    EXPECT_EQ(thrown(), "Brandor native panic: rope has no link at its start");
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(strand(one).bodies.size(), 1u);

    const jlong two = create_rope({0, 0, 0, 1, 0, 0});
    attach(two, 1, false);
    attach(two, GROUND, true, 1, 0, 0);
    const RopeStrand before = strand(two);
    // Two joints for the single link plus one for each fastened end. Removing the first point
    // takes away the link's pair and the start fastening, 4 − 2 − 1 = 1.
    EXPECT_EQ(joint_count(), 4u);
    Java_velatrix_brandor_Brandor3D_removeRopePointAtStart(jni.env(), HOST_CLASS, handle, two);
    EXPECT_EQ(thrown(), "");
    const RopeStrand after = strand(two);
    EXPECT_EQ(after.bodies, std::vector<brandor::RigidBodyHandle>{before.bodies[1]});
    EXPECT_TRUE(after.links.empty());
    EXPECT_FALSE(after.start.has_value());
    ASSERT_TRUE(after.end.has_value());
    // The link and the start fastening went with the first body; the end fastening stays.
    EXPECT_EQ(joint_count(), 1u);
    // The handle of the removed body must no longer resolve, which shows that the body left the
    // world and not just the strand.
    EXPECT_EQ(scene->world->simulation->read()->bodies.get(before.bodies[0]), nullptr);
}

TEST_F(RopeExports, GrowingAtTheStartRelinksAndDropsTheStartFastening) {
    const jlong id = create_rope({0, 0, 0, 1, 0, 0, 2, 0, 0}, 0.5);
    attach(id, GROUND, false);
    const RopeStrand before = strand(id);
    Java_velatrix_brandor_Brandor3D_addRopePointAtStart(jni.env(), HOST_CLASS, handle, id, -1, 0, 0);
    ASSERT_EQ(thrown(), "");
    const RopeStrand after = strand(id);
    ASSERT_EQ(after.bodies.size(), 4u);
    // The new body goes in front and the old ones keep their order and handles.
    EXPECT_EQ(std::vector(after.bodies.begin() + 1, after.bodies.end()), before.bodies);
    // The former first link keeps its joints but is no longer first, so its length changes from
    // 0.5 to 1 while the new link takes over the 0.5.
    EXPECT_EQ(after.links[1], before.links[0]);
    expect_rope_link(joint(after.links[0].first).data, 0.5f);
    expect_rope_link(joint(after.links[1].first).data, 1.0f);
    EXPECT_EQ(joint(after.links[0].first).body1, after.bodies[0]);
    EXPECT_FALSE(after.start.has_value());
    // Before growing there were two links and one fastening, 5 joints; now there are three links
    // and no fastening, 6 joints.
    EXPECT_EQ(joint_count(), 6u);

    Java_velatrix_brandor_Brandor3D_removeRopePointAtStart(jni.env(), HOST_CLASS, handle, id);
    ASSERT_EQ(thrown(), "");
    // Removing the point reverses the change: the link that is first again goes back from 1 to the
    // rope's first length of 0.5.
    expect_rope_link(joint(strand(id).links[0].first).data, 0.5f);
    EXPECT_EQ(strand(id).bodies, before.bodies);
}

TEST_F(RopeExports, SettingTheFirstLengthWakesLinkZerosBodies) {
    const jlong id = create_rope({0, 0, 0, 1, 0, 0});
    step();
    Java_velatrix_brandor_Brandor3D_setRopeFirstSegmentLength(jni.env(), HOST_CLASS, handle, id, 2.5);
    ASSERT_EQ(thrown(), "");
    const RopeStrand rope = strand(id);
    EXPECT_EQ(rope.first_segment_length, 2.5f);
    // The new length has to reach both the stored value and the joint, where it sets the limit and
    // the motor target alike.
    expect_rope_link(joint(rope.links[0].first).data, 2.5f);
    const auto simulation = scene->world->simulation->read();
    // Bodies at both ends of the changed link must be queued for waking, since a sleeping pair
    // would not respond to the new length.
    for (const brandor::RigidBodyHandle body : rope.bodies) {
        EXPECT_TRUE(simulation->impulse_joints.to_wake_up().contains(body));
    }
}

TEST_F(RopeExports, WakeUpRopeWakesEverySegment) {
    const jlong id = create_rope({0, 0, 0, 0, -1, 0, 0, -2, 0});
    attach(id, GROUND, false);
    const std::vector<brandor::RigidBodyHandle> segments = strand(id).bodies;
    // Takes and releases its read guard within the call, so step() can write to the simulation
    // between checks.
    const auto all_asleep = [&] {
        const auto simulation = scene->world->simulation->read();
        bool asleep = true;
        for (const brandor::RigidBodyHandle body : segments) {
            asleep &= simulation->bodies.index(body).is_sleeping();
        }
        return asleep;
    };
    // Allows up to 600 steps, ten simulated seconds, for the hanging rope to settle. The ASSERT
    // after it matters: if the rope were still awake, the final check would pass without
    // wakeUpRope doing anything.
    for (int i = 0; i < 600 && !all_asleep(); ++i) step();
    ASSERT_TRUE(all_asleep());
    Java_velatrix_brandor_Brandor3D_wakeUpRope(jni.env(), HOST_CLASS, handle, id);
    ASSERT_EQ(thrown(), "");
    const auto simulation = scene->world->simulation->read();
    for (const brandor::RigidBodyHandle body : segments) {
        EXPECT_FALSE(simulation->bodies.index(body).is_sleeping());
    }
}

// The fastening point for each kind of attach body, with and without a portal prefix.
TEST_F(RopeExports, AttachmentAnchorForEachKindOfBody) {
    create_box(1, 2, 0, 0);
    // Sub-level 2 sits at (10, 0, 0), turned 90 degrees about z, with its block origin set;
    // sub-level 3 is shifted 7 up and has no origin. Together with the box they give differently
    // placed bodies for the prefixed cases.
    create_sub_level(2, {10, 0, 0, 0, 0, 0.70710678, 0.70710678}, std::array<double, 3>{100.5, 64, -3});
    create_sub_level(3, {0, 7, 0, 0, 0, 0, 1}, std::nullopt);
    ASSERT_EQ(thrown(), "");
    const Pose prefix{Quat{0, 1, 0, 0}, Vec3{0, 5, 0}};
    const Pose quarter_turn{Quat{0, 0, 0.70710678f, 0.70710678f}, Vec3{10, 0, 0}};
    struct Case {
        const char* what;
        std::optional<std::int64_t> body;
        std::optional<Pose> prefix;
        std::optional<Vec3> expected;
    };
    // Less the origin of sub-level 2, (100.5, 64, −3), this anchor gives the local point (1, 1,
    // 0). With the prefix, the quarter turn and shift take that to (9, 1, 0), and the half turn
    // about y with its shift of 5 takes it to (−9, 6, 0).
    const std::array<double, 3> anchor{101.5, 65, -3};
    const Vec3 local{1, 1, 0};
    // An expected nullopt means that no fastening point is computed. Where the origin counts as 0,
    // the whole anchor is carried by the body's pose: the box at x = 2 gives 101.5 + 2 = 103.5,
    // and sub-level 3 at y = 7 gives 65 + 7 = 72.
    const Case cases[] = {
        {"ground", std::nullopt, std::nullopt, Vec3{101.5f, 65, -3}},
        {"ground ignores a prefix", std::nullopt, prefix, Vec3{101.5f, 65, -3}},
        {"box: held at its centre", 1, std::nullopt, std::nullopt},
        {"sub-level: anchor less its origin", 2, std::nullopt, local},
        {"sub-level before its origin", 3, std::nullopt, std::nullopt},
        {"unknown body", 9, std::nullopt, std::nullopt},
        {"prefixed sub-level", 2, prefix, prefix.transform_point(quarter_turn.transform_point(local))},
        {"prefixed box counts origin 0", 1, prefix, prefix.transform_point(Vec3{103.5f, 65, -3})},
        {"prefixed sub-level before its origin counts origin 0", 3, prefix,
         prefix.transform_point(Vec3{101.5f, 72, -3})},
        {"prefixed unknown body", 9, prefix, std::nullopt},
    };
    for (const Case& c : cases) {
        // The attachment is built by hand with an invalid joint handle, because the anchor depends
        // on the body, prefix and point and not on an existing joint.
        const RopeAttachment attachment{c.prefix, c.body, brandor::ImpulseJointHandle::invalid(), anchor};
        const std::optional<Vec3> point = anchor_of(attachment);
        // ASSERT rather than EXPECT, so that the dereferences below are reached only when both
        // sides hold a point or are skipped when neither does.
        ASSERT_EQ(point.has_value(), c.expected.has_value()) << c.what;
        if (!point.has_value()) continue;
        EXPECT_NEAR(point->x, c.expected->x, 1e-4) << c.what;
        EXPECT_NEAR(point->y, c.expected->y, 1e-4) << c.what;
        EXPECT_NEAR(point->z, c.expected->z, 1e-4) << c.what;
    }
}

TEST_F(RopeExports, UpkeepSetsTheFasteningPointAndLoosensEndsWhoseBodyIsGone) {
    create_sub_level(2, {0, 0, 0, 0, 0, 0, 1}, std::array<double, 3>{10, 20, 30});
    create_box(1, 0, 0, 0);
    const jlong id = create_rope({0, 0, 0, 1, 0, 0});
    attach(id, 2, false, 11, 22, 33);
    attach(id, 1, true, 5, 5, 5);
    ASSERT_EQ(thrown(), "");
    // The fastening point is there from the start: anchor − centre of mass, and a box's centre.
    EXPECT_EQ(joint(strand(id).start->joint).data.local_frame1.translation, (Vec3{1, 2, 3}));
    EXPECT_EQ(joint(strand(id).end->joint).data.local_frame1.translation, Vec3::zeros());
    // Contacts between the sub-level and the segment fastened to it are switched off by the joint.
    EXPECT_FALSE(joint(strand(id).start->joint).data.contacts_enabled);
    // The sub-level's blocks now count from another centre of mass: the upkeep moves the point.
    Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, 2, 8, 18, 28);
    rope::tick(*scene);
    // (11, 22, 33) less the new centre (8, 18, 28) is (3, 4, 5). The stored anchor is unchanged;
    // the joint frame is worked out from it again.
    EXPECT_EQ(joint(strand(id).start->joint).data.local_frame1.translation, (Vec3{3, 4, 5}));
    EXPECT_EQ(joint(strand(id).end->joint).data.local_frame1.translation, Vec3::zeros());

    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 1);
    // Another chart's upkeep leaves this chart's ropes alone.
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0, -GRAVITY, 0, 0);
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, other);
    // Removing the box did not loosen the end by itself, and neither did the other chart's step.
    // That waits for the upkeep of the rope's own chart, which runs in the stepChartOnly call on
    // the fixture's handle.
    EXPECT_TRUE(strand(id).end.has_value());
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
    Java_velatrix_brandor_Brandor3D_stepChartOnly(jni.env(), HOST_CLASS, handle);
    EXPECT_FALSE(strand(id).end.has_value());
    // The start survives the same upkeep because its sub-level is still there.
    EXPECT_TRUE(strand(id).start.has_value());
}

TEST_F(RopeExports, ClipOwnersAreUnprefixedSubLevelsOfTheRopesChart) {
    create_box(1, 0, 0, 0);
    create_sub_level(2, {0, 0, 0, 0, 0, 0, 1}, std::array<double, 3>{0, 0, 0});
    create_sub_level(3, {0, 0, 0, 0, 0, 0, 1}, std::array<double, 3>{0, 0, 0});
    const jlong id = create_rope({0, 0, 0, 1, 0, 0});
    EXPECT_FALSE(owners(id).start.has_value());
    // An unknown rope id gives no owners instead of an error.
    EXPECT_FALSE(owners(77).start.has_value());
    attach(id, 2, false);
    attach(id, 1, true);
    EXPECT_EQ(owners(id).start, std::optional<std::int64_t>{2});
    EXPECT_FALSE(owners(id).end.has_value()) << "a box has no level record";
    attach(id, 3, true);
    EXPECT_EQ(owners(id).end, std::optional<std::int64_t>{3});
    // The first flag picks the end of the rope and the second switches the prefix on. Sub-level 3
    // is still attached, but no longer counts as an owner.
    Java_velatrix_brandor_BrandorExt_setRopePortalPrefix(jni.env(), HOST_CLASS, handle, id, JNI_TRUE, JNI_TRUE, 0, 0,
                                                         0, 0, 0, 0, 1);
    EXPECT_FALSE(owners(id).end.has_value()) << "seen through a portal";
    attach(id, GROUND, true);
    EXPECT_FALSE(owners(id).end.has_value()) << "the ground";
    // Edits the level record directly to place the sub-level in a different chart while the rope
    // stays in its own. The write guard ends with the statement, so owners() can read afterwards.
    scene->world->side_state->write()->level_records.at(2).chart = static_cast<std::uint16_t>(scene->chart_id + 1);
    EXPECT_FALSE(owners(id).start.has_value()) << "a sub-level of another chart";
}

TEST_F(RopeExports, PortalPrefixRejoinsOnlyWhenItIsSwitched) {
    create_box(1, 0, 0, 0);
    const jlong id = create_rope({0, 0, 0});
    attach(id, 1, true);
    const brandor::ImpulseJointHandle on_body = strand(id).end->joint;
    // The rotation passed is (0, 0, 0, qw), so qw sets just the quaternion's length. 4 and 1 both
    // come out as the identity, which lets the test send the same prefix in two forms.
    const auto prefix = [&](bool enable, double qw) {
        Java_velatrix_brandor_BrandorExt_setRopePortalPrefix(jni.env(), HOST_CLASS, handle, id, JNI_TRUE,
                                                             enable ? JNI_TRUE : JNI_FALSE, 1, 2, 3, 0, 0, 0, qw);
        EXPECT_EQ(thrown(), "");
    };
    prefix(true, 4);
    const brandor::ImpulseJointHandle on_ground = strand(id).end->joint;
    EXPECT_NE(on_ground, on_body);
    // With a prefix the end is joined to the chart's ground body instead of the box, so switching
    // it on needs a new joint.
    EXPECT_EQ(joint(on_ground).body1, *scene->ground_body);
    EXPECT_EQ(strand(id).end->portal_prefix, (Pose{Quat::identity(), Vec3{1, 2, 3}}));
    prefix(true, 1);
    // The prefix was already on, so the joint is kept and its handle stays the same.
    EXPECT_EQ(strand(id).end->joint, on_ground);
    // Switching off passes an all-zero quaternion, which must raise no exception.
    prefix(false, 0);
    EXPECT_FALSE(strand(id).end->portal_prefix.has_value());
    EXPECT_NE(strand(id).end->joint, on_ground);
    const brandor::RigidBodyHandle box = scene->world->side_state->read()->body_ids.at(1);
    EXPECT_EQ(joint(strand(id).end->joint).body1, box);
    const brandor::ImpulseJointHandle back = strand(id).end->joint;
    prefix(false, 0);
    EXPECT_EQ(strand(id).end->joint, back);
    // Every rejoin must remove the joint it replaces; otherwise the two switches would leave three
    // joints here instead of one.
    EXPECT_EQ(joint_count(), 1u);
}

TEST_F(RopeExports, RemapTakesTheTargetChartsGroups) {
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0, -GRAVITY, 0, 0);
    ASSERT_EQ(thrown(), "");
    // The chart id is looked up from the live scene behind the handle, so the expectations do not
    // depend on the order in which charts are numbered.
    const std::uint16_t target_chart = LIVE_SCENES.find(static_cast<std::uint64_t>(other))->chart_id;
    const jlong id = create_rope({0, 0, 0, 1, 0, 0});
    Java_velatrix_brandor_BrandorExt_remapRope(jni.env(), HOST_CLASS, handle, id, other, 0, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(thrown(), "");
    // The rope is found under its old id after the move, with its chart field changed.
    const RopeStrand rope = strand(id);
    EXPECT_EQ(rope.chart, target_chart);
    {
        const auto simulation = scene->world->simulation->read();
        // The low four bits of the chart id choose one of 16 group bits; chart 3, for example,
        // gives bit 8, and chart 19 shares it. Segments belong to the upper half, 8 << 16, but
        // accept the lower half, 8, so two segments never match each other.
        const std::uint32_t bit = 1u << (target_chart & 15);
        for (const brandor::RigidBodyHandle body : rope.bodies) {
            const brandor::RigidBody& segment = simulation->bodies.index(body);
            const brandor::Collider& collider = simulation->colliders.index(segment.colliders[0]);
            EXPECT_EQ(collider.collision_groups, (brandor::CollisionGroups(bit << 16, bit)));
        }
    }
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
}

}  // namespace
}  // namespace vlx_brandor
