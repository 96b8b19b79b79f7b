/*
 * Checks image colliders, which are second colliders on a sub-level's body, placed by a prefix
 * pose applied in front of the body's own pose. The fixture wraps the native calls, and each test
 * reads the result back from the engine sets and the side state, under their guards. An image is
 * known to the host by a number that packs its engine handle, and the tests unpack it to find the
 * collider. Its prefix is set directly or derived from an anchor body, in which case each step
 * refreshes the prefix and its velocity until the anchor is untied or removed. Parent frames, kept
 * in the same level records, are covered at the end.
 */
#include "brandor/src/moving_portals.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/contraptions.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "tests/brandor/chart_fixture.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Image colliders, their prefixes and anchors, and parent frames, driven as the host drives them and
// checked against what they leave in the world's engine sets and side state.

namespace vlx_brandor {
namespace {

using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;
using test_support::expect_vec_near;

constexpr jclass HOST_CLASS = nullptr;
// Sub-levels and boxes are both found by id through find_body, so the three ids have to differ.
constexpr jint SUB_LEVEL = 3;
constexpr jint BOX = 7;
constexpr jint ANCHOR = 9;
constexpr double INF = std::numeric_limits<double>::infinity();
// The trailing underscore keeps the name apart from NAN, which is a macro of <cmath>.
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// A host shift and rotation.
struct Offset {
    // The defaults make the identity, so {0, 10, 0} is a plain shift. A test that wants the zero
    // quaternion has to write all seven numbers, because leaving out the last one gives qw = 1.
    double x = 0, y = 0, z = 0, qx = 0, qy = 0, qz = 0, qw = 1;
};

// Points of the image's frame checked against the expected motion.
const std::vector<Vec3> PROBES{{0, 0, 0}, {1.5f, -2, 0.5f}, {-3, 1, 4}};

void expect_pose_near(const Pose& actual, const Pose& expected, float tolerance, const std::string& what) {
    // Poses are compared by where they send points, since a quaternion and its negative are the
    // same rotation but unequal numbers. The three probes do not lie on one line, so agreement on
    // them fixes the whole pose.
    for (const Vec3& p : PROBES) expect_vec_near(actual.transform_point(p), expected.transform_point(p), tolerance, what);
}

class ImageColliders : public testing::ChartTest {
protected:
    ImageColliders() : ChartTest(0.0) {}

    void SetUp() override {
        // The base goes first because the calls below already use the chart handle.
        ChartTest::SetUp();
        // The rotation is a turn of 0.6 rad about z, as a quaternion holds the sine and cosine of
        // half the angle. With the identity here, a prefix multiplied on the wrong side of the
        // pose could go unnoticed.
        sub_level(SUB_LEVEL, {2, 5, -1, 0, 0, std::sin(0.3), std::cos(0.3)});
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, BOX,
                                                  jni.double_array({0, -4, 0, 0, 0, 0, 1}), 0.5, 0.5, 0.5, 1.0);
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, ANCHOR,
                                                  jni.double_array({-6, 1, 2, 0, 0, 0, 1}), 0.5, 0.5, 0.5, 2.0);
        ASSERT_EQ(thrown(), "");
    }

    // A sub-level at `pose` with a 3 × 2 × 4 block box whose origin is its first block's corner.
    void sub_level(jint id, const std::vector<double>& pose, jlong h = 0) {
        // 0 stands for the fixture's own chart, since a default argument cannot name the member
        // handle.
        if (h == 0) h = handle;
        Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, h, id, jni.double_array(pose));
        // The bounds are inclusive: 10 to 12, 20 to 21 and 30 to 33 make 3 × 2 × 4 blocks. The
        // centre of mass on the next line is the lowest corner, which puts the origin of the body
        // there.
        Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, h, id, 10, 20, 30, 12, 21, 33);
        Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, h, id, 10, 20, 30);
        ASSERT_EQ(thrown(), "");
    }

    // An h of 0 is replaced by the fixture's handle, so the null handle cannot be tested through
    // this wrapper; the test of refused input calls the entry point directly.
    jlong create(jint id, const Offset& o = {}, jlong h = 0) {
        return Java_velatrix_brandor_BrandorExt_createImageCollider(jni.env(), HOST_CLASS, h == 0 ? handle : h, id,
                                                                    o.x, o.y, o.z, o.qx, o.qy, o.qz, o.qw);
    }

    void remove(jint id, jlong image) {
        Java_velatrix_brandor_BrandorExt_removeImageCollider(jni.env(), HOST_CLASS, handle, id, image);
    }

    void prefix(jlong image, const Offset& o) {
        Java_velatrix_brandor_BrandorExt_setImagePrefix(jni.env(), HOST_CLASS, handle, image, o.x, o.y, o.z, o.qx,
                                                        o.qy, o.qz, o.qw);
    }

    // Mode 1 makes the prefix the anchor's pose times the offset; 0 and 2 make it the offset times
    // the inverse of the anchor's pose. An anchor_id of -1, or one that names no body, unties the
    // image.
    void anchor(jlong image, jint anchor_id, jint mode, const Offset& o = {}) {
        Java_velatrix_brandor_BrandorExt_setImageAnchor(jni.env(), HOST_CLASS, handle, image, anchor_id, mode, o.x,
                                                        o.y, o.z, o.qx, o.qy, o.qz, o.qw);
    }

    // The velocities are added to those the body has, so on a body at rest they become its
    // velocities.
    void spin(jint id, const Vec3& v, const Vec3& w) {
        Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), HOST_CLASS, handle, id, JNI_TRUE, v.x,
                                                                   v.y, v.z, w.x, w.y, w.z);
        ASSERT_EQ(thrown(), "");
    }

    void step(double dt = 1.0 / 60.0) {
        Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, dt);
        ASSERT_EQ(thrown(), "");
    }

    // A copy of the collider behind `id`, if it exists.
    std::optional<brandor::Collider> collider(brandor::ColliderHandle h) {
        // The collider is copied out while the read guard is held, because the pointer into the
        // set is good only that long. A handle whose collider has been removed gives nullopt,
        // which the tests use to see that an image is gone.
        const auto simulation = scene->world->simulation->read();
        const brandor::Collider* found = simulation->colliders.get(h);
        return found != nullptr ? std::optional<brandor::Collider>(*found) : std::nullopt;
    }
    std::optional<brandor::Collider> image(jlong id) { return collider(image_collider_handle(id)); }

    // The result of find_body is dereferenced without a check, so the id must name a body that
    // exists.
    brandor::RigidBody body(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return *find_body(*side, *simulation, id);
    }

    brandor::ColliderHandle own_collider(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        // A sub-level's own collider is taken from its record, because its images hang on the same
        // body and the first collider there need not be the right one. A box has no record, and
        // its first collider is used.
        if (const auto record = side->level_records.find(id); record != side->level_records.end()) {
            return record->second.collider;
        }
        return find_body(*side, *simulation, id)->colliders.front();
    }

    std::vector<brandor::ColliderHandle> images_of(jint id) {
        // Throws when no level record exists under the id, so it suits sub-levels and what
        // replaces them but not boxes.
        return scene->world->side_state->read()->level_records.at(id).image_colliders;
    }

    std::size_t collider_count() { return scene->world->simulation->read()->colliders.len(); }
    std::size_t anchor_count() { return scene->world->side_state->read()->image_anchors.size(); }

    // The world pose an image has behind `prefix`: prefix × the sub-level's pose.
    Pose behind(const Pose& p) { return p * body(SUB_LEVEL).position; }
};

TEST(ImageColliderId, PutsTheIndexInTheHighWord) {
    const brandor::ColliderHandle handle = brandor::ColliderHandle::from_raw_parts(5, 2);
    // Index 5 and second part 2 give 5 · 2^32 + 2 = 21474836482.
    EXPECT_EQ(image_collider_id(handle), (jlong{5} << 32) + 2);
    EXPECT_EQ(image_collider_handle(image_collider_id(handle)), handle);
    // The largest index that still leaves the id non-negative, with all low bits set. If the low
    // word were sign-extended when packed or unpacked, it would spill into the index and the round
    // trip would fail.
    const brandor::ColliderHandle high = brandor::ColliderHandle::from_raw_parts(0x7FFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(image_collider_handle(image_collider_id(high)), high);
}

TEST(PortalPose, NormalisesTheRotationAndRefusesWhatCannotBeNormalised) {
    // The quaternion (0, 0, 2, 0) has length 2 and comes back as (0, 0, 1, 0), while the
    // translation passes through unchanged.
    const std::optional<Pose> pose = portal_pose(1, 2, 3, 0, 0, 2, 0);
    ASSERT_TRUE(pose.has_value());
    EXPECT_EQ(pose->rotation, (Quat{0, 0, 1, 0}));
    EXPECT_EQ(pose->translation, (Vec3{1, 2, 3}));

    // Beside zero, NaN and infinity, the list has numbers that fail only in float arithmetic:
    // 1e-30 squared underflows to 0, 1e30 squared overflows to infinity, and a shift of 1e300 is
    // already infinite when narrowed.
    const std::vector<Offset> refused{
        {0, 0, 0, 0, 0, 0, 0},       {0, 0, 0, 1e-30, 0, 0, 0}, {0, 0, 0, NAN_, 0, 0, 1}, {0, 0, 0, 0, INF, 0, 1},
        {0, 0, 0, 1e30, 1e30, 0, 0}, {NAN_, 0, 0, 0, 0, 0, 1},  {0, INF, 0, 0, 0, 0, 1},  {0, 0, 1e300, 0, 0, 0, 1},
    };
    for (const Offset& o : refused) {
        EXPECT_FALSE(portal_pose(o.x, o.y, o.z, o.qx, o.qy, o.qz, o.qw).has_value())
            << o.x << " " << o.y << " " << o.z << " / " << o.qx << " " << o.qy << " " << o.qz << " " << o.qw;
    }
}

TEST_F(ImageColliders, AnImageRepeatsTheSubLevelBehindItsPrefix) {
    const Offset o{1.0, -2.5, 0.3, 0, 0, 2, 0};
    ::testing::internal::CaptureStderr();
    const jlong id = create(SUB_LEVEL, o);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // Ids of real images are not negative, which leaves -1 free to report a refusal.
    ASSERT_GE(id, 0);
    EXPECT_EQ(line, "[nuv-natives] image collider created: body 3 chart " + std::to_string(scene->chart_id) +
                        " shift (1.0,-2.5,0.3)\n");
    ASSERT_EQ(images_of(SUB_LEVEL), std::vector<brandor::ColliderHandle>{image_collider_handle(id)});

    const brandor::Collider own = *collider(own_collider(SUB_LEVEL));
    const brandor::Collider copy = *image(id);
    ASSERT_TRUE(copy.parent.has_value());
    EXPECT_EQ(copy.parent->handle, own.parent->handle);
    // The same blocks: the same level, the same box.
    const LevelCollider* level = as_level_collider(*copy.shape);
    ASSERT_NE(level, nullptr);
    // The shapes are compared by value, through the dereferenced pointers: what counts is that
    // both describe the same blocks, not that they are one object.
    EXPECT_EQ(*level, *as_level_collider(*own.shape));
    EXPECT_EQ(copy.friction, own.friction);
    EXPECT_EQ(copy.restitution, own.restitution);
    EXPECT_EQ(copy.collision_groups, own.collision_groups);
    EXPECT_EQ(copy.active_hooks, own.active_hooks);
    EXPECT_EQ(copy.active_events, own.active_events);
    EXPECT_EQ(copy.mass_properties().inverse_mass, 0.0f);

    // Placed at once behind the normalised prefix: a half turn about z, then the shift.
    const Pose expected_prefix(Quat{0, 0, 1, 0}, Vec3{1.0f, -2.5f, 0.3f});
    EXPECT_EQ(*copy.parent->portal_prefix, expected_prefix);
    // No step has run yet, so the position must have been worked out during creation and not left
    // for the next step to fill in.
    expect_pose_near(copy.position, behind(expected_prefix), 1e-5f, "image pose");

    // The image follows its body.
    spin(SUB_LEVEL, {0, 0, 3}, {0, 0.5f, 0});
    // Linear and angular velocity together move and turn the body, so a prefix applied on the
    // wrong side would show. The tolerance is ten times wider than before to leave room for float
    // rounding over ten steps.
    for (int i = 0; i < 10; ++i) step();
    expect_pose_near(image(id)->position, behind(expected_prefix), 1e-4f, "image pose after moving");
    EXPECT_EQ(thrown(), "");
}

TEST_F(ImageColliders, AnImageMadeThroughAnotherChartBelongsToThatChart) {
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, 0.0, 0.0, 0.0);
    ASSERT_EQ(thrown(), "");
    const std::uint16_t other_chart = LIVE_SCENES.find(static_cast<std::uint64_t>(other))->chart_id;
    ASSERT_NE(other_chart, scene->chart_id);

    ::testing::internal::CaptureStderr();
    // The sub-level was made through the fixture's chart, but the image is asked for through the
    // other one. Charts of one world share its bodies, so the id is found all the same.
    const jlong id = create(SUB_LEVEL, {}, other);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[nuv-natives] image collider created: body 3 chart " +
                                                            std::to_string(other_chart) + " shift (0.0,0.0,0.0)\n");
    ASSERT_GE(id, 0);
    const LevelCollider* level = as_level_collider(*image(id)->shape);
    EXPECT_EQ(level->chart_id, other_chart);
    // Only the chart changes: the image still refers to the blocks of the same sub-level.
    EXPECT_EQ(level->sub_level_id, std::optional<std::uint64_t>(SUB_LEVEL));
    // For chart 1 the membership is 0x2 and the filter 0x20002, which is the chart's own bit and
    // the one 16 places higher. The mask with 15 makes charts 16 apart share a bit.
    EXPECT_EQ(image(id)->collision_groups.memberships, 1u << (other_chart & 15));
    EXPECT_EQ(image(id)->collision_groups.filter, 0x10001u << (other_chart & 15));
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
}

TEST_F(ImageColliders, BodiesWithoutALevelAndBadNumbersGetNoImage) {
    struct Case {
        jlong handle;
        jint id;
        Offset offset;
        std::string line;
    };
    // A handle of -1 stands for the fixture's chart, so that 0 can mean the null handle. Only a
    // body without a level record gets a log line, and the box, though it exists, counts as
    // unknown for that reason; a null handle, a negative id and bad numbers are refused silently.
    const std::vector<Case> cases{
        {0, SUB_LEVEL, {}, ""},
        {-1, -1, {}, ""},
        {-1, BOX, {}, "[nuv-natives] createImageCollider MISS: body 7 unknown\n"},
        {-1, 1234, {}, "[nuv-natives] createImageCollider MISS: body 1234 unknown\n"},
        {-1, SUB_LEVEL, {0, 0, 0, 0, 0, 0, 0}, ""},
        {-1, SUB_LEVEL, {0, 0, 0, 1e-25, 0, 0, 0}, ""},
        {-1, SUB_LEVEL, {0, 0, 0, NAN_, 0, 0, 1}, ""},
        {-1, SUB_LEVEL, {INF, 0, 0, 0, 0, 0, 1}, ""},
        {-1, SUB_LEVEL, {0, -1e200, 0, 0, 0, 0, 1}, ""},
    };
    const std::size_t colliders = collider_count();
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const jlong id = Java_velatrix_brandor_BrandorExt_createImageCollider(
            jni.env(), HOST_CLASS, c.handle == -1 ? handle : c.handle, c.id, c.offset.x, c.offset.y, c.offset.z,
            c.offset.qx, c.offset.qy, c.offset.qz, c.offset.qw);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << "body " << c.id;
        EXPECT_EQ(id, -1) << "body " << c.id;
        EXPECT_EQ(thrown(), "");
    }
    // Counting the colliders shows that no refused call left one behind in the simulation, where
    // no id would lead to it.
    EXPECT_EQ(collider_count(), colliders);
    EXPECT_TRUE(images_of(SUB_LEVEL).empty());
    // A handle that is neither null nor registered is treated differently from the cases above:
    // the call throws, and the value that comes back is 0 instead of -1.
    EXPECT_EQ(create(SUB_LEVEL, {}, 98765), 0);
    EXPECT_EQ(thrown(), "Brandor native panic: invalid scene handle");
}

TEST_F(ImageColliders, AnImageOfALevelWithoutItsBoxWaitsForItLikeTheLevel) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 5,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    const jlong id = create(5);
    ASSERT_GE(id, 0);
    // The sub-level has no bounds yet, so the image exists but is disabled. The step that follows
    // runs with both colliders in that state.
    EXPECT_FALSE(image(id)->is_enabled());
    step();
    // Blocks 0 to 1 on each axis make a box of 2 × 2 × 2 with its centre at (1, 1, 1). These two
    // calls name only the sub-level, yet they have to reach its images too.
    Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, handle, 5, 0, 0, 0, 1, 1, 1);
    Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, 5, 1, 1, 1);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(image(id)->is_enabled());
    EXPECT_EQ(*as_level_collider(*image(id)->shape), *as_level_collider(*collider(own_collider(5))->shape));
    step();
}

TEST_F(ImageColliders, ARecordWithoutItsLevelColliderGetsNoImage) {
    // Looked up before the block, because own_collider takes read guards itself and would wait
    // forever under the write guard held there.
    const brandor::ColliderHandle own = own_collider(SUB_LEVEL);
    {
        auto simulation = scene->world->simulation->write();
        // Removes the collider from the engine behind the back of the side state, so the record
        // stays and points to something that no longer exists.
        simulation->remove_collider(own, false);
    }
    const std::size_t colliders = collider_count();
    ::testing::internal::CaptureStderr();
    // The body is still there and still has its record, so the failure shows up only at the shape,
    // with a message of its own.
    EXPECT_EQ(create(SUB_LEVEL), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[nuv-natives] createImageCollider: body 3 has no LevelCollider shape\n");
    EXPECT_EQ(collider_count(), colliders);
    EXPECT_TRUE(images_of(SUB_LEVEL).empty());
}

TEST_F(ImageColliders, OnlyAnImageOfTheNamedBodyIsRemoved) {
    const jlong first = create(SUB_LEVEL, {0, 10, 0});
    const jlong second = create(SUB_LEVEL, {0, 20, 0});
    // A second sub-level with an image of its own allows a genuine image to be paired with the
    // wrong body.
    sub_level(4, {30, 0, 0, 0, 0, 0, 1});
    const jlong of_other = create(4);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(of_other, 0);

    // Wrong or guessed ids: a chart floor, a sub-level's own collider, a box, another body's image,
    // an image under the wrong body id.
    const std::vector<std::pair<jint, jlong>> wrong{
        {SUB_LEVEL, image_collider_id(*scene->chart_collider)},
        {SUB_LEVEL, 0},
        {SUB_LEVEL, image_collider_id(own_collider(SUB_LEVEL))},
        {BOX, image_collider_id(own_collider(BOX))},
        {SUB_LEVEL, of_other},
        {4, first},
        {BOX, first},
        {-1, first},
        {SUB_LEVEL, -5},
    };
    const std::size_t colliders = collider_count();
    // Some of these ids name live colliders, so existence alone must not be enough for removal:
    // the collider also has to be in the image list of the body that was named.
    for (const auto& [id, image_id] : wrong) {
        remove(id, image_id);
        EXPECT_EQ(thrown(), "");
        EXPECT_EQ(collider_count(), colliders) << "body " << id << " image " << image_id;
    }
    EXPECT_TRUE(collider(*scene->chart_collider).has_value());
    EXPECT_EQ(images_of(SUB_LEVEL).size(), 2u);

    // The image is anchored first, so that its removal also has to take the anchor's entry. An
    // entry left behind would refer to a collider that is gone.
    anchor(first, ANCHOR, 1);
    ASSERT_EQ(anchor_count(), 1u);
    remove(SUB_LEVEL, first);
    EXPECT_FALSE(image(first).has_value());
    EXPECT_EQ(images_of(SUB_LEVEL), std::vector<brandor::ColliderHandle>{image_collider_handle(second)});
    EXPECT_EQ(anchor_count(), 0u);
    EXPECT_EQ(collider_count(), colliders - 1);
    // Removing it again does nothing.
    remove(SUB_LEVEL, first);
    // The id now names nothing, and the second image must not be removed in its place.
    EXPECT_EQ(collider_count(), colliders - 1);
}

TEST_F(ImageColliders, APrefixMovesOnlyAnImageAndAtOnce) {
    const jlong id = create(SUB_LEVEL);
    ASSERT_GE(id, 0);
    // (0, 3, 0, 3) normalises to (0, √½, 0, √½), a quarter turn about y. The position is compared
    // without a step in between, so the call itself has to move the image.
    prefix(id, {4, 0, -3, 0, 3, 0, 3});
    const Pose p(Quat{0, std::sqrt(0.5f), 0, std::sqrt(0.5f)}, Vec3{4, 0, -3});
    expect_pose_near(image(id)->position, behind(p), 1e-5f, "image after setImagePrefix");

    // Refused numbers and ids that name no image change nothing.
    const Pose before = image(id)->position;
    for (const Offset& bad : std::vector<Offset>{{0, 0, 0, 0, 0, 0, 0}, {NAN_, 0, 0, 0, 0, 0, 1}, {0, 0, INF}}) {
        prefix(id, bad);
        // Exact equality is right here, since a refused call must not write the position at all.
        EXPECT_EQ(image(id)->position, before);
    }
    const brandor::ColliderHandle box = own_collider(BOX);
    // These are real colliders but not images. A prefix on one of them would shift the box or the
    // level itself away from its body.
    prefix(image_collider_id(box), {0, 100, 0});
    prefix(image_collider_id(own_collider(SUB_LEVEL)), {0, 100, 0});
    EXPECT_FALSE(collider(box)->parent->portal_prefix.has_value());
    EXPECT_FALSE(collider(own_collider(SUB_LEVEL))->parent->portal_prefix.has_value());
    EXPECT_EQ(thrown(), "");
}

// The velocity (m/s) of a frame point at world position p, as a prefix velocity describes it.
Vec3 frame_velocity(const brandor::PrefixVelocity& m, const Vec3& p) {
    // The motion of a rigid frame: the reference point moves with the linear velocity, and other
    // points add the angular velocity crossed with their distance from it. With (0, 0, 1) rad/s, a
    // point 1 m along x adds (0, 1, 0) m/s.
    return m.linear_velocity + m.angular_velocity.cross(p - m.point);
}

// Both anchor modes: the prefix after each step is what the anchor pose gives, and the prefix
// velocity predicts how the image's frame moves over the step.
TEST_F(ImageColliders, AnchoredPrefixesFollowTheAnchorWithTheVelocityOfTheirFrame) {
    const Offset o{1, 2, -0.5, 0.2, 0.1, 0, 0.97};
    const Pose s = *portal_pose(o.x, o.y, o.z, o.qx, o.qy, o.qz, o.qw);
    spin(ANCHOR, {1, -0.5f, 2}, {0.3f, 0.8f, -0.4f});
    // Mode 2 is there to show that values other than 0 and 1 are accepted and behave like 0.
    for (const jint mode : {1, 0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const jlong id = create(SUB_LEVEL);
        anchor(id, ANCHOR, mode, o);
        // Reads the anchor's pose anew on each call, so the same lambda gives the prefix for the
        // start of a step and, called again later, for its end.
        const auto expected_prefix = [&] {
            const Pose a = body(ANCHOR).position;
            return mode == 1 ? a * s : s * a.inverse();
        };
        expect_pose_near(*image(id)->parent->portal_prefix, expected_prefix(), 1e-5f, "prefix when anchored");

        for (int i = 0; i < 5; ++i) {
            // The refresh runs before the step: it sets the prefix of the anchor's pose before the step.
            const Pose before = expected_prefix();
            // The time step is short because the check below divides a displacement by it, and
            // that quotient comes close to the velocity only while the motion over the step is
            // nearly straight.
            const double dt = 1e-3;
            step(dt);
            const Pose p0 = *image(id)->parent->portal_prefix;
            const brandor::PrefixVelocity motion = *image(id)->parent->prefix_velocity;
            expect_pose_near(p0, before, 1e-4f, "prefix after refresh");
            expect_pose_near(image(id)->position, behind(p0), 1e-4f, "image pose after refresh");
            // The anchor has moved during the step but the image still holds p0, so p1 is the
            // prefix that the next refresh will set.
            const Pose p1 = expected_prefix();
            for (const Vec3& q : PROBES) {
                const Vec3 moved = (p1.transform_point(q) - p0.transform_point(q)) / static_cast<float>(dt);
                // Dividing by 0.001 magnifies the rounding of the float positions a thousandfold,
                // which is why this tolerance is much wider than those for the poses.
                expect_vec_near(moved, frame_velocity(motion, p0.transform_point(q)), 2e-2, "frame velocity");
            }
        }
        // Takes the anchor's entry along, so the next mode starts with a fresh image and no anchor
        // from this one.
        remove(SUB_LEVEL, id);
    }
}

TEST_F(ImageColliders, UntyingAnImageKeepsItsLastPrefixAndStopsIt) {
    const jlong id = create(SUB_LEVEL);
    spin(ANCHOR, {3, 0, 0}, {0, 0, 0});
    anchor(id, ANCHOR, 1);
    step();
    ASSERT_TRUE(image(id)->parent->prefix_velocity.has_value());
    // With mode 1 and no offset, the prefix is the anchor's own pose, so its velocity is that of
    // the anchor.
    expect_vec_near(image(id)->parent->prefix_velocity->linear_velocity, {3, 0, 0}, 1e-5);

    // The zero quaternion would be refused for a real anchor. Untying must work regardless, so the
    // offset may not be checked before the anchor id is known to be unused.
    anchor(id, -1, 1, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(anchor_count(), 0u);
    EXPECT_FALSE(image(id)->parent->prefix_velocity.has_value());
    // The anchor goes on moving at 3 m/s, so over the ten steps a prefix that still followed it
    // would drift away from this one.
    const Pose kept = *image(id)->parent->portal_prefix;
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(*image(id)->parent->portal_prefix, kept);

    // An unknown anchor unties as well; ids that name no image store nothing.
    anchor(id, ANCHOR, 1);
    ASSERT_EQ(anchor_count(), 1u);
    anchor(id, 555, 1);
    EXPECT_EQ(anchor_count(), 0u);
    // Neither collider is an image, so neither may get an entry: a later refresh would otherwise
    // put a prefix on a box or on the level itself.
    anchor(image_collider_id(own_collider(BOX)), ANCHOR, 1);
    anchor(image_collider_id(own_collider(SUB_LEVEL)), ANCHOR, 0);
    EXPECT_EQ(anchor_count(), 0u);
    EXPECT_FALSE(collider(own_collider(BOX))->parent->portal_prefix.has_value());

    // A refused offset leaves the earlier anchor in place.
    anchor(id, ANCHOR, 1, {0, 0, 5});
    for (const Offset& bad : std::vector<Offset>{{0, 0, 0, 0, 0, 0, 0}, {0, NAN_, 0}, {0, 0, 0, 0, 0, INF, 1}}) {
        // Both the mode and the offset differ from what is stored. Had any part been written
        // before the refusal, follow_anchor would be false or the shift would no longer be (0, 0,
        // 5).
        anchor(id, ANCHOR, 0, bad);
        ASSERT_EQ(anchor_count(), 1u);
        EXPECT_TRUE(scene->world->side_state->read()->image_anchors.begin()->second.follow_anchor);
        EXPECT_EQ(scene->world->side_state->read()->image_anchors.begin()->second.shift, (Vec3{0, 0, 5}));
    }
    EXPECT_EQ(thrown(), "");
}

TEST_F(ImageColliders, AnImageWhoseAnchorIsRemovedKeepsItsLastPrefixAndStandsStill) {
    const jlong id = create(SUB_LEVEL);
    spin(ANCHOR, {0, 2, 0}, {0, 1, 0});
    anchor(id, ANCHOR, 0, {0, 0, 0, 0, 0, 0, 1});
    step();
    // This is the prefix the refresh set at the start of the step, from the anchor's pose at that
    // time. The anchor has moved since, but it is removed before another refresh could catch up.
    const Pose last = *image(id)->parent->portal_prefix;
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, ANCHOR);
    ASSERT_EQ(thrown(), "");
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(*image(id)->parent->portal_prefix, last);
    // The velocity has to go although the prefix stays: contacts would otherwise meet an image
    // that stands still but claims to move.
    EXPECT_FALSE(image(id)->parent->prefix_velocity.has_value());
}

TEST_F(ImageColliders, AnAnchorGoesWithItsImageWhenTheSubLevelIsRemoved) {
    const jlong id = create(SUB_LEVEL);
    anchor(id, ANCHOR, 1);
    ASSERT_EQ(anchor_count(), 1u);
    Java_velatrix_brandor_Brandor3D_removeSubLevel(jni.env(), HOST_CLASS, handle, SUB_LEVEL);
    EXPECT_FALSE(image(id).has_value());
    step();
    // Unlike removal of a single image, the entry is only required to be gone after the next step.
    // The collider, by contrast, must already be missing before it.
    EXPECT_EQ(anchor_count(), 0u);
}

// A contraption made under a sub-level's id takes the sub-level's record: the images of the old
// level go with its collider, since no later call could name them, and the body stays.
TEST_F(ImageColliders, ALevelReplacedByAContraptionTakesItsImagesAlong) {
    const jlong first = create(SUB_LEVEL, {0, 10, 0});
    const jlong second = create(SUB_LEVEL, {0, 20, 0});
    anchor(first, ANCHOR, 1);
    // The body's handle is noted first, because the id is about to change hands and could not lead
    // to the old body afterwards.
    const brandor::RigidBodyHandle body = scene->world->side_state->read()->body_ids.at(SUB_LEVEL);
    Java_velatrix_brandor_Brandor3D_createKinematicContraption(jni.env(), HOST_CLASS, handle, -1, SUB_LEVEL);
    ASSERT_EQ(thrown(), "");
    EXPECT_FALSE(image(first).has_value());
    EXPECT_FALSE(image(second).has_value());
    EXPECT_EQ(anchor_count(), 0u);
    // The lookup still finds a record under the id, but it is now the contraption's, and its image
    // list starts out empty.
    EXPECT_TRUE(images_of(SUB_LEVEL).empty());
    // The sub-level's body went with it, so the contraption under its id gets no image.
    EXPECT_FALSE(scene->world->simulation->read()->bodies.contains(body));
    EXPECT_EQ(create(SUB_LEVEL), -1);
    Java_velatrix_brandor_Brandor3D_removeKinematicContraption(jni.env(), HOST_CLASS, handle, SUB_LEVEL);
    ASSERT_EQ(thrown(), "");
    step();
}

TEST_F(ImageColliders, ParentFramesAreSetOnLevelRecordsOnly) {
    const auto set = [&](jlong h, jint id, jint frame) {
        return Java_velatrix_brandor_BrandorExt_setParentFrame(jni.env(), HOST_CLASS, h, id, frame);
    };
    EXPECT_EQ(set(handle, SUB_LEVEL, 7), JNI_TRUE);
    EXPECT_EQ(scene->world->side_state->read()->level_records.at(SUB_LEVEL).parent_frame, 7u);
    EXPECT_EQ(set(handle, SUB_LEVEL, -1), JNI_TRUE);
    // The host's -1 is kept as an unsigned 32-bit number, so it reads back as 0xFFFFFFFF.
    EXPECT_EQ(scene->world->side_state->read()->level_records.at(SUB_LEVEL).parent_frame, 0xFFFFFFFFu);
    // A box and an unknown id have no level record, and a negative id names nothing. These get a
    // plain JNI_FALSE, as does the null handle, without an exception.
    EXPECT_EQ(set(handle, BOX, 3), JNI_FALSE);
    EXPECT_EQ(set(handle, 1234, 3), JNI_FALSE);
    EXPECT_EQ(set(handle, -3, 3), JNI_FALSE);
    EXPECT_EQ(set(0, SUB_LEVEL, 3), JNI_FALSE);
    EXPECT_EQ(scene->world->side_state->read()->level_records.at(SUB_LEVEL).parent_frame, 0xFFFFFFFFu);
    EXPECT_EQ(thrown(), "");
    // The refused call must not have created a record for the box while looking one up, since
    // own_collider and others take the presence of a record to mean a level.
    EXPECT_FALSE(scene->world->side_state->read()->level_records.contains(BOX));
}

}  // namespace
}  // namespace vlx_brandor
