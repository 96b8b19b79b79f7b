/*
 * Runs the exported native calls against a fake JNI environment and then inspects the shared world
 * under its locks. Blocks go straight into a chart's stored sections; setting a sub-level's bounds
 * turns those sections into an octree on its level record, and bounds together with a centre of
 * mass give the record's colliders their box. The free helpers build sections and decode octrees,
 * while the fixture owns one scene and wraps the calls. Checks read side state before simulation,
 * the order in which the world's locks have to be taken, and release both before the next native
 * call. A failing call leaves its message pending in the fake environment, so tests collect it
 * before they go on.
 */
#include "brandor/src/sub_level.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "brandor/src/with_handle.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

// The chart's static level collider and the sub-level methods, driven as the host drives them and
// checked against what they leave in the world's engine sets and side state, which the host cannot
// see directly.

namespace vlx_brandor {
namespace {

using dovrak::BlockPos;
using fendry3d::Aabb;
using fendry3d::Vec3;
using testing::FakeJni;
using test_support::panic_message;

// The exports take the calling class as their second argument; these tests pass null for it
// throughout.
constexpr jclass HOST_CLASS = nullptr;
// Body damping of the fixture's chart. Tests that open a second chart give it 0.0, so a body that
// took the wrong chart's damping shows up. 0.25 is exact in float, which allows an equality check
// after narrowing.
constexpr double DAMPING = 0.25;

// A host block entry: block id in the high 16 bits, physics-state code in the low 16.
BlockEntry entry(std::uint32_t block_id, std::uint32_t state) {
    // The shift binds tighter than the OR, so id 2 in state 3 becomes 0x00020003. A state above
    // 0xFFFF would spill into the id bits.
    return BlockEntry::from_host(static_cast<std::int32_t>(block_id << 16 | state));
}

// A section of air with the given blocks, by local coordinates.
ChunkSection section_with(const std::map<std::tuple<int, int, int>, BlockEntry>& blocks) {
    // The section starts as default entries, which stand for air, and the listed blocks are then
    // written over them. An empty map therefore gives a loaded section that holds nothing.
    ChunkSection section((std::vector<BlockEntry>(ChunkSection::BLOCK_COUNT)));
    for (const auto& [at, block] : blocks) section.set(std::get<0>(at), std::get<1>(at), std::get<2>(at), block);
    return section;
}

// The block id held by cell (x, y, z) of `tree`, 0 for an empty cell.
std::int32_t cell(const SubLevelOctree& tree, std::int32_t x, std::int32_t y, std::int32_t z) {
    // Node 0 is the root. In a tree of depth 0 the loop below does not run and the root itself is
    // the cell.
    std::int32_t node = 0;
    // One level is descended per coordinate bit, highest bit first, so a tree of depth 4 asks for
    // the children at s = 3, 2, 1 and 0.
    for (std::int32_t s = tree.depth - 1; s >= 0; --s) {
        const std::int32_t value = tree.nodes[static_cast<std::size_t>(node)];
        // A positive value is the index of the first of eight consecutive children. A block is
        // stored as the complement of its id, so id 1 is held as -2 and ~(-2) gives 1 back;
        // nothing lies below such a node, and the descent stops.
        if (value <= 0) return ~value;
        node = value + SubLevelOctree::child_number(x, y, z, s);
    }
    return ~tree.nodes[static_cast<std::size_t>(node)];
}

// Every non-empty cell of `tree` as ((x, y, z) → block id).
std::map<std::tuple<int, int, int>, int> cells(const SubLevelOctree& tree) {
    std::map<std::tuple<int, int, int>, int> out;
    // A lambda cannot name itself, so it receives itself as its first argument. The coordinates
    // carried along are the low corner of the cube that the current node covers.
    const auto walk = [&](auto&& self, std::int32_t node, std::int32_t level, int x, int y, int z) -> void {
        const std::int32_t value = tree.nodes[static_cast<std::size_t>(node)];
        if (value == 0) return;
        // A block leaf is recorded once, at the low corner of its cube. Tests can therefore
        // compare the whole map, or just its size, with the blocks they put in.
        if (value < 0) {
            out[{x, y, z}] = ~value;
            return;
        }
        // Edge length of a child cube. At depth 4 it is 8 below the root, then 4, 2 and 1.
        const int half = 1 << (tree.depth - level - 1);
        // Bit 0 of the child number moves along x, bit 1 along y and bit 2 along z, so child 5 is
        // the upper half in x and z and the lower half in y.
        for (int child = 0; child < 8; ++child) {
            self(self, value + child, level + 1, x + ((child & 1) ? half : 0), y + ((child & 2) ? half : 0),
                 z + ((child & 4) ? half : 0));
        }
    };
    walk(walk, 0, 0, 0, 0, 0);
    return out;
}

// Gives each test its own scene, made and disposed through the exports. The helpers that read the
// world take their locks themselves and release them on return, so they must not be called while
// the test holds a lock that conflicts with theirs.
class SubLevelExports : public ::testing::Test {
protected:
    void SetUp() override {
        handle = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, DAMPING);
        // Besides checking for success, this clears the fake environment's pending exception.
        ASSERT_EQ(thrown(), "");
        // The handle is a number issued by the live table, not an address, so the scene has to be
        // looked up. The returned pointer shares ownership of it with the table.
        scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
        ASSERT_NE(scene, nullptr);
        // Two kinds of block: one with a full box, which can collide, and one without boxes, which
        // has to stay out of an octree. Their ids are kept as returned, so no test relies on
        // particular numbers.
        solid = new_voxel_collider(true);
        boxless = new_voxel_collider(false);
    }

    void TearDown() override {
        // The test's share is given up before dispose, so that this pointer does not keep the
        // scene alive beyond it.
        scene.reset();
        Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, handle);
        // Checked last, so that JNI misuse during dispose counts too.
        EXPECT_TRUE(jni.violations.empty());
    }

    // The message of the exception the last call threw, "" when it threw none.
    std::string thrown() {
        // Taking the message and clearing the pending flag puts the environment back to a state
        // without an exception, so one test can provoke several failures in a row.
        std::string message = jni.take_thrown_message().value_or("");
        jni.pending = false;
        return message;
    }

    // A new voxel collider, with one full-block box or none; its block id (index + 1).
    std::uint32_t new_voxel_collider(bool with_box) {
        const jint index =
            Java_velatrix_brandor_Brandor3D_newVoxelCollider(jni.env(), HOST_CLASS, JNI_FALSE, nullptr, JNI_FALSE,
                                                             1.0, 0.0, 0.0);
        if (with_box) {
            Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(jni.env(), HOST_CLASS, index,
                                                                jni.double_array({0, 0, 0, 1, 1, 1}));
        }
        // Block id 0 means no collider, so table index 0 belongs to id 1. Block entries carry the
        // id, while the export that adds boxes takes the index.
        return static_cast<std::uint32_t>(index) + 1;
    }

    // The pose is the position x, y, z followed by the rotation quaternion x, y, z, w. The default
    // is the origin with no rotation.
    void create_sub_level(jint id, std::vector<double> pose = {0, 0, 0, 0, 0, 0, 1}) {
        Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, id,
                                                       jni.double_array(std::move(pose)));
    }
    void remove_sub_level(jint id) { Java_velatrix_brandor_Brandor3D_removeSubLevel(jni.env(), HOST_CLASS, handle, id); }
    // Both corners are inclusive block positions: equal corners describe one block, and 0 to 3
    // covers four blocks on an axis.
    void set_bounds(jint id, BlockPos min, BlockPos max) {
        Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, handle, id, min.x, min.y, min.z, max.x,
                                                       max.y, max.z);
    }
    void set_center(jint id, double x, double y, double z) {
        Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, id, x, y, z);
    }
    // The three 0.5 values are half extents, so the box is a unit cube around its position, and
    // two boxes with centres 0.9 apart overlap by 0.1.
    void create_box(jint id, std::vector<double> pose) {
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), HOST_CLASS, handle, id, jni.double_array(std::move(pose)),
                                                  0.5, 0.5, 0.5, 1.0);
    }
    void step() { Java_velatrix_brandor_Brandor3D_step(jni.env(), HOST_CLASS, handle, 0.05); }

    // Puts a section straight into this chart's sections, as the chunk methods would.
    void put_section(std::int32_t sx, std::int32_t sy, std::int32_t sz, ChunkSection section) {
        // Replaces a section already stored under the key and creates the chart's entry if it has
        // none. Existing octrees are not touched: a changed section shows up in a sub-level's
        // octree after bounds that differ from the recorded ones are set. The write lock lasts
        // until the end of this statement.
        scene->world->side_state->write()->chart_data[scene->chart_id].chunks.insert_or_assign(
            dovrak::section_key(sx, sy, sz), std::move(section));
    }

    // A copy of the level record of `id`, if any.
    std::optional<ActiveLevelColliderInfo> record(jint id) {
        // A copy leaves no lock held once this returns, but it does not follow later calls either,
        // so tests fetch the record again after each change.
        const auto side = scene->world->side_state->read();
        const auto found = side->level_records.find(body_key(id));
        if (found == side->level_records.end()) return std::nullopt;
        return found->second;
    }

    // A copy of the level collider shape of collider `handle`.
    std::optional<LevelCollider> level_shape(brandor::ColliderHandle collider) {
        // Gives nothing both for a handle that no longer names a collider and for a collider of
        // another shape. A level collider that merely lacks its box is still returned.
        const auto simulation = scene->world->simulation->read();
        const brandor::Collider* found = simulation->colliders.get(collider);
        if (found == nullptr) return std::nullopt;
        const LevelCollider* level = as_level_collider(*found->shape);
        if (level == nullptr) return std::nullopt;
        return *level;
    }

    // Includes the world's ground body, so a scene with one sub-level counts 2.
    std::size_t body_count() { return scene->world->simulation->read()->bodies.len(); }
    // Includes one static collider for each live chart. The ground body has no collider, so a
    // fresh scene counts 1 here.
    std::size_t collider_count() { return scene->world->simulation->read()->colliders.len(); }

    FakeJni jni;
    // The value that the exports take; the scene pointer below gives the tests direct access to
    // the same scene.
    jlong handle = 0;
    std::shared_ptr<PhysicsScene> scene;
    // Block ids, not table indices, so they can be passed to entry() as they are.
    std::uint32_t solid = 0;
    std::uint32_t boxless = 0;
};

// ---- The chart collider ----

TEST_F(SubLevelExports, EachChartHasAStaticWorldColliderUntilItIsDisposed) {
    // The second chart joins the same world, which is why the counts and look-ups below go through
    // the first scene and still see both charts' colliders.
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, 0.0);
    const std::shared_ptr<PhysicsScene> other_scene = LIVE_SCENES.find(static_cast<std::uint64_t>(other));
    ASSERT_NE(other_scene, nullptr);
    ASSERT_EQ(other_scene->chart_id, 1);
    EXPECT_EQ(collider_count(), 2u);

    for (const auto& chart : {scene, other_scene}) {
        ASSERT_TRUE(chart->chart_collider.has_value());
        const auto simulation = scene->world->simulation->read();
        const brandor::Collider* collider = simulation->colliders.get(*chart->chart_collider);
        ASSERT_NE(collider, nullptr);
        // Without a parent body nothing moves this collider, and its position is its place in the
        // world.
        EXPECT_FALSE(collider->parent.has_value());
        EXPECT_EQ(collider->position, fendry3d::Pose::identity());
        EXPECT_EQ(collider->friction, 0.5f);
        EXPECT_EQ(collider->restitution, 0.0f);
        // The chart's number picks its membership bit: chart 0 has 0x1 and chart 1 has 0x2. The
        // filter accepts every group, so what meets the level is decided by the other collider's
        // filter.
        EXPECT_EQ(collider->collision_groups.memberships, 1u << chart->chart_id);
        EXPECT_EQ(collider->collision_groups.filter, 0xFFFFFFFFu);
        EXPECT_EQ(collider->solver_groups, brandor::CollisionGroups::all());
        const LevelCollider* level = as_level_collider(*collider->shape);
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(*level, LevelCollider::world(chart->chart_id));
    }

    // The handle is copied first because it has to be tried after dispose, when it must name
    // nothing while the first chart's collider is still there.
    const brandor::ColliderHandle other_collider = *other_scene->chart_collider;
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(collider_count(), 1u);
    EXPECT_EQ(scene->world->simulation->read()->colliders.get(other_collider), nullptr);
    EXPECT_NE(scene->world->simulation->read()->colliders.get(*scene->chart_collider), nullptr);
}

TEST_F(SubLevelExports, TheWorldColliderStepsAlongsideBoxes) {
    // No section is loaded in this test, so the box has nothing to land on and keeps falling. The
    // contact pair checked below exists all the same.
    create_box(1, {0, 5, 0, 0, 0, 0, 1});
    step();
    step();
    ASSERT_EQ(thrown(), "");
    // Every box of the chart meets the world in the broad phase.
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    const brandor::RigidBody* box = find_body(*side, *simulation, 1);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(simulation->narrow_phase.contact_pair(*scene->chart_collider, box->colliders[0]), nullptr);
    EXPECT_LT(box->position.translation.y, 5.0f);
}

// ---- createSubLevel ----

TEST_F(SubLevelExports, ASubLevelIsADampedDynamicBodyWithAMasslessLevelCollider) {
    // A quarter turn about y. Going from float to double and back is exact, so the rotation can be
    // compared for equality, which also shows that a unit quaternion is stored unchanged.
    const float half = std::sqrt(0.5f);
    // A negative id shows how the sign is carried into the keys and into the shape's unsigned id.
    create_sub_level(-3, {1.0, 2.0, 3.0, 0.0, half, 0.0, half});
    ASSERT_EQ(thrown(), "");

    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    const auto body_id = side->body_ids.find(-3);
    ASSERT_NE(body_id, side->body_ids.end());
    const brandor::RigidBody* body = simulation->bodies.get(body_id->second);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->body_type, brandor::RigidBodyType::Dynamic);
    EXPECT_EQ(body->position.translation, (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(body->position.rotation, (fendry3d::Quat{0.0f, half, 0.0f, half}));
    EXPECT_EQ(body->next_position, body->position);
    EXPECT_TRUE(body->sweep_enabled);
    EXPECT_TRUE(body->enabled);
    EXPECT_EQ(body->gravity_scale, 1.0f);
    EXPECT_EQ(body->linear_threshold, 0.15f);
    EXPECT_EQ(body->angular_threshold, 0.15f);
    EXPECT_EQ(body->linear_damping, 0.25f);
    EXPECT_EQ(body->angular_damping, 0.25f);
    EXPECT_TRUE(body->gyroscopic);
    // The collider adds no mass: the host gives it.
    EXPECT_EQ(body->mass(), 0.0f);
    ASSERT_EQ(body->colliders.size(), 1u);

    const brandor::Collider& collider = simulation->colliders.index(body->colliders[0]);
    EXPECT_EQ(collider.parent->pos_wrt_parent, fendry3d::Pose::identity());
    EXPECT_EQ(collider.friction, 0.525f);
    EXPECT_EQ(collider.restitution, 0.0f);
    EXPECT_TRUE(collider.mass_properties().is_zero());
    EXPECT_EQ(collider.active_hooks, brandor::ActiveHooks::MODIFY_SOLVER_CONTACTS);
    EXPECT_EQ(collider.active_events, brandor::ActiveEvents::CONTACT_FORCE_EVENTS);
    // Membership is the chart's bit. The filter holds that bit and the one sixteen places above
    // it, so chart 0 gives 0x10001 and chart 1 gives 0x20002.
    EXPECT_EQ(collider.collision_groups,
              brandor::CollisionGroups(0x1u, 0x10001u, brandor::InteractionTestMode::And));
    const LevelCollider* level = as_level_collider(*collider.shape);
    ASSERT_NE(level, nullptr);
    // The id -3 is widened to 64 bits with its sign and then read as unsigned, which gives
    // 0xFFFFFFFFFFFFFFFD. The shape has no box until bounds and origin are both known.
    EXPECT_EQ(*level, LevelCollider(0xFFFFFFFFFFFFFFFDull, std::nullopt, 0, false));

    const auto found = side->level_records.find(-3);
    ASSERT_NE(found, side->level_records.end());
    const ActiveLevelColliderInfo& info = found->second;
    // The record names the same collider that hangs on the body. Its optional parts start empty
    // and are filled in by later calls.
    EXPECT_EQ(info.collider, body->colliders[0]);
    EXPECT_EQ(info.chart, 0);
    EXPECT_FALSE(info.origin.has_value());
    EXPECT_FALSE(info.octree.has_value());
    EXPECT_FALSE(info.min.has_value());
    EXPECT_FALSE(info.max.has_value());
    EXPECT_FALSE(info.own_chunks.has_value());
    EXPECT_FALSE(info.own_body.has_value());
    EXPECT_FALSE(info.velocity.has_value());
    EXPECT_TRUE(info.image_colliders.empty());
    EXPECT_EQ(info.parent_frame, 0u);

    EXPECT_EQ(side->sub_levels.at(0), (std::unordered_set<std::int64_t>{-3}));
}

TEST_F(SubLevelExports, ASubLevelOfTheSecondChartUsesItsBitAndItsSet) {
    // This chart is opened with damping 0.0 so that its sub-level's body can be told from one
    // damped by the fixture's chart.
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, 0.0);
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, other, 8,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(thrown(), "");
    {
        // The read locks live in a block of their own because the dispose further down has to
        // change this world and could not do so while they were held.
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        const ActiveLevelColliderInfo& info = side->level_records.at(8);
        EXPECT_EQ(info.chart, 1);
        const brandor::Collider& collider = simulation->colliders.index(info.collider);
        EXPECT_EQ(collider.collision_groups.memberships, 0x2u);
        EXPECT_EQ(collider.collision_groups.filter, 0x20002u);
        EXPECT_EQ(as_level_collider(*collider.shape)->chart_id, 1);
        // Chart 1's body damping is its own.
        EXPECT_EQ(simulation->bodies.index(side->body_ids.at(8)).linear_damping, 0.0f);
        EXPECT_EQ(side->sub_levels.at(1), (std::unordered_set<std::int64_t>{8}));
        // Chart 0 may have no set at all at this point or a set without the id; both are accepted.
        EXPECT_FALSE(side->sub_levels.contains(0) && side->sub_levels.at(0).contains(8));
    }
    // TearDown disposes the fixture's own scene, so a second one has to be disposed by the test
    // that opened it.
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
}

// An earlier sub-level left behind under a re-created id would keep a collider whose level record
// is gone.
TEST_F(SubLevelExports, ASecondCreationUnderOneIdReplacesTheLevelWithItsBodyAndCollider) {
    create_sub_level(5, {0, 0, 0, 0, 0, 0, 1});
    const brandor::RigidBodyHandle first = scene->world->side_state->read()->body_ids.at(5);
    // Gives the first record an origin. If the second creation reused that record, the origin
    // would still be there at the end.
    set_center(5, 0.5, 0.5, 0.5);
    create_sub_level(5, {9, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(thrown(), "");

    EXPECT_EQ(body_count(), 2u);  // ground and the new body
    EXPECT_EQ(collider_count(), 2u);  // the chart's and the new level's
    const auto side = scene->world->side_state->read();
    // The old handle has to be dead as well as different: a body left behind would still be
    // simulated, with no id leading to it.
    EXPECT_NE(side->body_ids.at(5), first);
    EXPECT_EQ(scene->world->simulation->read()->bodies.get(first), nullptr);
    // The new record starts afresh.
    EXPECT_FALSE(side->level_records.at(5).origin.has_value());
    EXPECT_EQ(side->sub_levels.at(0).size(), 1u);
}

TEST_F(SubLevelExports, ASubLevelTakenOverByAnotherChartLeavesTheFirstChartsSet) {
    // Both charts share one world and one table of ids, so creating id 6 through the second chart
    // replaces the first chart's sub-level.
    const jlong other = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, 0.0);
    create_sub_level(6);
    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, other, 6,
                                                   jni.double_array({0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(thrown(), "");
    {
        const auto side = scene->world->side_state->read();
        EXPECT_FALSE(side->sub_levels.at(0).contains(6));
        EXPECT_TRUE(side->sub_levels.at(1).contains(6));
    }
    // The call comes through the first chart's handle although the sub-level now belongs to chart
    // 1. The id must leave the set of the chart that owns it, not the set of the caller's chart.
    remove_sub_level(6);
    EXPECT_FALSE(scene->world->side_state->read()->sub_levels.at(1).contains(6));
    Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, other);
}

TEST_F(SubLevelExports, BadInputFailsBeforeAnythingChanges) {
    const std::size_t bodies = body_count();
    const std::size_t colliders = collider_count();
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // Each case gives a call and its message without the common prefix. 1e39 is finite as a double
    // but lies beyond the largest float, about 3.4e38, so it becomes infinite when narrowed. 1e30
    // fits in a float, but its square does not, so the quaternion's length cannot be worked out.
    const std::vector<Case> cases = {
        // The pose is read before the handle is looked at.
        {"null pose, null handle",
         [&] { Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, 0, 1, nullptr); },
         "pose array is null"},
        {"short pose",
         [&] {
             Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 1,
                                                            jni.double_array({0, 0, 0}));
         },
         "pose array too short: needs 7 values, has 3"},
        {"null handle",
         [&] {
             Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, 0, 1,
                                                            jni.double_array({0, 0, 0, 0, 0, 0, 1}));
         },
         "null scene handle"},
        {"unknown handle",
         [&] {
             Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, 12345, 1,
                                                            jni.double_array({0, 0, 0, 0, 0, 0, 1}));
         },
         "invalid scene handle"},
        {"NaN position", [&] { create_sub_level(1, {NAN, 0, 0, 0, 0, 0, 1}); }, "pose must be finite"},
        {"infinite rotation", [&] { create_sub_level(1, {0, 0, 0, INFINITY, 0, 0, 1}); }, "pose must be finite"},
        {"position beyond f32", [&] { create_sub_level(1, {1e39, 0, 0, 0, 0, 0, 1}); }, "pose must be finite"},
        {"zero rotation", [&] { create_sub_level(1, {0, 0, 0, 0, 0, 0, 0}); },
         "rotation quaternion must not have zero length"},
        {"rotation too long", [&] { create_sub_level(1, {0, 0, 0, 1e30, 0, 0, 1}); },
         "rotation quaternion is too long"},
        {"remove, null handle", [&] { Java_velatrix_brandor_Brandor3D_removeSubLevel(jni.env(), HOST_CLASS, 0, 1); },
         "null scene handle"},
        {"bounds, null handle",
         [&] { Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, 0, 1, 0, 0, 0, 1, 1, 1); },
         "null scene handle"},
        {"bounds, unknown id", [&] { set_bounds(1, {0, 0, 0}, {1, 1, 1}); }, "No level record for id"},
        {"centre, unknown id", [&] { set_center(1, 0, 0, 0); }, "No level record for id"},
    };
    for (const Case& c : cases) {
        c.call();
        // Taking the message also resets the environment for the next case, and the label tells
        // which case failed.
        EXPECT_EQ(thrown(), "Brandor native panic: " + c.message) << c.what;
    }
    // Counts and maps are compared after the whole run, so a body, collider or record left over
    // from a refused call shows up here.
    EXPECT_EQ(body_count(), bodies);
    EXPECT_EQ(collider_count(), colliders);
    const auto side = scene->world->side_state->read();
    EXPECT_TRUE(side->level_records.empty());
    EXPECT_TRUE(side->body_ids.empty());
}

// ---- removeSubLevel ----

TEST_F(SubLevelExports, RemovingASubLevelTakesItsRecordBodyAndCollider) {
    create_sub_level(2);
    create_sub_level(3);
    remove_sub_level(2);
    ASSERT_EQ(thrown(), "");
    // What remains is the ground and sub-level 3, and for colliders the chart's and that of
    // sub-level 3.
    EXPECT_EQ(body_count(), 2u);
    EXPECT_EQ(collider_count(), 2u);
    const auto side = scene->world->side_state->read();
    EXPECT_FALSE(side->level_records.contains(2));
    EXPECT_FALSE(side->body_ids.contains(2));
    EXPECT_EQ(side->sub_levels.at(0), (std::unordered_set<std::int64_t>{3}));
}

TEST_F(SubLevelExports, RemovingAnUnknownIdDoesNothing) {
    create_sub_level(2);
    remove_sub_level(99);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), 2u);
    EXPECT_TRUE(scene->world->side_state->read()->level_records.contains(2));
}

TEST_F(SubLevelExports, RemovingAnIdWithABodyButNoRecordStillRemovesTheBody) {
    // A box shares the id table with sub-levels but has no level record, so removal has to find
    // the body by id alone.
    create_box(4, {0, 0, 0, 0, 0, 0, 1});
    remove_sub_level(4);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(body_count(), 1u);
    EXPECT_EQ(collider_count(), 1u);
    EXPECT_FALSE(scene->world->side_state->read()->body_ids.contains(4));
}

TEST_F(SubLevelExports, RemovingARecordWhoseBodyIsGoneDropsTheRecord) {
    create_sub_level(4);
    // Removing the id as a box takes its body and collider but leaves the level record, which sets
    // up the opposite half-present state.
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 4);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(record(4).has_value());
    remove_sub_level(4);
    ASSERT_EQ(thrown(), "");
    EXPECT_FALSE(record(4).has_value());
    EXPECT_TRUE(scene->world->side_state->read()->sub_levels.at(0).empty());
}

// The sections belong to the chart and the sub-level builds its octree from them, so removing it
// must not unload them.
TEST_F(SubLevelExports, RemovingASubLevelLeavesTheChartsSections) {
    put_section(0, 0, 0, section_with({{{1, 1, 1}, entry(solid, 3)}}));
    create_sub_level(2);
    set_bounds(2, {0, 0, 0}, {3, 3, 3});
    remove_sub_level(2);
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(scene->world->side_state->read()->chart_data.at(0).chunks.contains(dovrak::section_key(0, 0, 0)));
}

// ---- setLocalBounds and the octree ----

TEST(OctreeDepth, FollowsTheLargestExtent) {
    // The depth is the number of bits that the largest max - min needs, since cells are numbered
    // from 0 up to that extent: 15 fits in 4 bits and 16 needs 5. An extent of 2 covers three
    // blocks and so already needs depth 2.
    const std::vector<std::tuple<BlockPos, BlockPos, std::int32_t>> cases = {
        {{0, 0, 0}, {0, 0, 0}, 0},
        {{5, -7, 9}, {5, -7, 9}, 0},
        {{0, 0, 0}, {1, 0, 0}, 1},
        {{0, 0, 0}, {2, 0, 0}, 2},
        {{0, 0, 0}, {15, 3, 7}, 4},
        {{0, 0, 0}, {16, 0, 0}, 5},
        {{-8, 0, 0}, {7, 0, 0}, 4},
        {{0, 0, 0}, {0, 255, 0}, 8},
        {{0, 0, 0}, {0, 0, 256}, 9},
        // Inverted on every axis: −1 gives 0, anything below gives 32.
        {{1, 1, 1}, {0, 0, 0}, 0},
        {{5, 5, 5}, {0, 0, 0}, 32},
        // Inverted on one axis only: the others decide.
        {{0, 9, 0}, {3, 0, 0}, 2},
        // The extent is taken in 32 bits: the full range wraps to −1.
        {{INT32_MIN, 0, 0}, {INT32_MAX, 0, 0}, 0},
        {{-(1 << 29), 0, 0}, {1 << 29, 0, 0}, 31},
    };
    for (const auto& [min, max, depth] : cases) {
        EXPECT_EQ(octree_depth(min, max), depth) << min.x << "," << min.y << "," << min.z << " .. " << max.x << ","
                                                 << max.y << "," << max.z;
    }
}

TEST_F(SubLevelExports, TheBoundsBuildAnOctreeOfTheCollidableBlocks) {
    put_section(0, 0, 0,
                section_with({
                    {{0, 0, 0}, entry(solid, 1)},
                    {{1, 0, 0}, entry(solid, 2)},
                    {{2, 0, 0}, entry(solid, 3)},
                    {{3, 0, 0}, entry(solid, 0)},     // state 0 never enters
                    {{4, 0, 0}, entry(solid, 4)},     // nor does state 4
                    {{5, 0, 0}, entry(boxless, 3)},   // a collider without boxes cannot collide
                    {{6, 0, 0}, entry(0, 3)},         // no collider
                    {{0, 3, 7}, entry(solid, 2)},
                }));
    create_sub_level(1);
    // The largest extent is 15, on x, which gives depth 4. The cube is then 16 cells wide on each
    // axis, although y and z need less.
    set_bounds(1, {0, 0, 0}, {15, 3, 7});
    ASSERT_EQ(thrown(), "");
    const std::optional<ActiveLevelColliderInfo> info = record(1);
    ASSERT_TRUE(info->octree.has_value());
    EXPECT_EQ(info->octree->depth, 4);
    EXPECT_EQ(info->min, (BlockPos{0, 0, 0}));
    EXPECT_EQ(info->max, (BlockPos{15, 3, 7}));
    // States 1, 2 and 3 enter the octree. The lower bound is the origin here, so cell and block
    // coordinates agree.
    const std::map<std::tuple<int, int, int>, int> expected = {
        {{0, 0, 0}, static_cast<int>(solid)},
        {{1, 0, 0}, static_cast<int>(solid)},
        {{2, 0, 0}, static_cast<int>(solid)},
        {{0, 3, 7}, static_cast<int>(solid)},
    };
    EXPECT_EQ(cells(*info->octree), expected);
}

TEST_F(SubLevelExports, ASingleBlockGivesADepthZeroOctreeWhoseRootIsTheBlock) {
    put_section(0, 0, 0, section_with({{{2, 3, 4}, entry(solid, 3)}}));
    create_sub_level(1);
    // Extent 0 gives depth 0, a cube of one cell at the lower bound, and the root holds the
    // complement of the block id directly.
    set_bounds(1, {2, 3, 4}, {2, 3, 4});
    ASSERT_EQ(thrown(), "");
    const SubLevelOctree tree = *record(1)->octree;
    EXPECT_EQ(tree.depth, 0);
    EXPECT_EQ(tree.nodes[0], ~static_cast<std::int32_t>(solid));
}

TEST_F(SubLevelExports, CellsAreRelativeToTheLowerBoundAcrossSections) {
    // Blocks (−1, 16, 3) and (17, 20, −5) in sections (−1, 1, 0) and (1, 1, −1).
    put_section(-1, 1, 0, section_with({{{15, 0, 3}, entry(solid, 3)}}));
    // Section (1, 1, -1) starts at block (16, 16, -16), so local (1, 4, 11) is block (17, 20, -5).
    put_section(1, 1, -1, section_with({{{1, 4, 11}, entry(solid, 3)}}));
    create_sub_level(1);
    set_bounds(1, {-2, 16, -8}, {20, 24, 8});
    ASSERT_EQ(thrown(), "");
    const SubLevelOctree tree = *record(1)->octree;
    EXPECT_EQ(tree.depth, 5);  // extent 22
    // Cells are block minus lower bound: (-1, 16, 3) - (-2, 16, -8) = (1, 0, 11), and (17, 20, -5)
    // gives (19, 4, 3) in the same way.
    EXPECT_EQ(cell(tree, 1, 0, 11), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cell(tree, 19, 4, 3), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cells(tree).size(), 2u);
}

TEST_F(SubLevelExports, ABlockOutsideTheBoundsLandsOnItsCellModuloTheCube) {
    // Bounds 0..3 on each axis (depth 2) overlap section 0, whose block (9, 1, 6) lies outside.
    put_section(0, 0, 0, section_with({{{9, 1, 6}, entry(solid, 3)}, {{1, 1, 1}, entry(solid, 3)}}));
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {3, 3, 3});
    ASSERT_EQ(thrown(), "");
    // Sections are taken whole, and just the lowest depth bits of a position pick the cell. With
    // depth 2 that is modulo 4, so (9, 1, 6) lands on (1, 1, 2).
    const std::map<std::tuple<int, int, int>, int> expected = {{{1, 1, 1}, static_cast<int>(solid)},
                                                                {{1, 1, 2}, static_cast<int>(solid)}};
    EXPECT_EQ(cells(*record(1)->octree), expected);
}

TEST_F(SubLevelExports, TheSameBoundsKeepTheOctreeAndNewBoundsRebuildIt) {
    put_section(0, 0, 0, section_with({{{1, 1, 1}, entry(solid, 3)}}));
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {7, 7, 7});
    // A block added straight into the octree, as the chunk methods do.
    {
        // The physics state is locked before the world's side state, because the section is added
        // with the collider table at hand.
        const auto state = physics_state().read();
        const auto side = scene->world->side_state->write();
        const ChunkSection extra = section_with({{{5, 5, 5}, entry(solid, 3)}});
        side->level_records.at(1).insert_chunk(extra, 0, 0, 0, state->voxel_colliders);
    }
    // The block at (5, 5, 5) is in the octree but not in the chart's sections. A rebuild would
    // lose it, so two cells prove that equal bounds leave the octree alone.
    set_bounds(1, {0, 0, 0}, {7, 7, 7});
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(cells(*record(1)->octree).size(), 2u);

    // One changed coordinate is enough for a rebuild from the stored sections, which drops the
    // block that existed in the octree alone.
    set_bounds(1, {0, 0, 0}, {7, 7, 8});
    ASSERT_EQ(thrown(), "");
    const std::map<std::tuple<int, int, int>, int> rebuilt = {{{1, 1, 1}, static_cast<int>(solid)}};
    EXPECT_EQ(cells(*record(1)->octree), rebuilt);
}

TEST_F(SubLevelExports, AContraptionsBoundsReadItsOwnSectionsNotTheCharts) {
    put_section(0, 0, 0, section_with({{{1, 1, 1}, entry(solid, 3)}}));
    create_sub_level(1);
    {
        auto side = scene->world->side_state->write();
        ActiveLevelColliderInfo& info = side->level_records.at(1);
        // Once this map exists the record reads its own sections, even where the chart has one at
        // the same position. The two blocks differ in place, so the result shows which source was
        // used.
        info.own_chunks.emplace();
        info.own_chunks->emplace(dovrak::section_key(0, 0, 0), section_with({{{2, 2, 2}, entry(solid, 3)}}));
    }
    set_bounds(1, {0, 0, 0}, {3, 3, 3});
    ASSERT_EQ(thrown(), "");
    const std::map<std::tuple<int, int, int>, int> expected = {{{2, 2, 2}, static_cast<int>(solid)}};
    EXPECT_EQ(cells(*record(1)->octree), expected);
}

TEST_F(SubLevelExports, AMissingVoxelColliderFailsAndLeavesTheRecordAsItWas) {
    put_section(0, 0, 0, section_with({{{1, 1, 1}, entry(solid, 3)}}));
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {3, 3, 3});
    const std::optional<ActiveLevelColliderInfo> first = record(1);

    // An id past the table, in any state but 0.
    const std::size_t length = physics_state().read()->voxel_colliders.colliders.size();
    // An id is its table index plus 1, so length + 1 asks for the index length, the first one past
    // the end. With 2 colliders that is id 3 and index 2.
    const auto past = static_cast<std::uint32_t>(length) + 1;
    const std::string past_message = "Brandor native panic: index out of bounds: the len is " +
                                     std::to_string(length) + " but the index is " + std::to_string(length);
    // State 4 does not enter the octree, yet its collider is still looked up, so an id past the
    // table fails in that state too.
    for (const std::uint32_t state : {1u, 4u}) {
        put_section(0, 0, 0, section_with({{{2, 2, 2}, entry(past, state)}}));
        // The upper bound has to differ from the recorded one. Equal bounds would return without
        // reading the section, and no failure could appear.
        set_bounds(1, {0, 0, 0}, {3, 3, 4});
        EXPECT_EQ(thrown(), past_message) << "state " << state;
        // Both the bounds and the nodes are compared: had the new bounds been recorded before the
        // failure, the next identical call would be taken as already done.
        EXPECT_EQ(record(1)->max, first->max);
        EXPECT_EQ(record(1)->octree->nodes, first->octree->nodes);
    }
    // In state 0 the block is not looked at.
    put_section(0, 0, 0, section_with({{{2, 2, 2}, entry(past, 0)}}));
    set_bounds(1, {0, 0, 0}, {3, 3, 4});
    EXPECT_EQ(thrown(), "");
    // The call above succeeded and recorded 4 as the upper z bound. Going back to 3 makes the next
    // attempt with 4 a real change again.
    set_bounds(1, {0, 0, 0}, {3, 3, 3});
    ASSERT_EQ(thrown(), "");

    // An unset entry fails in states 1 to 3 only.
    const std::optional<ActiveLevelColliderInfo> before = record(1);
    std::uint32_t unset = 0;
    {
        // Adds an entry without a collider, which is a different case from an id past the table.
        // The change is made inside a short write hold, released before the next native call has
        // to read the state.
        auto state = physics_state().write();
        state.change().voxel_colliders.colliders.emplace_back();
        // The size after the insertion is the new entry's index plus 1, which is its block id.
        unset = static_cast<std::uint32_t>(state.view().voxel_colliders.colliders.size());
    }
    put_section(0, 0, 0, section_with({{{2, 2, 2}, entry(unset, 2)}}));
    set_bounds(1, {0, 0, 0}, {3, 3, 4});
    EXPECT_EQ(thrown(), "Brandor native panic: No voxel collider for block id");

    const std::optional<ActiveLevelColliderInfo> after = record(1);
    EXPECT_EQ(after->min, before->min);
    EXPECT_EQ(after->max, before->max);
    EXPECT_EQ(after->octree->nodes, before->octree->nodes);

    // The entry exists, so state 4 passes the look-up and, as it does not enter the octree, needs
    // no collider there.
    put_section(0, 0, 0, section_with({{{2, 2, 2}, entry(unset, 4)}}));
    set_bounds(1, {0, 0, 0}, {3, 3, 4});
    EXPECT_EQ(thrown(), "");
}

TEST_F(SubLevelExports, BoundsFarApartAreDoneWithInAMoment) {
    // Bounds spanning 2^23 blocks per axis hold about 2^57 section positions; only the loaded
    // sections are visited.
    put_section(0, 0, 0, section_with({{{1, 2, 3}, entry(solid, 3)}}));
    // Section (-5, 7, 2) starts at block (-80, 112, 32), so this is block (-65, 112, 36).
    put_section(-5, 7, 2, section_with({{{15, 0, 4}, entry(solid, 3)}}));
    create_sub_level(1);
    // Five seconds is a wide ceiling for slow machines; a walk over the section positions in range
    // would miss it by far.
    const auto start = std::chrono::steady_clock::now();
    set_bounds(1, {-(1 << 22), -(1 << 22), -(1 << 22)}, {1 << 22, 1 << 22, 1 << 22});
    ASSERT_EQ(thrown(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const SubLevelOctree tree = *record(1)->octree;
    // The extent is 2^23, which needs 24 bits.
    EXPECT_EQ(tree.depth, 24);
    // The lower bound is -(2^22) on each axis, so adding this offset turns a block position into
    // its cell.
    const std::int32_t offset = 1 << 22;
    EXPECT_EQ(cell(tree, 1 + offset, 2 + offset, 3 + offset), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cell(tree, -65 + offset, 112 + offset, 36 + offset), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cells(tree).size(), 2u);
}

TEST_F(SubLevelExports, WalkingTheLoadedSectionsKeepsTheOrderOfTheRange) {
    // Bounds x 12..19, y and z 14..17: eight sections in range, depth 3 (a cube of 8 cells).
    const BlockPos min{12, 14, 14};
    const BlockPos max{19, 17, 17};
    // A second collider with a different id shows which of two blocks landing on one cell was
    // written last.
    const std::uint32_t other = new_voxel_collider(true);
    // Blocks (4, 0, 0) and (20, 0, 0) of sections (0, 0, 0) and (1, 0, 0) both land on cell
    // (0, 2, 2): the later section in x, y, z order wins.
    put_section(0, 0, 0, section_with({{{4, 0, 0}, entry(solid, 3)}, {{13, 15, 15}, entry(solid, 3)}}));
    put_section(1, 0, 0, section_with({{{4, 0, 0}, entry(other, 3)}}));

    // Two loaded sections against eight in range: the loaded ones are walked.
    create_sub_level(1);
    set_bounds(1, min, max);
    ASSERT_EQ(thrown(), "");
    const SubLevelOctree walked = *record(1)->octree;
    EXPECT_EQ(walked.depth, 3);
    // Relative to (12, 14, 14) the blocks are (-8, -14, -14) and (8, -14, -14), and both are (0,
    // 2, 2) modulo 8. Section (1, 0, 0) follows (0, 0, 0), so its block replaces the first.
    EXPECT_EQ(cell(walked, 0, 2, 2), static_cast<std::int32_t>(other));
    EXPECT_EQ(cell(walked, 1, 1, 1), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cells(walked).size(), 2u);

    // With more sections loaded elsewhere the range is walked cell by cell, to the same octree.
    for (int i = 0; i < 8; ++i) put_section(100 + i, 0, 0, section_with({}));
    // Ten sections are now loaded against eight in range, which selects the other walk. A new
    // sub-level is needed because the first would keep its octree under equal bounds.
    create_sub_level(2);
    set_bounds(2, min, max);
    ASSERT_EQ(thrown(), "");
    // Nodes are handed out as blocks are inserted, so equal node arrays and an equal next free
    // index show the same insertion order as well as the same cells.
    EXPECT_EQ(record(2)->octree->nodes, walked.nodes);
    EXPECT_EQ(record(2)->octree->next_free, walked.next_free);
}

TEST_F(SubLevelExports, AStoredSectionCountsOnceAtItsPlaceWithinTheKeysReach) {
    // Section keys keep 22 bits of x: sections 0 and 2^22 share a key. The stored section stands at
    // 0, within the keys' reach, and bounds reaching past 2^22 do not find it there a second time.
    put_section(0, 0, 0, section_with({{{0, 0, 0}, entry(solid, 3)}}));
    create_sub_level(1);
    // The first block of section 2^22, which is 2^26. The bounds reach the end of that section, so
    // a second find under the shared key would put another block on cell (2^26, 0, 0).
    const std::int32_t far = (1 << 22) * 16;
    set_bounds(1, {0, 0, 0}, {far + 15, 0, 0});
    ASSERT_EQ(thrown(), "");
    const SubLevelOctree tree = *record(1)->octree;
    EXPECT_EQ(cell(tree, 0, 0, 0), static_cast<std::int32_t>(solid));
    EXPECT_EQ(cells(tree).size(), 1u);
}

TEST_F(SubLevelExports, BoundsSpanningEveryCoordinateTakeEachStoredBlockOnce) {
    // Bounds of 2^31 blocks per axis alias every stored section about 130,000 times; each stored
    // block is still taken once, so the work grows with what is stored, not with the bounds.
    put_section(0, 0, 0, section_with({{{1, 2, 3}, entry(solid, 3)}}));
    put_section(-3, 2, -1, section_with({{{15, 0, 4}, entry(solid, 3)}, {{0, 0, 0}, entry(solid, 3)}}));
    create_sub_level(1);
    const std::int32_t half = 1 << 30;
    // The extent is 2^31 - 1, the largest that 32 bits hold without wrapping, and it gives depth
    // 31.
    set_bounds(1, {-half, -half, -half}, {half - 1, half - 1, half - 1});
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(record(1)->octree->depth, 31);
    // One block in the first section and two in the second make three cells, with none repeated
    // for the aliased positions.
    EXPECT_EQ(cells(*record(1)->octree).size(), 3u);
}

// ---- The collider box ----

TEST_F(SubLevelExports, TheColliderBoxIsTheBoundsSeenFromTheOrigin) {
    struct Case {
        BlockPos min, max;
        std::array<double, 3> origin;
        Aabb box;
    };
    // The box runs from min - origin to max + 1 - origin, because the upper block is included. In
    // the third case x runs from -10 + 7.25 = -2.75 to -5 + 7.25 = 2.25.
    const std::vector<Case> cases = {
        {{0, 0, 0}, {0, 0, 0}, {0.5, 0.5, 0.5}, Aabb(Vec3::repeat(-0.5f), Vec3::repeat(0.5f))},
        {{0, 0, 0}, {3, 1, 0}, {2.0, 1.0, 0.5}, Aabb(Vec3{-2.0f, -1.0f, -0.5f}, Vec3{2.0f, 1.0f, 0.5f})},
        {{-10, 64, 5}, {-6, 70, 5}, {-7.25, 67.5, 5.5},
         Aabb(Vec3{-2.75f, -3.5f, -0.5f}, Vec3{2.25f, 3.5f, 0.5f})},
        // The host's origin is kept in double precision: a far origin loses nothing before the
        // difference is narrowed.
        {{1000000, 0, 0}, {1000001, 0, 0}, {1000000.75, 0.0, 0.0},
         Aabb(Vec3{-0.75f, 0.0f, 0.0f}, Vec3{1.25f, 1.0f, 1.0f})},
    };
    // The id goes up with each case, so its parity alternates the order of the two calls, and a
    // fresh sub-level takes each case.
    jint id = 10;
    for (const Case& c : cases) {
        create_sub_level(id);
        // Either order of the two calls gives the box.
        if (id % 2 == 0) {
            set_bounds(id, c.min, c.max);
            set_center(id, c.origin[0], c.origin[1], c.origin[2]);
        } else {
            set_center(id, c.origin[0], c.origin[1], c.origin[2]);
            set_bounds(id, c.min, c.max);
        }
        ASSERT_EQ(thrown(), "");
        const std::optional<ActiveLevelColliderInfo> info = record(id);
        EXPECT_EQ(info->origin, c.origin);
        EXPECT_EQ(info->collider_box(), c.box);
        const std::optional<LevelCollider> shape = level_shape(info->collider);
        ASSERT_TRUE(shape.has_value());
        // The stored shape is checked as well as the value the record works out, because collision
        // uses the shape.
        EXPECT_EQ(shape->local_bounds, c.box) << "sub-level " << id;
        EXPECT_EQ(shape->sub_level_id, static_cast<std::uint64_t>(id));
        EXPECT_FALSE(shape->is_world);
        ++id;
    }
}

TEST_F(SubLevelExports, BoundsBeforeTheCentreOfMassLeaveTheColliderWithoutABox) {
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {1, 1, 1});
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(record(1)->octree.has_value());
    // The box needs the origin as well, so bounds alone build the octree and leave the shape's box
    // empty.
    EXPECT_FALSE(level_shape(record(1)->collider)->local_bounds.has_value());

    set_center(1, 1.0, 1.0, 1.0);
    ASSERT_EQ(thrown(), "");
    EXPECT_EQ(level_shape(record(1)->collider)->local_bounds, Aabb(Vec3::repeat(-1.0f), Vec3::repeat(1.0f)));

    // A new centre moves the box; the body stays where it is and keeps its mass.
    const fendry3d::Pose pose = [&] {
        // The hold ends when the lambda returns. Kept any longer, it would block the native call
        // that follows.
        const WorldRead hold(*scene);
        return hold.simulation().bodies.index(hold.side().body_ids.at(1)).position;
    }();
    set_center(1, 0.0, 0.0, 0.0);
    ASSERT_EQ(thrown(), "");
    // The blocks cover 0 to 2 on each axis, and with the origin at zero the box is that range
    // itself.
    EXPECT_EQ(level_shape(record(1)->collider)->local_bounds, Aabb(Vec3::zeros(), Vec3::repeat(2.0f)));
    const WorldRead hold(*scene);
    const brandor::RigidBody& body = hold.simulation().bodies.index(hold.side().body_ids.at(1));
    EXPECT_EQ(body.position, pose);
    EXPECT_EQ(body.mass(), 0.0f);
}

TEST_F(SubLevelExports, ImageCollidersTakeTheSameBoxAndKeepTheirOwnIds) {
    create_sub_level(1);
    brandor::ColliderHandle image;
    brandor::ColliderHandle gone;
    {
        auto side = scene->world->side_state->write();
        auto simulation = scene->world->simulation->write();
        // Image colliders stand for the same sub-level, id 1, under another chart, here 7. The box
        // is passed on to them, but the ids must not be overwritten by the record's own.
        image = simulation->colliders.insert(
            brandor::ColliderBuilder(fendry3d::SharedShape::make(LevelCollider::level(1, 7))).build());
        gone = simulation->colliders.insert(
            brandor::ColliderBuilder(fendry3d::SharedShape::make(LevelCollider::level(1, 7))).build());
        // Leaves a stale handle in the list below. An image that is gone is passed over, unlike a
        // record's own collider, whose absence makes the call fail.
        simulation->remove_collider(gone, false);
        side->level_records.at(1).image_colliders = {gone, image};
    }
    set_bounds(1, {0, 0, 0}, {1, 0, 0});
    set_center(1, 1.0, 0.5, 0.5);
    ASSERT_EQ(thrown(), "");
    // The bounds cover 2 by 1 by 1 blocks, and the centre (1, 0.5, 0.5) lies in their middle, so
    // the box is symmetric.
    const Aabb box(Vec3{-1.0f, -0.5f, -0.5f}, Vec3{1.0f, 0.5f, 0.5f});
    EXPECT_EQ(level_shape(record(1)->collider)->local_bounds, box);
    EXPECT_EQ(level_shape(image), LevelCollider(1, box, 7, false));
}

TEST_F(SubLevelExports, ARecordWithoutItsColliderFailsAndKeepsItsOriginAndBounds) {
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {1, 1, 1});
    set_center(1, 1.0, 1.0, 1.0);
    ASSERT_EQ(thrown(), "");
    // The body goes with its collider; the record stays.
    Java_velatrix_brandor_Brandor3D_removeBox(jni.env(), HOST_CLASS, handle, 1);
    ASSERT_EQ(thrown(), "");

    set_center(1, 0.0, 0.0, 0.0);
    EXPECT_EQ(thrown(), "Brandor native panic: No collider for level record");
    // The collider is looked for before the new origin is kept, so the failed call leaves the old
    // centre.
    EXPECT_EQ(record(1)->origin, (std::array<double, 3>{1.0, 1.0, 1.0}));

    set_bounds(1, {0, 0, 0}, {2, 2, 2});
    EXPECT_EQ(thrown(), "Brandor native panic: No collider for level record");
    // The same holds for bounds: the octree work for the larger box must not be recorded once the
    // collider turns out to be missing.
    EXPECT_EQ(record(1)->max, (BlockPos{1, 1, 1}));
}

TEST_F(SubLevelExports, AnImageColliderThatIsNoLevelFailsBeforeAnyShapeChanges) {
    create_sub_level(1);
    set_bounds(1, {0, 0, 0}, {1, 1, 1});
    set_center(1, 1.0, 1.0, 1.0);
    {
        auto side = scene->world->side_state->write();
        auto simulation = scene->world->simulation->write();
        // Puts a plain cuboid in the image list. The handle is live, so the failure comes from the
        // shape's type and not from a missing collider.
        side->level_records.at(1).image_colliders = {
            simulation->colliders.insert(brandor::ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f).build())};
    }
    set_center(1, 0.0, 0.0, 0.0);
    EXPECT_EQ(thrown(), "Brandor native panic: Collider of a level record is not a level collider");
    EXPECT_EQ(record(1)->origin, (std::array<double, 3>{1.0, 1.0, 1.0}));
    // The record's own collider is a proper level collider and could have been updated. Its old
    // box shows that the images are checked before the first shape is written.
    EXPECT_EQ(level_shape(record(1)->collider)->local_bounds, Aabb(Vec3::repeat(-1.0f), Vec3::repeat(1.0f)));
}

TEST_F(SubLevelExports, ABoxHasNoLevelRecordForItsCentreOfMass) {
    // The id has a body but no level record. Both setters look for the record, so having a body is
    // not enough.
    create_box(3, {0, 0, 0, 0, 0, 0, 1});
    set_center(3, 0.0, 0.0, 0.0);
    EXPECT_EQ(thrown(), "Brandor native panic: No level record for id");
    set_bounds(3, {0, 0, 0}, {1, 1, 1});
    EXPECT_EQ(thrown(), "Brandor native panic: No level record for id");
}

// ---- Stepping ----

// A level collider without its box used to fail every step of the world until it had one.
TEST_F(SubLevelExports, ALevelWithoutItsBoxTakesNoPartUntilItHasOne) {
    create_sub_level(1, {0, 10, 0, 0, 0, 0, 1});
    create_box(2, {20, 0, 0, 0, 0, 0, 1});
    // The two boxes overlap by 0.1 and stand 20 blocks away from the level, so their contact shows
    // that the rest of the world still steps.
    create_box(3, {20, 0.9, 0, 0, 0, 0, 1});
    const auto collider_of_level = [&] {
        const auto side = scene->world->side_state->read();
        // Returns a copy of the collider, so both locks are released before the next step.
        return *scene->world->simulation->read()->colliders.get(side->level_records.at(1).collider);
    };
    step();
    ASSERT_EQ(thrown(), "");
    // The step itself switches the collider off, since its box is still missing.
    EXPECT_FALSE(collider_of_level().is_enabled());
    set_bounds(1, {0, 0, 0}, {0, 0, 0});
    step();
    ASSERT_EQ(thrown(), "");
    EXPECT_FALSE(collider_of_level().is_enabled());

    // The centre completes the box, and the following step must enable the collider again without
    // any other call.
    set_center(1, 0.5, 0.5, 0.5);
    step();
    ASSERT_EQ(thrown(), "");
    EXPECT_TRUE(collider_of_level().is_enabled());
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    const brandor::RigidBody& box2 = simulation->bodies.index(side->body_ids.at(2));
    const brandor::RigidBody& box3 = simulation->bodies.index(side->body_ids.at(3));
    const brandor::ContactPair* pair = simulation->narrow_phase.contact_pair(box2.colliders[0], box3.colliders[0]);
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(pair->has_any_active_contact());
    EXPECT_LT(box2.position.translation.y, 0.0f);
}

TEST_F(SubLevelExports, ASubLevelFallsWithTheHostsMassAndTheChartsDamping) {
    create_sub_level(1, {0, 100, 0, 0, 0, 0, 1});
    set_bounds(1, {0, 0, 0}, {1, 1, 1});
    set_center(1, 1.0, 1.0, 1.0);
    // The arguments are three zeros, a 3 by 3 identity matrix and the mass 8. The level collider
    // contributes no mass of its own, so this call supplies what the body is later checked for.
    Java_velatrix_brandor_Brandor3D_setMassProperties(jni.env(), HOST_CLASS, handle, 1, jni.double_array({0, 0, 0}),
                                                      jni.double_array({1, 0, 0, 0, 1, 0, 0, 0, 1}), 8.0);
    ASSERT_EQ(thrown(), "");

    // Four solver substeps of h per step, each v += g h, y += v h; the chart's damping then divides
    // the velocity by 1 + dt c once per step.
    const double dt = 0.05;
    // The step is narrowed to float before it is divided, so the reference uses a substep that the
    // float engine can hold, about 0.0125.
    const double h = static_cast<double>(static_cast<float>(dt) / 4.0f);
    const double g = -9.81;
    double v = 0.0;
    double y = 100.0;
    for (int s = 0; s < 20; ++s) {
        step();
        ASSERT_EQ(thrown(), "");
        // The velocity is updated first and then moves the position. In the first step v reaches
        // -0.4905 and y drops by 9.81 h² (1 + 2 + 3 + 4), about 0.0153.
        for (int k = 0; k < 4; ++k) {
            v += g * h;
            y += v * h;
        }
        // The divisor is 1 + 0.05 * 0.25 = 1.0125, so the first step ends with v near -0.4844.
        // Damping each substep instead would give another curve.
        v /= 1.0 + dt * DAMPING;
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        const brandor::RigidBody& body = simulation->bodies.index(side->body_ids.at(1));
        // The reference runs in double and the body in float, so a small tolerance takes up
        // rounding that builds up over the 20 steps.
        EXPECT_NEAR(body.position.translation.y, y, 2e-4) << "step " << s;
        EXPECT_NEAR(body.linear_velocity.y, v, 2e-4) << "step " << s;
        EXPECT_FLOAT_EQ(body.mass(), 8.0f);
    }
}

// ---- Record internals ----

TEST_F(SubLevelExports, AddingASectionNeedsBoundsAndAnOctree) {
    create_sub_level(1);
    const ChunkSection section = section_with({{{1, 1, 1}, entry(solid, 3)}});
    const auto state = physics_state().read();
    auto side = scene->world->side_state->write();
    // This reference points into the side state and is valid while the write lock above is held.
    ActiveLevelColliderInfo& info = side->level_records.at(1);
    EXPECT_EQ(panic_message([&] { info.insert_chunk(section, 0, 0, 0, state->voxel_colliders); }),
              "Level record has no block bounds");
    // The lower bound alone satisfies the first check, since cells are counted from it. The next
    // call then reaches the check for the octree.
    info.min = BlockPos{0, 0, 0};
    EXPECT_EQ(panic_message([&] { info.insert_chunk(section, 0, 0, 0, state->voxel_colliders); }), "No octree!");
}

TEST_F(SubLevelExports, AddingASectionChecksEveryBlockBeforeAddingAny) {
    put_section(0, 0, 0, section_with({}));
    create_sub_level(1);
    // The bounds are exactly section (1, 1, 1), so a block's local coordinates are its cell. The
    // range holds no stored section, so the octree starts empty.
    set_bounds(1, {16, 16, 16}, {31, 31, 31});
    const auto state = physics_state().read();
    auto side = scene->world->side_state->write();
    ActiveLevelColliderInfo& info = side->level_records.at(1);
    const auto past = static_cast<std::uint32_t>(state->voxel_colliders.colliders.size()) + 1;

    // The bad block comes last in the visiting order; the good one first.
    const ChunkSection bad = section_with({{{0, 0, 0}, entry(solid, 3)}, {{15, 15, 15}, entry(past, 0)}});
    // When a section is added this way, an id past the table fails even in state 0, which setting
    // the bounds passes over.
    EXPECT_NE(panic_message([&] { info.insert_chunk(bad, 1, 1, 1, state->voxel_colliders); }), "<no panic>");
    // The good block comes before the bad one, so an empty octree shows that checking is finished
    // before anything is inserted.
    EXPECT_TRUE(cells(*info.octree).empty());

    const ChunkSection good = section_with({{{0, 0, 0}, entry(solid, 3)}, {{3, 4, 5}, entry(solid, 0)},
                                            {{6, 7, 8}, entry(boxless, 2)}, {{9, 9, 9}, entry(solid, 1)}});
    info.insert_chunk(good, 1, 1, 1, state->voxel_colliders);
    // The state 0 block and the one without boxes pass the check but are left out.
    const std::map<std::tuple<int, int, int>, int> expected = {{{0, 0, 0}, static_cast<int>(solid)},
                                                                {{9, 9, 9}, static_cast<int>(solid)}};
    EXPECT_EQ(cells(*info.octree), expected);
}

TEST_F(SubLevelExports, OnlyRecordsWithTheirOwnSectionsAnswerSectionLookUps) {
    create_sub_level(1);
    auto side = scene->world->side_state->write();
    ActiveLevelColliderInfo& info = side->level_records.at(1);
    // A record without its own sections fails loudly here; returning null would look like a
    // section that is not loaded.
    EXPECT_EQ(panic_message([&] { (void)info.get_chunk(0, 0, 0); }), "Level record keeps no sections of its own");
    EXPECT_EQ(panic_message([&] { (void)info.get_chunk_mut(0, 0, 0); }), "Level record keeps no sections of its own");

    info.own_chunks.emplace();
    info.own_chunks->emplace(dovrak::section_key(-1, 2, -3), section_with({{{4, 5, 6}, entry(solid, 3)}}));
    // Looking up through the const base interface shows that callers who know just the section
    // access reach the same sections.
    const dovrak::ChunkAccess& access = info;
    ASSERT_NE(access.get_chunk(-1, 2, -3), nullptr);
    EXPECT_EQ(access.get_chunk(-1, 2, -3)->get(4, 5, 6), entry(solid, 3));
    // With its own sections in place, a position that has none gives null and does not fail.
    EXPECT_EQ(access.get_chunk(0, 0, 0), nullptr);
    // The mutable look-up gives the address of the stored section itself, so changes made through
    // it reach the record.
    EXPECT_EQ(info.get_chunk_mut(-1, 2, -3), &info.own_chunks->at(dovrak::section_key(-1, 2, -3)));
}

}  // namespace
}  // namespace vlx_brandor
