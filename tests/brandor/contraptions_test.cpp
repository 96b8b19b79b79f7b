/*
 * Calls the contraption exports through a fake JNI environment, then reads the world's side state
 * and engine sets to see what they left. A contraption is created on a body of its own or on an
 * existing one, given block sections, placed by a transform, given bounds and removed. Failures
 * arrive as a pending Java exception, and the tests then check that nothing changed. Where a test
 * holds both locks it takes the side state before the simulation, and it lets its guards go before
 * calling another export on the scene.
 */
#include "brandor/src/contraptions.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/joints.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "brandor/src/with_handle.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The kinematic contraption methods, driven as the host drives them and checked against what they
// leave in the world's engine sets and side state.

namespace vlx_brandor {
namespace {

using fendry3d::Vec3;
using test_support::expect_vec_near;
using testing::FakeJni;

// The exports are called as plain functions with no Java class behind them, so the class argument
// is null.
constexpr jclass HOST_CLASS = nullptr;
constexpr const char* NO_CONTRAPTION_MESSAGE = "Brandor native panic: No kinematic contraption with given ID!";
// Expected when a contraption names an unknown parent and when an unknown id is removed; the
// section and transform calls answer an unknown id with the message above.
constexpr const char* NO_ENTRY_MESSAGE = "Brandor native panic: no entry found for key";

// Gives each test a scene of its own and one solid block kind. The helpers fill in the environment
// and handle but do not look for exceptions, so a test must call thrown() after a call whose
// outcome matters.
class ContraptionExports : public ::testing::Test {
protected:
    void SetUp() override {
        // Gravity is on, so a body moved by the step would fall and show up in the tests that call
        // step.
        handle = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, 0.0);
        ASSERT_EQ(thrown(), "");
        // The shared pointer reaches the same scene the exports find by handle, which lets a test
        // look at state the host cannot see.
        scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
        ASSERT_NE(scene, nullptr);
        const jint index = Java_velatrix_brandor_Brandor3D_newVoxelCollider(jni.env(), HOST_CLASS, JNI_FALSE, nullptr,
                                                                           JNI_FALSE, 1.0, 0.0, 0.0);
        // The box fills the whole block, from corner (0, 0, 0) to corner (1, 1, 1).
        Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(jni.env(), HOST_CLASS, index,
                                                            jni.double_array({0, 0, 0, 1, 1, 1}));
        // Block ids are the export's index plus one, because 0 in a section stands for air: index
        // 0 becomes id 1.
        solid = static_cast<std::uint32_t>(index) + 1;
        ASSERT_EQ(thrown(), "");
    }

    void TearDown() override {
        // Let go before dispose, so that the test's own reference does not keep the scene alive
        // past it.
        scene.reset();
        Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, handle);
        // Read last, so that misuse of the environment during dispose fails the test too.
        EXPECT_TRUE(jni.violations.empty());
    }

    // Gives the text of the last exception, or "" when there was none. It also clears the pending
    // flag, as a host's catch would, so that the next export starts clean.
    std::string thrown() {
        std::string message = jni.take_thrown_message().value_or("");
        jni.pending = false;
        return message;
    }

    // A parent of −1 asks for a body of the contraption's own; any other value is the host id of
    // an existing body.
    void create(jint parent, jint id) {
        Java_velatrix_brandor_Brandor3D_createKinematicContraption(jni.env(), HOST_CLASS, handle, parent, id);
    }
    // The coordinates count sections of 16 blocks a side, not blocks, and may be negative.
    void add_section(jint id, jint sx, jint sy, jint sz, jintArray blocks) {
        Java_velatrix_brandor_Brandor3D_addKinematicContraptionChunkSection(jni.env(), HOST_CLASS, handle, id, sx, sy,
                                                                           sz, blocks);
    }
    // Takes the arrays as they are, so a test can pass null. The origin has 3 numbers, the pose 7
    // (translation, then quaternion with w last) and the velocity 6, linear part first.
    void transform(jint id, jdoubleArray origin, jdoubleArray pose, jdoubleArray velocity) {
        Java_velatrix_brandor_Brandor3D_setKinematicContraptionTransform(jni.env(), HOST_CLASS, handle, id, origin,
                                                                         pose, velocity);
    }
    void transform(jint id, std::vector<double> origin, std::vector<double> pose, std::vector<double> velocity) {
        transform(id, jni.double_array(std::move(origin)), jni.double_array(std::move(pose)),
                  jni.double_array(std::move(velocity)));
    }
    void remove(jint id) { Java_velatrix_brandor_Brandor3D_removeKinematicContraption(jni.env(), HOST_CLASS, handle, id); }
    // Uses the same range on all three axes. Both ends are inclusive block coordinates, so 0 and 0
    // bound a single block.
    void set_bounds(jint id, jint lo, jint hi) {
        Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, handle, id, lo, lo, lo, hi, hi, hi);
    }
    void step(double dt) { Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, dt); }

    // A section of air with one solid block at local (0, 0, 0).
    jintArray one_block_section() {
        // 4096 is 16 · 16 · 16. An entry holds the block id in its upper 16 bits and a state in
        // its lower 16, so id 1 with state 1 is 65537.
        std::vector<jint> blocks(4096, 0);
        blocks[0] = static_cast<jint>(solid << 16 | 1);
        return jni.int_array(std::move(blocks));
    }

    // Returns a copy made under the read lock, or nothing when the id has no record. The caller
    // holds no lock afterwards, but the copy goes stale, so it must be fetched again after each
    // export that changes the record.
    std::optional<ActiveLevelColliderInfo> record(jint id) {
        const auto side = scene->world->side_state->read();
        const auto found = side->level_records.find(body_key(id));
        if (found == side->level_records.end()) return std::nullopt;
        return found->second;
    }

    // Tells whether blocks leaked into the chart's own terrain. A chart with no data entry yet
    // counts as empty.
    bool chart_sections_empty() {
        const auto side = scene->world->side_state->read();
        const auto found = side->chart_data.find(scene->chart_id);
        return found == side->chart_data.end() || found->second.chunks.empty();
    }

    // The read guard lasts for this expression alone, so counting between two exports leaves
    // nothing locked.
    std::size_t body_count() { return scene->world->simulation->read()->bodies.len(); }
    std::size_t collider_count() { return scene->world->simulation->read()->colliders.len(); }

    FakeJni jni;
    jlong handle = 0;
    std::shared_ptr<PhysicsScene> scene;
    std::uint32_t solid = 0;
};

TEST_F(ContraptionExports, AParentlessContraptionGetsAFixedKinematicBodyAndALevelCollider) {
    // Counts are compared as differences, so the test does not depend on what a new world already
    // holds.
    const std::size_t bodies = body_count();
    const std::size_t colliders = collider_count();
    create(-1, 7);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), bodies + 1);
    EXPECT_EQ(collider_count(), colliders + 1);

    const std::optional<ActiveLevelColliderInfo> info = record(7);
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->own_chunks.has_value());
    // Present but empty: this is what marks the record as a contraption's. A sub-level's record
    // has no section map at all, and sections sent to it are dropped.
    EXPECT_TRUE(info->own_chunks->empty());
    ASSERT_TRUE(info->own_body.has_value());
    // Origin and velocity stay empty until the first transform supplies them.
    EXPECT_FALSE(info->origin.has_value());
    EXPECT_FALSE(info->velocity.has_value());
    EXPECT_EQ(info->chart, scene->chart_id);

    const auto side = scene->world->side_state->read();
    // The id names neither a body nor a sub-level, so the contraption's own body is reached
    // through its record.
    EXPECT_EQ(side->body_ids.count(7), 0u);
    const auto sub_levels = side->sub_levels.find(scene->chart_id);
    EXPECT_TRUE(sub_levels == side->sub_levels.end() || sub_levels->second.count(7) == 0);

    const auto simulation = scene->world->simulation->read();
    const brandor::RigidBody* body = simulation->bodies.get(*info->own_body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->body_type, brandor::RigidBodyType::KinematicPositionBased);
    EXPECT_EQ(body->position, fendry3d::Pose::identity());
    EXPECT_FALSE(body->sweep_enabled);
    const brandor::Collider* collider = simulation->colliders.get(info->collider);
    ASSERT_NE(collider, nullptr);
    ASSERT_EQ(collider->parent_handle(), info->own_body);
    EXPECT_EQ(collider->friction, 0.45f);
    EXPECT_EQ(collider->restitution, 0.0f);
    // Chart n owns bit n. Multiplying by 0x10001 repeats the bit in the upper half: chart 2 has
    // membership 0x4 and filter 0x40004. Both copies fit in 32 bits for chart ids up to 15.
    const std::uint32_t bit = 1u << scene->chart_id;
    EXPECT_EQ(collider->collision_groups.memberships, bit);
    EXPECT_EQ(collider->collision_groups.filter, bit * 0x10001u);
    const LevelCollider* level = as_level_collider(*collider->shape);
    ASSERT_NE(level, nullptr);
    // Equality covers every field, so this also shows that the shape has no bounds yet.
    EXPECT_EQ(*level, LevelCollider::level(7, scene->chart_id));
}

TEST_F(ContraptionExports, AContraptionWithAParentRidesOnTheParentsBody) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 1,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(thrown(), "");
    const std::size_t bodies = body_count();
    create(1, 2);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), bodies);
    const std::optional<ActiveLevelColliderInfo> info = record(2);
    ASSERT_TRUE(info.has_value());
    // The body belongs to sub-level 1, so the record claims none of its own.
    EXPECT_FALSE(info->own_body.has_value());
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    // The collider hangs on the very body that id 1 stands for in the side state.
    EXPECT_EQ(simulation->colliders.get(info->collider)->parent_handle(), side->body_ids.at(1));
}

TEST_F(ContraptionExports, AnUnknownParentFailsAndChangesNothing) {
    const std::size_t bodies = body_count();
    const std::size_t colliders = collider_count();
    create(42, 2);
    EXPECT_EQ(thrown(), NO_ENTRY_MESSAGE);
    // Bodies, colliders and the record are all checked, since a failure halfway through would
    // leave one of them behind.
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(collider_count(), colliders);
    EXPECT_FALSE(record(2).has_value());
}

TEST_F(ContraptionExports, UnknownIdsFail) {
    // The arrays here and in the transform below are well formed, so the unknown id is the only
    // reason to fail.
    add_section(9, 0, 0, 0, one_block_section());
    EXPECT_EQ(thrown(), NO_CONTRAPTION_MESSAGE);
    transform(9, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(thrown(), NO_CONTRAPTION_MESSAGE);
    remove(9);
    EXPECT_EQ(thrown(), NO_ENTRY_MESSAGE);
}

TEST_F(ContraptionExports, ANullSceneHandleFails) {
    Java_velatrix_brandor_Brandor3D_createKinematicContraption(jni.env(), HOST_CLASS, 0, -1, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
    Java_velatrix_brandor_Brandor3D_removeKinematicContraption(jni.env(), HOST_CLASS, 0, 1);
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
}

TEST_F(ContraptionExports, SectionsAreKeptInTheRecordAndBadArraysChangeNothing) {
    create(-1, 3);
    add_section(3, 1, -2, 3, one_block_section());
    ASSERT_EQ(thrown(), "");
    std::optional<ActiveLevelColliderInfo> info = record(3);
    ASSERT_EQ(info->own_chunks->size(), 1u);
    // The map is keyed by the packed section coordinates, here with a negative y.
    EXPECT_EQ(info->own_chunks->count(dovrak::section_key(1, -2, 3)), 1u);
    // Adding a section builds no octree; that happens when the bounds are set.
    EXPECT_FALSE(info->octree.has_value());
    EXPECT_TRUE(chart_sections_empty());

    // One entry short of a full section; the message carries the length received.
    add_section(3, 0, 0, 0, jni.int_array(std::vector<jint>(4095, 0)));
    EXPECT_EQ(thrown(), "Brandor native panic: Invalid block count: 4095");
    add_section(3, 0, 0, 0, nullptr);
    EXPECT_NE(thrown(), "");
    std::vector<jint> bad_state(4096, 0);
    // The id in the upper half is valid, so it is the state 5 in the lower half that gets the
    // array refused.
    bad_state[5] = static_cast<jint>(solid << 16 | 5);
    add_section(3, 0, 0, 0, jni.int_array(std::move(bad_state)));
    EXPECT_NE(thrown(), "");
    // The three refused calls aimed at section (0, 0, 0), not at the stored (1, −2, 3), so a
    // partial insert would have raised the count to 2.
    EXPECT_EQ(record(3)->own_chunks->size(), 1u);
}

TEST_F(ContraptionExports, ASectionForASubLevelIsDropped) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 1,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    add_section(1, 0, 0, 0, one_block_section());
    // The call is ignored without an exception: a sub-level's record has no section map to put the
    // blocks in, and they do not go to the chart either.
    EXPECT_EQ(thrown(), "");
    EXPECT_FALSE(record(1)->own_chunks.has_value());
    EXPECT_TRUE(chart_sections_empty());
}

TEST_F(ContraptionExports, ShortTransformArraysFailAndChangeNothing) {
    create(-1, 4);
    // Each of the three calls shortens one array by one number, 2 of 3, 6 of 7 and 5 of 6, and
    // leaves the others whole, so each length check is tried alone.
    transform(4, {0, 0}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    EXPECT_NE(thrown(), "");
    transform(4, {0, 0, 0}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    EXPECT_NE(thrown(), "");
    transform(4, {0, 0, 0}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0});
    EXPECT_NE(thrown(), "");
    transform(4, jni.double_array({0, 0, 0}), nullptr, jni.double_array({0, 0, 0, 0, 0, 0}));
    EXPECT_NE(thrown(), "");
    const std::optional<ActiveLevelColliderInfo> info = record(4);
    EXPECT_FALSE(info->origin.has_value());
    EXPECT_FALSE(info->velocity.has_value());
    const auto simulation = scene->world->simulation->read();
    // The offset from the body is still the one the collider was created with, so no failed call
    // moved it.
    EXPECT_EQ(*simulation->colliders.get(info->collider)->position_wrt_parent(), fendry3d::Pose::identity());
}

TEST_F(ContraptionExports, ANonFinitePoseFailsAndChangesNothing) {
    create(-1, 4);
    // The lengths are right, so it is the value check that refuses the pose, and the valid origin
    // sent with it is not stored either.
    transform(4, {0, 0, 0}, {NAN, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(thrown(), "Brandor native panic: pose must be finite");
    EXPECT_FALSE(record(4)->origin.has_value());
}

TEST_F(ContraptionExports, AParentWhoseBodyIsGoneFailsAndChangesNothing) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 1,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    {
        // Removing the body straight from the simulation leaves its handle under id 1 in the side
        // state. Creating on parent 1 therefore gets past the id lookup and must notice the dead
        // handle.
        const brandor::RigidBodyHandle body = scene->world->side_state->read()->body_ids.at(1);
        auto simulation = scene->world->simulation->write();
        simulation->remove_body(body);
    }
    // Counted after the removal, so whatever went with the body does not blur the comparison.
    const std::size_t colliders = collider_count();
    create(1, 2);
    EXPECT_NE(thrown(), "");
    EXPECT_EQ(collider_count(), colliders);
    EXPECT_FALSE(record(2).has_value());
}

TEST_F(ContraptionExports, BoundsBeforeTheFirstTransformLeaveTheColliderWithoutABox) {
    create(-1, 5);
    add_section(5, 0, 0, 0, one_block_section());
    // The octree is built from the stored section even now, but a collider box also needs the
    // origin, which the first transform brings.
    set_bounds(5, 0, 1);
    ASSERT_EQ(thrown(), "");
    std::optional<ActiveLevelColliderInfo> info = record(5);
    ASSERT_TRUE(info->octree.has_value());
    EXPECT_FALSE(info->collider_box().has_value());
    {
        const auto simulation = scene->world->simulation->read();
        EXPECT_FALSE(as_level_collider(*simulation->colliders.get(info->collider)->shape)->local_bounds.has_value());
    }

    transform(5, {0.5, 0.5, 0.5}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    // With the origin known, setting bounds gives the shape its box, and from then on box queries
    // on it can be answered.
    set_bounds(5, 0, 2);
    ASSERT_EQ(thrown(), "");
    info = record(5);
    const auto simulation = scene->world->simulation->read();
    EXPECT_TRUE(as_level_collider(*simulation->colliders.get(info->collider)->shape)->local_bounds.has_value());
}

TEST_F(ContraptionExports, ATransformPlacesTheColliderAndTheBodyNeverMoves) {
    create(-1, 6);
    add_section(6, 0, 0, 0, one_block_section());
    transform(6, {0.5, 0.5, 0.5}, {10, 20, 30, 0, 0, 0, 1}, {1, 2, 3, 0.25, 0.5, 0.75});
    set_bounds(6, 0, 0);
    ASSERT_EQ(thrown(), "");
    const double dt = 0.05;
    step(dt);
    ASSERT_EQ(thrown(), "");
    // The host moves the contraption by a known step; the library integrates nothing.
    const std::vector<double> velocity{2, 0, -4, 0, 0, 0};
    // The pose is moved by exactly velocity times time: 2 · 0.05 = 0.1 along x and −4 · 0.05 =
    // −0.2 along z.
    transform(6, {0.5, 0.5, 0.5}, {10 + 2 * dt, 20, 30 - 4 * dt, 0, 0, 0, 1}, velocity);
    step(dt);
    ASSERT_EQ(thrown(), "");

    const std::optional<ActiveLevelColliderInfo> info = record(6);
    ASSERT_TRUE(info->velocity.has_value());
    // The second transform replaces the first velocity and does not add to it.
    EXPECT_EQ(*info->velocity, (std::array<float, 6>{2, 0, -4, 0, 0, 0}));
    EXPECT_EQ(*info->origin, (std::array<double, 3>{0.5, 0.5, 0.5}));
    const auto simulation = scene->world->simulation->read();
    const brandor::Collider* collider = simulation->colliders.get(info->collider);
    // The collider stands where the last pose put it. Had the step also applied the velocity, x
    // would read 10.2 instead of 10.1. The origin of 0.5 does not shift it.
    expect_vec_near(collider->position.translation, Vec3{10.1f, 20.0f, 29.8f});
    const brandor::RigidBody* body = simulation->bodies.get(*info->own_body);
    EXPECT_EQ(body->position, fendry3d::Pose::identity());
    // The velocity is kept in the record and not given to the body, which stays at rest at the
    // identity pose despite gravity.
    EXPECT_EQ(body->linear_velocity, Vec3{});
}

TEST_F(ContraptionExports, AContraptionOnAParentSitsInTheParentsFrame) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 1,
                                                   jni.double_array({5, 0, 0, 0, 0, 0, 1}));
    create(1, 2);
    // With a parent the pose is relative to the parent's body: the body is at (5, 0, 0) and the
    // offset is (0, 3, 0), so the world position is (5, 3, 0).
    transform(2, {0, 0, 0}, {0, 3, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    ASSERT_EQ(thrown(), "");
    const std::optional<ActiveLevelColliderInfo> info = record(2);
    const auto simulation = scene->world->simulation->read();
    const brandor::Collider* collider = simulation->colliders.get(info->collider);
    const fendry3d::Pose body_pose = simulation->bodies.get(*collider->parent_handle())->position;
    // No step has run since the transform, so the world position is worked out here from the
    // body's pose and the collider's offset.
    expect_vec_near(collider->parent->world_pose(body_pose).translation, Vec3{5, 3, 0});
    EXPECT_TRUE(collider->changes.contains(brandor::ColliderChanges::PARENT));
}

TEST_F(ContraptionExports, RemovingDropsTheRecordColliderAndOwnBody) {
    const std::size_t bodies = body_count();
    const std::size_t colliders = collider_count();
    create(-1, 8);
    remove(8);
    ASSERT_EQ(thrown(), "");
    EXPECT_FALSE(record(8).has_value());
    // Both counts return to their values from before the creation, so the contraption took its own
    // body along with its collider.
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(collider_count(), colliders);
}

TEST_F(ContraptionExports, RemovingAContraptionWhoseColliderIsGoneStillDropsItsBody) {
    const std::size_t bodies = body_count();
    create(-1, 8);
    const brandor::ColliderHandle collider = record(8)->collider;
    {
        auto simulation = scene->world->simulation->write();
        // Takes away the collider alone, behind the record's back. The record then holds a dead
        // collider handle next to a live body.
        simulation->remove_collider(collider, true);
    }
    // With its collider gone a transform changes nothing.
    transform(8, {1, 1, 1}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0});
    ASSERT_EQ(thrown(), "");
    // The transform raises no exception and stores nothing, though the record still exists.
    EXPECT_FALSE(record(8)->origin.has_value());
    remove(8);
    ASSERT_EQ(thrown(), "");
    EXPECT_FALSE(record(8).has_value());
    // The body is removed through the record, so a dead collider handle does not cut the clean-up
    // short.
    EXPECT_EQ(body_count(), bodies);
}

// An earlier contraption left behind under a re-created id would keep a collider whose level
// record is gone.
TEST_F(ContraptionExports, CreatingAgainReplacesTheRecordWithItsBodyAndCollider) {
    create(-1, 8);
    // Counted after the first creation, so equal counts mean the old body and collider left as the
    // new ones came.
    const std::size_t bodies = body_count();
    const std::size_t colliders = scene->world->simulation->read()->colliders.len();
    create(-1, 8);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(scene->world->simulation->read()->colliders.len(), colliders);
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    // The record must hold the new collider; the handle of the replaced one would no longer be
    // found.
    EXPECT_TRUE(simulation->colliders.contains(side->level_records.at(8).collider));
}

// A sub-level under the id goes with its body and joints: left behind, the body would fall for
// ever under the host's id with nothing to collide.
TEST_F(ContraptionExports, AContraptionMadeUnderASubLevelsIdTakesTheSubLevelsBodyAway) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 5,
                                                   jni.double_array({0, 3, 0, 0, 0, 0, 1}));
    // A second body to joint the sub-level to. It stays in the world throughout, so a joint left
    // behind would still have one live end.
    Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, 6,
                                              jni.double_array({2, 3, 0, 0, 0, 0, 1}), 0.5, 0.5, 0.5, 1.0);
    const jlong joint = Java_velatrix_brandor_Brandor3D_addFixedConstraint(jni.env(), HOST_CLASS, handle, 5, 6, 0, 1,
                                                                         0, 0, -1, 0, 0, 0, 0, 1);
    ASSERT_EQ(thrown(), "");
    // The handle is kept because id 5 no longer leads to this body after the replacement.
    const brandor::RigidBodyHandle old_body = scene->world->side_state->read()->body_ids.at(5);
    const std::size_t bodies = body_count();
    EXPECT_EQ(scene->world->simulation->read()->impulse_joints.len(), 1u);

    create(-1, 5);
    ASSERT_EQ(thrown(), "");
    {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        EXPECT_FALSE(simulation->bodies.contains(old_body));
        EXPECT_FALSE(side->body_ids.contains(5));
        // The joint goes with the sub-level's body even though box 6 at its other end remains.
        EXPECT_EQ(simulation->impulse_joints.len(), 0u);
        ASSERT_TRUE(side->level_records.at(5).own_body.has_value());
    }
    // The sub-level's body went and the contraption's own body came.
    EXPECT_EQ(body_count(), bodies);
    // The world steps, and its upkeep finds the joint gone.
    step(0.05);
    EXPECT_EQ(thrown(), "");
    // The host may still hold the joint's handle; asking about it answers false and raises no
    // exception.
    EXPECT_EQ(Java_velatrix_brandor_Brandor3D_isConstraintValid(jni.env(), HOST_CLASS, handle, joint), JNI_FALSE);
    EXPECT_EQ(thrown(), "");
}

// The host may put the contraption on the very body the sub-level had: that body then stays, and
// carries it.
TEST_F(ContraptionExports, ASubLevelsBodyNamedAsTheParentOfAContraptionUnderItsIdStays) {
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 5,
                                                   jni.double_array({0, 3, 0, 0, 0, 0, 1}));
    ASSERT_EQ(thrown(), "");
    const brandor::RigidBodyHandle body = scene->world->side_state->read()->body_ids.at(5);
    const std::size_t bodies = body_count();
    // The same id is both parent and contraption. The sub-level's record is replaced, but its body
    // must survive because the new collider hangs on it.
    create(5, 5);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), bodies);
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    const ActiveLevelColliderInfo& info = side->level_records.at(5);
    // The contraption rides on a body it did not create, so it claims none of its own.
    EXPECT_FALSE(info.own_body.has_value());
    // The same handle as before the call, so the body was kept and not made anew.
    EXPECT_EQ(simulation->colliders.get(info.collider)->parent_handle(), body);
}

}  // namespace
}  // namespace vlx_brandor
