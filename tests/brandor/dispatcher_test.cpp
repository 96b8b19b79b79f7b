#include "brandor/src/dispatcher.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/chunks.hpp"
#include "brandor/src/collider.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/nuv_ext.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "brandor/src/with_handle.hpp"
#include "fendry3d/query/contact_manifold_cuboid_cuboid.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "tests/brandor/chart_fixture.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

// The level dispatcher: the routing of level pairs, the block manifolds against boxes and between
// levels, the interior-contact removal, and the faults it refuses before a step starts.

namespace vlx_brandor {
namespace {

using brandor::ContactManifold;
using dovrak::BlockPos;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Vec3;

constexpr float PREDICTION = 0.002f;

// One contact a level's manifolds keep: its block (blocks, for two levels), its two local points
// (each level point in its level's frame) and its distance.
struct KeptContact {
    std::array<std::int32_t, 6> blocks{};
    std::array<float, 7> values{};
    auto operator<=>(const KeptContact&) const = default;
};

// The kept contacts of `manifolds` as the records name their blocks.
std::vector<KeptContact> kept_contacts(const std::vector<ContactManifold>& manifolds,
                                       const CorvelManifoldInfoMap& records) {
    std::vector<KeptContact> kept;
    for (const ContactManifold& m : manifolds) {
        if (m.points.empty()) continue;
        const std::optional<CorvelManifoldInfo> info = records.find(m.data.user_data >> 1);
        EXPECT_TRUE(info.has_value());
        if (!info.has_value()) continue;
        for (const auto& c : m.points) {
            kept.push_back({{info->block_pos1.x, info->block_pos1.y, info->block_pos1.z, info->block_pos2.x,
                             info->block_pos2.y, info->block_pos2.z},
                            {c.point1.x, c.point1.y, c.point1.z, c.point2.x, c.point2.y, c.point2.z, c.dist}});
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

class LevelDispatch : public testing::ChartTest {
protected:
    LevelDispatch() : ChartTest(-9.81) {}

    void SetUp() override {
        ChartTest::SetUp();
        solid = voxel_collider(false, 1.0, 0.0, true);
    }

    // A new voxel collider with one full-block box (or none); its block id.
    std::uint32_t voxel_collider(bool fluid, double friction, double restitution, bool with_box) {
        const jint index = Java_velatrix_brandor_Brandor3D_newVoxelCollider(
            jni.env(), nullptr, fluid ? JNI_TRUE : JNI_FALSE, nullptr, JNI_FALSE, friction, 0.0, restitution);
        if (with_box) {
            Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(jni.env(), nullptr, index,
                                                                jni.double_array({0, 0, 0, 1, 1, 1}));
        }
        EXPECT_EQ(thrown(), "");
        return static_cast<std::uint32_t>(index) + 1;
    }

    // Loads the blocks `blocks` (block coordinates, all in one section) into the chart with id `id`
    // and physics-state code `state` (3 pairs with every code but 4); with `world` they belong to the chart's static level.
    void load(const std::vector<BlockPos>& blocks, std::uint32_t id, bool world, std::uint32_t state = 3) {
        ASSERT_FALSE(blocks.empty());
        const BlockPos s{blocks[0].x >> 4, blocks[0].y >> 4, blocks[0].z >> 4};
        std::vector<jint> entries(4096, 0);
        {
            const auto side = scene->world->side_state->read();
            const auto chart = side->chart_data.find(scene->chart_id);
            if (chart != side->chart_data.end()) {
                if (const ChunkSection* old = chart->second.get_chunk(s.x, s.y, s.z)) {
                    for (std::size_t i = 0; i < 4096; ++i) {
                        const BlockEntry& e = old->blocks()[i];
                        entries[i] = static_cast<jint>(e.block_id << 16 | dovrak::code(e.state));
                    }
                }
            }
        }
        for (const BlockPos& b : blocks) {
            entries[ChunkSection::index_of(b.x, b.y, b.z)] = static_cast<jint>(id << 16 | state);
        }
        Java_velatrix_brandor_Brandor3D_addChunk(jni.env(), nullptr, handle, s.x, s.y, s.z, jni.int_array(entries),
                                                 world ? JNI_TRUE : JNI_FALSE, -1);
        ASSERT_EQ(thrown(), "");
    }

    // A sub-level `id` whose blocks (already loaded) lie in min … max, with its origin at `origin`.
    void sub_level(jint id, const BlockPos& min, const BlockPos& max, const std::array<double, 3>& origin,
                   const Vec3& at = Vec3::zeros()) {
        Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), nullptr, handle, id,
                                                       jni.double_array({at.x, at.y, at.z, 0, 0, 0, 1}));
        Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), nullptr, handle, id, min.x, min.y, min.z, max.x,
                                                       max.y, max.z);
        Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), nullptr, handle, id, origin[0], origin[1],
                                                        origin[2]);
        ASSERT_EQ(thrown(), "");
    }

    // The level shape of sub-level `id` as its collider carries it.
    LevelCollider level_shape(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        return *as_level_collider(*simulation->colliders.index(side->level_records.at(id).collider).shape);
    }

    const CorvelDispatcher& dispatcher() {
        return *find_level_dispatcher(*scene->world->simulation->read()->narrow_phase.query_dispatcher);
    }

    // The manifolds of a pair as the narrow phase would ask for them; `manifolds` is updated in place.
    void dispatch(const Pose& pos12, const fendry3d::Shape& shape1, const fendry3d::Shape& shape2,
                  std::vector<ContactManifold>& manifolds) {
        std::unique_ptr<fendry3d::ContactManifoldsWorkspace> workspace;
        ASSERT_TRUE(dispatcher().contact_manifolds(pos12, shape1, shape2, PREDICTION, manifolds, workspace).is_ok());
    }

    std::optional<CorvelManifoldInfo> record_of(const ContactManifold& manifold) {
        return scene->world->manifold_records->find(manifold.data.user_data >> 1);
    }

    static std::size_t point_count(const std::vector<ContactManifold>& manifolds) {
        std::size_t n = 0;
        for (const ContactManifold& m : manifolds) n += m.points.size();
        return n;
    }

    LevelCollider world() const { return LevelCollider::world(scene->chart_id); }

    // A new solid voxel collider with the boxes `boxes`, in order; its block id.
    std::uint32_t voxel_collider_of(const std::vector<fendry3d::Aabb>& boxes) {
        const jint index = Java_velatrix_brandor_Brandor3D_newVoxelCollider(jni.env(), nullptr, JNI_FALSE, nullptr,
                                                                            JNI_FALSE, 1.0, 0.0, 0.0);
        for (const fendry3d::Aabb& b : boxes) {
            Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(
                jni.env(), nullptr, index,
                jni.double_array({b.mins.x, b.mins.y, b.mins.z, b.maxs.x, b.maxs.y, b.maxs.z}));
        }
        EXPECT_EQ(thrown(), "");
        return static_cast<std::uint32_t>(index) + 1;
    }

    // One box of a block: the block and the box in its unit cube.
    struct Block {
        BlockPos at;
        fendry3d::Aabb box;
    };
    static constexpr fendry3d::Aabb FULL_BLOCK{Vec3(0.0f, 0.0f, 0.0f), Vec3(1.0f, 1.0f, 1.0f)};
    static constexpr fendry3d::Aabb SLAB{Vec3(0.0f, 0.0f, 0.0f), Vec3(1.0f, 0.5f, 1.0f)};

    // Loads into the chart's own level a 3 × 3 floor with a wall of two blocks, a block on its far
    // corner, a slab beside that block (so that the block's face is covered only below the slab's
    // top), a block of two half boxes beside the wall and a post in the middle that covers only the
    // middle of the faces around it; the boxes of all of them, block by block.
    std::vector<Block> block_cluster() {
        std::vector<Block> blocks;
        std::vector<BlockPos> full;
        for (int x = 0; x < 3; ++x) {
            for (int z = 0; z < 3; ++z) full.push_back({x, 0, z});
        }
        for (const BlockPos& b : std::vector<BlockPos>{{0, 1, 0}, {1, 1, 0}, {2, 1, 2}}) full.push_back(b);
        for (const BlockPos& b : full) blocks.push_back({b, FULL_BLOCK});
        load(full, solid, true);
        blocks.push_back({{2, 1, 1}, SLAB});
        load({{2, 1, 1}}, voxel_collider_of({SLAB}), true);
        const fendry3d::Aabb left{Vec3(0.0f, 0.0f, 0.0f), Vec3(0.5f, 1.0f, 1.0f)};
        const fendry3d::Aabb right{Vec3(0.5f, 0.0f, 0.0f), Vec3(1.0f, 1.0f, 1.0f)};
        blocks.push_back({{0, 1, 1}, left});
        blocks.push_back({{0, 1, 1}, right});
        load({{0, 1, 1}}, voxel_collider_of({left, right}), true);
        const fendry3d::Aabb post{Vec3(0.15f, 0.0f, 0.15f), Vec3(0.85f, 1.0f, 0.85f)};
        blocks.push_back({{1, 1, 1}, post});
        load({{1, 1, 1}}, voxel_collider_of({post}), true);
        return blocks;
    }

    // The kept contacts of the world level's boxes `world_blocks` against the boxes `other_blocks`
    // of a sub-level with origin `origin` at pose `at`, from the definition: the cuboid manifold of
    // every pair of boxes, less the contacts whose probe lies in a solid neighbour of either level.
    // With `flipped` the sub-level is the pair's first collider. Counts the dropped contacts.
    std::vector<KeptContact> level_contacts_by_definition(const std::vector<Block>& world_blocks,
                                                          const std::vector<Block>& other_blocks,
                                                          const std::array<double, 3>& origin, const Pose& at,
                                                          bool flipped, std::size_t& dropped) {
        const auto probe = [](const Vec3& centre, const std::array<double, 3>& base, const Vec3& p, const Vec3& n,
                              double pull, double push) {
            std::array<double, 3> q{};
            for (int a = 0; a < 3; ++a) {
                const auto k = static_cast<std::size_t>(a);
                q[k] = base[k] + static_cast<double>(centre[a]) + pull * static_cast<double>(p[a]) +
                       push * static_cast<double>(n[a]);
            }
            return q;
        };
        std::vector<KeptContact> expected;
        const PhysicsStateLock::ReadGuard state = physics_state().read();
        const auto side = scene->world->side_state->read();
        const dovrak::ChartData& chart = side->chart_data.at(scene->chart_id);
        for (const auto& [w, w_box] : world_blocks) {
            const BlockCuboid w_cuboid = block_cuboid(w_box, w, {});
            const Vec3& cw = w_cuboid.centre;
            for (const auto& [o, o_box] : other_blocks) {
                const BlockCuboid o_cuboid = block_cuboid(o_box, o, origin);
                const Vec3& co = o_cuboid.centre;
                const Pose relative{at.rotation, at.transform_point(co) - cw};
                ContactManifold m;
                fendry3d::contact_manifold_cuboid_cuboid(relative, fendry3d::Cuboid(w_cuboid.half_extents),
                                                         fendry3d::Cuboid(o_cuboid.half_extents), PREDICTION, m);
                for (const auto& contact : m.points) {
                    const bool covered =
                        is_inside_voxel_collider(chart, state->voxel_colliders, w,
                                                 probe(cw, {}, contact.point1, m.local_normal1, 0.997, 0.01)) ||
                        is_inside_voxel_collider(chart, state->voxel_colliders, o,
                                                 probe(co, origin, contact.point2, m.local_normal2, 0.99, 0.015));
                    if (covered) {
                        ++dropped;
                        continue;
                    }
                    const Vec3 p1 = contact.point1 + cw;
                    const Vec3 p2 = contact.point2 + co;
                    if (flipped) {
                        expected.push_back(
                            {{o.x, o.y, o.z, w.x, w.y, w.z}, {p2.x, p2.y, p2.z, p1.x, p1.y, p1.z, contact.dist}});
                    } else {
                        expected.push_back(
                            {{w.x, w.y, w.z, o.x, o.y, o.z}, {p1.x, p1.y, p1.z, p2.x, p2.y, p2.z, contact.dist}});
                    }
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        return expected;
    }

    std::uint32_t solid = 0;
};

// ---- Against ordinary shapes ----

TEST_F(LevelDispatch, ABoxOnTheGroundGetsOneManifoldPerNearBlockInOrder) {
    load({{0, -1, 0}, {1, -1, 0}, {0, -1, 1}, {1, -1, 1}, {5, -1, 5}}, solid, true);
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    std::vector<ContactManifold> manifolds(7);  // slots left from an earlier step
    // The box rests on the corner where four blocks meet, 1 mm into them.
    dispatch(Pose::from_translation({1.0f, 0.499f, 1.0f}), world(), box, manifolds);
    ASSERT_EQ(manifolds.size(), 4u);
    const std::vector<BlockPos> order{{0, -1, 0}, {0, -1, 1}, {1, -1, 0}, {1, -1, 1}};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::optional<CorvelManifoldInfo> info = record_of(manifolds[k]);
        ASSERT_TRUE(info.has_value()) << k;
        EXPECT_EQ(info->block_pos1, order[k]);
        EXPECT_EQ(info->block_id1, solid);
        EXPECT_EQ(info->block_id2, 0u);
        EXPECT_EQ(manifolds[k].data.user_data & 1u, 0u);  // friction 1, restitution 0, no callback
        // Every point lies on the blocks' top face, in the level's frame, and on the box's bottom.
        for (const auto& contact : manifolds[k].points) {
            EXPECT_NEAR(contact.point1.y, 0.0f, 1e-5f);
            EXPECT_NEAR(contact.point2.y, -0.5f, 1e-5f);
            EXPECT_NEAR(contact.dist, -0.001f, 1e-5f);
        }
        EXPECT_EQ(manifolds[k].local_normal1, Vec3(0.0f, 1.0f, 0.0f));
    }
    EXPECT_EQ(point_count(manifolds), 16u);
}

TEST_F(LevelDispatch, TheFlippedPairGivesTheSameContactsWithTheLevelSecond) {
    load({{0, -1, 0}, {1, -1, 0}}, solid, true);
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    const Pose box_pose{Quat::from_axis_angle(Vec3(0.0f, 1.0f, 0.0f), 0.3f), {1.0f, 0.499f, 0.5f}};
    std::vector<ContactManifold> straight;
    std::vector<ContactManifold> flipped;
    dispatch(box_pose, world(), box, straight);
    dispatch(box_pose.inverse(), box, world(), flipped);
    ASSERT_EQ(straight.size(), flipped.size());
    ASSERT_EQ(straight.size(), 2u);
    for (std::size_t k = 0; k < straight.size(); ++k) {
        ASSERT_EQ(straight[k].points.size(), flipped[k].points.size());
        // Level points (in the level's frame) and box points (in the box's frame) trade places.
        for (const auto& a : straight[k].points) {
            bool found = false;
            for (const auto& b : flipped[k].points) {
                found = found || ((a.point1 - b.point2).norm() < 1e-4f && (a.point2 - b.point1).norm() < 1e-4f);
            }
            EXPECT_TRUE(found) << "manifold " << k;
        }
        const auto info = record_of(flipped[k]);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->block_id1, 0u);
        EXPECT_EQ(info->block_id2, solid);
        EXPECT_EQ(info->block_pos2, (BlockPos{static_cast<std::int32_t>(k), -1, 0}));
    }
}

TEST_F(LevelDispatch, FluidBlocksAndStateCodesAgainstBoxes) {
    const std::uint32_t water = voxel_collider(true, 1.0, 0.0, true);
    const std::uint32_t bouncy = voxel_collider(false, 1.0, 0.5, true);
    load({{0, -1, 0}}, water, true);
    load({{3, -1, 0}}, solid, true, 0);  // state 0: in no octree, yet boxes collide with it
    load({{6, -1, 0}}, solid, true, 4);
    load({{9, -1, 0}}, bouncy, true);
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    const auto manifolds_at = [&](float x) {
        std::vector<ContactManifold> m;
        dispatch(Pose::from_translation({x, 0.499f, 0.5f}), world(), box, m);
        return m;
    };
    EXPECT_TRUE(manifolds_at(0.5f).empty());
    EXPECT_GT(point_count(manifolds_at(3.5f)), 0u);
    EXPECT_GT(point_count(manifolds_at(6.5f)), 0u);
    const std::vector<ContactManifold> flagged = manifolds_at(9.5f);
    ASSERT_EQ(flagged.size(), 1u);
    EXPECT_EQ(flagged[0].data.user_data & 1u, 1u);
}

TEST_F(LevelDispatch, AChartWithoutBlockDataEmptiesTheOldManifolds) {
    load({{0, -1, 0}}, solid, true);
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    std::vector<ContactManifold> manifolds;
    dispatch(Pose::from_translation({0.5f, 0.499f, 0.5f}), world(), box, manifolds);
    ASSERT_EQ(manifolds.size(), 1u);
    scene->world->side_state->write()->chart_data.erase(scene->chart_id);
    dispatch(Pose::from_translation({0.5f, 0.499f, 0.5f}), world(), box, manifolds);
    EXPECT_TRUE(manifolds.empty());
}

TEST_F(LevelDispatch, TwoOrdinaryShapesGoToTheDefaultDispatcherAndTwoWorldsMeetNothing) {
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    std::vector<ContactManifold> manifolds;
    dispatch(Pose::from_translation({0.0f, 0.99f, 0.0f}), box, box, manifolds);
    ASSERT_EQ(manifolds.size(), 1u);
    EXPECT_FALSE(manifolds[0].points.empty());
    EXPECT_EQ(manifolds[0].local_normal1, Vec3(0.0f, 1.0f, 0.0f));

    std::vector<ContactManifold> untouched(3);
    dispatch(Pose::identity(), world(), world(), untouched);
    EXPECT_EQ(untouched.size(), 3u);
}

// The upper clip of the scan box used to lose the outermost block layer of a sub-level for about a
// third of fractional origins: a box pressed against the ship's +x, +y or +z wall from inside passed
// through it.
TEST_F(LevelDispatch, TheOutermostLayerOfASubLevelIsNeverLost) {
    // A hollow 4 × 4 × 4 ship: only its three far walls (x = 3, y = 3, z = 3) are solid.
    std::vector<BlockPos> walls;
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            walls.push_back({3, a, b});
            walls.push_back({a, 3, b});
            walls.push_back({a, b, 3});
        }
    }
    load(walls, solid, false);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    const fendry3d::Cuboid box(Vec3::repeat(0.25f));
    for (int trial = 0; trial < 60; ++trial) {
        const std::array<double, 3> origin{1.0 + fraction(random), 1.0 + fraction(random), 1.0 + fraction(random)};
        sub_level(1, {0, 0, 0}, {3, 3, 3}, origin);
        const LevelCollider ship = level_shape(1);
        for (int axis = 0; axis < 3; ++axis) {
            // Inside the ship, 1 mm into the wall at 3 on `axis`, in the ship's frame.
            std::array<double, 3> centre{1.5 - origin[0], 1.5 - origin[1], 1.5 - origin[2]};
            centre[static_cast<std::size_t>(axis)] = 3.0 - 0.25 + 0.001 - origin[static_cast<std::size_t>(axis)];
            std::vector<ContactManifold> manifolds;
            dispatch(Pose::from_translation({static_cast<float>(centre[0]), static_cast<float>(centre[1]),
                                             static_cast<float>(centre[2])}),
                     ship, box, manifolds);
            bool wall_hit = false;
            for (const ContactManifold& m : manifolds) {
                const auto info = record_of(m);
                if (!info.has_value() || m.points.empty()) continue;
                const std::array<std::int32_t, 3> p{info->block_pos1.x, info->block_pos1.y, info->block_pos1.z};
                if (p[static_cast<std::size_t>(axis)] == 3) wall_hit = true;
            }
            EXPECT_TRUE(wall_hit) << "axis " << axis << " origin " << origin[0] << ", " << origin[1] << ", "
                                  << origin[2];
        }
    }
}

TEST(ScanRange, ClampsToTheBoundsInIntegersAndKeepsABoxBesideThem) {
    const BlockRange bounds{{0, 0, 0}, {3, 3, 3}};
    const fendry3d::Aabb inside({-0.2f, -0.2f, -0.2f}, {1.2f, 1.2f, 1.2f});
    // Origin 1.5: the box spans blocks 1 … 2 and the bounds clamp nothing.
    BlockRange r = scan_range(inside, {1.5, 1.5, 1.5}, 0.002f, bounds);
    EXPECT_EQ(r.lo, (BlockPos{1, 1, 1}));
    EXPECT_EQ(r.hi, (BlockPos{2, 2, 2}));
    const fendry3d::Aabb wide({-9.0f, -9.0f, -9.0f}, {9.0f, 9.0f, 9.0f});
    r = scan_range(wide, {1.5, 1.5, 1.5}, 0.002f, bounds);
    EXPECT_EQ(r.lo, bounds.lo);
    EXPECT_EQ(r.hi, bounds.hi);
    const fendry3d::Aabb beside({10.0f, 0.0f, 0.0f}, {11.0f, 1.0f, 1.0f});
    r = scan_range(beside, {0.0, 0.0, 0.0}, 0.0f, bounds);
    EXPECT_EQ(r.lo, (BlockPos{10, 0, 0}));
    EXPECT_EQ(r.hi, (BlockPos{11, 1, 1}));
}

// ---- Between levels ----

TEST_F(LevelDispatch, ASubLevelAndTheWorldMeetInEitherOrder) {
    load({{0, 0, 0}, {1, 0, 0}}, solid, true);
    load({{64, 0, 0}}, solid, false);
    sub_level(1, {64, 0, 0}, {64, 0, 0}, {64.5, 0.5, 0.5});
    const LevelCollider one = level_shape(1);
    // The one-block sub-level rests 1 mm deep on the world block (0, 0, 0), centred on it.
    const Pose at = Pose::from_translation({0.5f, 1.499f, 0.5f});
    std::vector<ContactManifold> straight;
    std::vector<ContactManifold> flipped;
    dispatch(at, world(), one, straight);
    dispatch(at.inverse(), one, world(), flipped);
    // A manifold for each candidate block pair, the one beside it holding no contacts.
    ASSERT_EQ(straight.size(), 2u);
    ASSERT_EQ(flipped.size(), 2u);
    EXPECT_TRUE(straight[1].points.empty());
    ASSERT_FALSE(straight[0].points.empty());
    ASSERT_EQ(point_count(flipped), point_count(straight));
    const auto info = record_of(straight[0]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->block_pos1, (BlockPos{0, 0, 0}));
    EXPECT_EQ(info->block_pos2, (BlockPos{64, 0, 0}));
    const auto flipped_info = record_of(flipped[0]);
    ASSERT_TRUE(flipped_info.has_value());
    EXPECT_EQ(flipped_info->block_pos1, (BlockPos{64, 0, 0}));
    EXPECT_EQ(flipped_info->block_pos2, (BlockPos{0, 0, 0}));
    for (std::size_t i = 0; i < straight[0].points.size(); ++i) {
        // World points on the block's top at y = 1; the sub-level's points on its bottom face.
        EXPECT_NEAR(straight[0].points[i].point1.y, 1.0f, 1e-5f);
        EXPECT_NEAR(straight[0].points[i].point2.y, -0.5f, 1e-5f);
        EXPECT_LT((straight[0].points[i].point1 - flipped[0].points[i].point2).norm(), 1e-4f);
    }
    EXPECT_EQ(straight[0].local_normal1, Vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(flipped[0].local_normal2, Vec3(0.0f, 1.0f, 0.0f));
}

TEST(PhysicsStatePairing, FollowsTheRule) {
    const auto s = [](std::uint8_t code) { return static_cast<dovrak::VoxelPhysicsState>(code); };
    // Rows and columns: codes 0 … 4.
    const bool expected[5][5] = {{true, true, true, true, false},
                                 {true, false, false, true, false},
                                 {true, false, true, true, false},
                                 {true, true, true, true, false},
                                 {false, false, false, false, false}};
    for (std::uint8_t a = 0; a < 5; ++a) {
        for (std::uint8_t b = 0; b < 5; ++b) EXPECT_EQ(states_pair(s(a), s(b)), expected[a][b]) << +a << ", " << +b;
    }
}

TEST_F(LevelDispatch, BlocksInStateOneOnStateTwoMakeNoContactButStateThreeDoes) {
    load({{0, 0, 0}}, solid, true, 2);
    load({{4, 0, 0}}, solid, true, 3);
    load({{64, 0, 0}}, solid, false, 1);
    sub_level(1, {64, 0, 0}, {64, 0, 0}, {64.5, 0.5, 0.5});
    const LevelCollider one = level_shape(1);
    std::vector<ContactManifold> manifolds;
    dispatch(Pose::from_translation({0.5f, 1.499f, 0.5f}), world(), one, manifolds);
    EXPECT_EQ(point_count(manifolds), 0u);
    dispatch(Pose::from_translation({4.5f, 1.499f, 0.5f}), world(), one, manifolds);
    EXPECT_GT(point_count(manifolds), 0u);
}

// A sub-level sliding over flat ground must not catch on the seams between ground blocks: a
// contact on a face that a solid neighbour covers is dropped, one on an open face is kept.
TEST_F(LevelDispatch, ContactsOnCoveredFacesAreDroppedOnAFloorAndInACorner) {
    load({{0, 0, 0}, {1, 0, 0}}, solid, true);
    load({{64, 0, 0}, {65, 0, 0}}, solid, false);
    sub_level(1, {64, 0, 0}, {65, 0, 0}, {64.0, 0.0, 0.0});
    const LevelCollider slab = level_shape(1);
    // The slab's left block overlaps world block (0, 0, 0) by 1 cm along x and 2 cm along y: the
    // cuboid manifold picks the x axis, the side face shared with world block (1, 0, 0).
    const Pose at = Pose::from_translation({0.99f, 0.98f, 0.0f});
    std::vector<ContactManifold> manifolds;
    dispatch(at, world(), slab, manifolds);
    ASSERT_FALSE(manifolds.empty());
    std::size_t kept = 0;
    for (const ContactManifold& m : manifolds) {
        const auto info = record_of(m);
        ASSERT_TRUE(info.has_value());
        for (const auto& contact : m.points) {
            static_cast<void>(contact);
            ++kept;
            // Only the top faces of the ground carry the slab.
            EXPECT_EQ(m.local_normal1, Vec3(0.0f, 1.0f, 0.0f)) << info->block_pos1.x << " " << info->block_pos2.x;
        }
    }
    EXPECT_GT(kept, 0u);

    // A wall on block (0, 1, 0): the slab pressed into the corner keeps its contact on the wall's
    // open face and loses the one on the floor block's covered face.
    load({{0, 1, 0}}, solid, true);
    dispatch(at, world(), slab, manifolds);
    bool wall = false;
    for (const ContactManifold& m : manifolds) {
        const auto info = record_of(m);
        ASSERT_TRUE(info.has_value());
        if (m.points.empty()) continue;
        if (info->block_pos1 == BlockPos{0, 1, 0}) {
            wall = true;
            EXPECT_EQ(m.local_normal1, Vec3(1.0f, 0.0f, 0.0f));
        }
        if (info->block_pos1 == BlockPos{0, 0, 0}) ADD_FAILURE() << "a contact on the covered face of (0, 0, 0)";
    }
    EXPECT_TRUE(wall);
}

// Poses of a box or level around a few blocks: often square to the blocks with a face within
// millimetres of a block face, where the faces that neighbours cover are met; else tilted or turned.
class PosesNearBlocks {
public:
    explicit PosesNearBlocks(unsigned seed) : random_(seed) {}

    Pose next(const Vec3& half, const Vec3& low, const Vec3& high) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const std::array<float, 4> offsets{-0.002f, -0.001f, 0.0f, 0.001f};
        Vec3 at;
        for (int a = 0; a < 3; ++a) {
            at[a] = low[a] + (high[a] - low[a]) * unit(random_);
            // The box's upper or lower face 2 mm into, on or 1 mm off the nearest block face.
            if (unit(random_) < 0.6f) {
                const float side = unit(random_) < 0.5f ? 1.0f : -1.0f;
                const float face = std::round(at[a] + side * half[a]);
                at[a] = face - side * (half[a] + offsets[static_cast<std::size_t>(unit(random_) * 3.99f)]);
            }
        }
        const float kind = unit(random_);
        if (kind < 0.5f) return Pose::from_translation(at);
        const Vec3 axis = Vec3(unit(random_) - 0.5f, unit(random_) - 0.5f, unit(random_) - 0.5f).normalize();
        const float angle = kind < 0.8f ? 0.02f * (unit(random_) - 0.5f) : 6.0f * unit(random_);
        return {Quat::from_axis_angle(axis, angle), at};
    }

private:
    std::mt19937 random_;
};

// A level's manifolds against a box are the cuboid manifolds of the box and each block near it, as
// the default dispatcher builds them, without the contacts whose face a solid neighbour covers:
// none is lost or kept by the shortcuts the dispatcher takes, in either order of the pair.
TEST_F(LevelDispatch, ABoxKeepsTheCuboidContactsOfItsBlocksThatNoNeighbourCovers) {
    const std::vector<Block> blocks = block_cluster();
    const std::array<Vec3, 3> halves{Vec3::repeat(0.5f), Vec3(0.5f, 0.25f, 0.7f), Vec3::repeat(0.2f)};
    PosesNearBlocks poses(11);
    std::size_t kept = 0;
    std::size_t dropped = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const Vec3 half = halves[static_cast<std::size_t>(trial) % halves.size()];
        const fendry3d::Cuboid box(half);
        const Pose at = poses.next(half, Vec3(-0.5f, 0.5f, -0.5f), Vec3(3.5f, 2.5f, 3.5f));
        const bool flipped = trial % 2 == 1;
        std::vector<ContactManifold> manifolds;
        if (flipped) {
            dispatch(at.inverse(), box, world(), manifolds);
        } else {
            dispatch(at, world(), box, manifolds);
        }
        const std::vector<KeptContact> found = kept_contacts(manifolds, *scene->world->manifold_records);

        // The same from the definition, block by block.
        const Pose pose = flipped ? at.inverse().inverse() : at;
        std::vector<KeptContact> expected;
        const PhysicsStateLock::ReadGuard state = physics_state().read();
        const auto side = scene->world->side_state->read();
        const dovrak::ChartData& chart = side->chart_data.at(scene->chart_id);
        for (const auto& [b, box_of_block] : blocks) {
            const BlockCuboid cuboid = block_cuboid(box_of_block, b, {});
            const Vec3& c = cuboid.centre;
            const fendry3d::Cuboid cube(cuboid.half_extents);
            const Pose relative{pose.rotation, pose.translation - c};
            ContactManifold m;
            if (flipped) {
                fendry3d::contact_manifold_cuboid_cuboid(relative.inverse(), box, cube, PREDICTION, m);
            } else {
                fendry3d::contact_manifold_cuboid_cuboid(relative, cube, box, PREDICTION, m);
            }
            const Vec3& n = flipped ? m.local_normal2 : m.local_normal1;
            for (const auto& contact : m.points) {
                const Vec3& p = flipped ? contact.point2 : contact.point1;
                std::array<double, 3> probe{};
                for (int a = 0; a < 3; ++a) {
                    probe[static_cast<std::size_t>(a)] = static_cast<double>(c[a]) +
                                                         0.99 * static_cast<double>(p[a]) +
                                                         0.015 * static_cast<double>(n[a]);
                }
                if (is_inside_voxel_collider(chart, state->voxel_colliders, b, probe)) {
                    ++dropped;
                    continue;
                }
                const Vec3 level_point = p + c;
                const Vec3& box_point = flipped ? contact.point1 : contact.point2;
                KeptContact k;
                const std::array<std::int32_t, 3> own{b.x, b.y, b.z};
                const Vec3& first = flipped ? box_point : level_point;
                const Vec3& second = flipped ? level_point : box_point;
                for (std::size_t a = 0; a < 3; ++a) k.blocks[flipped ? a + 3 : a] = own[a];
                k.values = {first.x, first.y, first.z, second.x, second.y, second.z, contact.dist};
                expected.push_back(k);
            }
        }
        std::sort(expected.begin(), expected.end());
        kept += expected.size();
        ASSERT_EQ(found, expected) << "trial " << trial;
    }
    // Both outcomes were met many times.
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(dropped, 1000u);
}

// Between two levels, the manifolds are the cuboid manifolds of every touching pair of blocks,
// without the contacts on a face that a neighbour of either level covers, whichever level's face
// it is and whatever shortcut the dispatcher takes.
TEST_F(LevelDispatch, TwoLevelsKeepTheCuboidContactsOfTheirBlocksThatNoNeighbourCovers) {
    const std::vector<Block> blocks = block_cluster();
    // An L of two blocks and a slab on one of them.
    const std::vector<Block> ell{{{64, 0, 0}, FULL_BLOCK}, {{65, 0, 0}, FULL_BLOCK}, {{65, 1, 0}, SLAB}};
    load({{64, 0, 0}, {65, 0, 0}}, solid, false);
    load({{65, 1, 0}}, voxel_collider_of({SLAB}), false);
    const std::array<double, 3> origin{65.0, 0.5, 0.5};
    sub_level(1, {64, 0, 0}, {65, 1, 0}, origin);
    const LevelCollider shape = level_shape(1);
    PosesNearBlocks poses(5);
    std::size_t kept = 0;
    std::size_t dropped = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        // The L's lowest corner sits at its centre − (1, 0.5, 0.5).
        const Pose at = poses.next(Vec3(1.0f, 0.5f, 0.5f), Vec3(0.0f, 1.0f, 0.0f), Vec3(3.0f, 2.5f, 3.0f));
        std::vector<ContactManifold> manifolds;
        dispatch(at, world(), shape, manifolds);
        const std::vector<KeptContact> found = kept_contacts(manifolds, *scene->world->manifold_records);

        const std::vector<KeptContact> expected = level_contacts_by_definition(blocks, ell, origin, at, false, dropped);
        kept += expected.size();
        ASSERT_EQ(found, expected) << "trial " << trial;
    }
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(dropped, 1000u);
}

// A large level resting on another meets many block pairs, which the dispatcher shares out over
// the pool: the manifolds are still those of the definition, on one thread or on eight, in either
// order of the pair.
TEST_F(LevelDispatch, ALargeLevelOnTheGroundKeepsTheCuboidContactsOfItsBlocksOnAnyNumberOfThreads) {
    std::vector<Block> floor;
    std::vector<BlockPos> floor_blocks;
    for (int x = 0; x < 16; ++x) {
        for (int z = 0; z < 16; ++z) floor_blocks.push_back({x, 0, z});
    }
    for (const BlockPos& b : floor_blocks) floor.push_back({b, FULL_BLOCK});
    load(floor_blocks, solid, true);
    // A 14 × 1 × 14 deck: its 196 blocks meet about 1,700 floor blocks in the pair search.
    std::vector<Block> deck;
    std::vector<BlockPos> deck_blocks;
    for (int x = 0; x < 14; ++x) {
        for (int z = 0; z < 14; ++z) deck_blocks.push_back({64 + x, 0, z});
    }
    for (const BlockPos& b : deck_blocks) deck.push_back({b, FULL_BLOCK});
    load(deck_blocks, solid, false);
    const std::array<double, 3> origin{71.0, 0.5, 7.0};
    sub_level(1, {64, 0, 0}, {77, 0, 13}, origin);
    const LevelCollider shape = level_shape(1);
    // Resting 1 mm deep, square and slightly tilted, centred and across the floor's edge.
    const std::vector<Pose> poses{
        Pose::from_translation({8.0f, 1.499f, 8.0f}),
        Pose::from_translation({7.5f, 1.5f, 8.25f}),
        {Quat::from_axis_angle(Vec3(1.0f, 0.0f, 0.3f).normalize(), 0.003f), {8.0f, 1.5f, 8.0f}},
        {Quat::from_axis_angle(Vec3(0.0f, 1.0f, 0.0f), 0.2f), {9.0f, 1.499f, 6.5f}},
    };
    std::size_t kept = 0;
    std::size_t dropped = 0;
    for (std::size_t trial = 0; trial < poses.size() * 2; ++trial) {
        const Pose& at = poses[trial / 2];
        const bool flipped = trial % 2 == 1;
        const std::vector<KeptContact> expected = level_contacts_by_definition(
            floor, deck, origin, flipped ? at.inverse().inverse() : at, flipped, dropped);
        kept += expected.size();
        for (const std::size_t threads : {1u, 8u}) {
            const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
            std::vector<ContactManifold> manifolds;
            if (flipped) {
                dispatch(at.inverse(), shape, world(), manifolds);
            } else {
                dispatch(at, world(), shape, manifolds);
            }
            EXPECT_EQ(kept_contacts(manifolds, *scene->world->manifold_records), expected)
                << "pose " << trial / 2 << " flipped " << flipped << " threads " << threads;
        }
    }
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(dropped, 100u);
}

TEST_F(LevelDispatch, SubLevelsOfOtherChartsExcludedPairsAndOtherFramesMeetNothing) {
    load({{64, 0, 0}}, solid, false);
    load({{80, 0, 0}}, solid, false);
    sub_level(1, {64, 0, 0}, {64, 0, 0}, {64.5, 0.5, 0.5});
    sub_level(2, {80, 0, 0}, {80, 0, 0}, {80.5, 0.5, 0.5});
    const LevelCollider a = level_shape(1);
    const LevelCollider b = level_shape(2);
    // b stands on a, 1 mm deep.
    const Pose on_top = Pose::from_translation({0.0f, 0.999f, 0.0f});
    std::vector<ContactManifold> manifolds;
    const auto touching = [&](const LevelCollider& first, const LevelCollider& second) {
        manifolds.resize(2);  // old manifolds, which a refused pair must not keep
        dispatch(on_top, first, second, manifolds);
        return point_count(manifolds) > 0;
    };
    EXPECT_TRUE(touching(a, b));
    EXPECT_EQ(manifolds.size(), 1u);

    LevelCollider elsewhere = b;
    elsewhere.chart_id = static_cast<std::uint16_t>(scene->chart_id + 1);
    EXPECT_FALSE(touching(a, elsewhere));
    EXPECT_TRUE(manifolds.empty());

    scene->world->side_state->write()->excluded_pairs.insert({1, 2});
    EXPECT_FALSE(touching(a, b));
    EXPECT_TRUE(manifolds.empty());
    scene->world->side_state->write()->excluded_pairs.clear();

    {
        auto side = scene->world->side_state->write();
        side->level_records.at(1).parent_frame = 7;
        side->level_records.at(2).parent_frame = 8;
    }
    EXPECT_FALSE(touching(a, b));
    EXPECT_TRUE(manifolds.empty());
    // An image collider carries the chart of the portal's other side, so its frame is not compared.
    LevelCollider image = a;
    LevelCollider other_side = b;
    image.chart_id = static_cast<std::uint16_t>(scene->chart_id + 1);
    other_side.chart_id = image.chart_id;
    EXPECT_TRUE(touching(image, other_side));
    scene->world->side_state->write()->level_records.at(2).parent_frame = 7;
    EXPECT_TRUE(touching(a, b));

    scene->world->side_state->write()->level_records.at(2).max.reset();
    EXPECT_FALSE(touching(a, b));
    scene->world->side_state->write()->level_records.erase(2);
    EXPECT_FALSE(touching(a, b));
}

TEST(LevelVolumes, AreComparedWithoutWrapping) {
    const auto level = [](BlockPos min, BlockPos max) {
        ActiveLevelColliderInfo record(brandor::ColliderHandle::invalid(), 0);
        record.min = min;
        record.max = max;
        return record;
    };
    constexpr std::int32_t LOW = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t HIGH = std::numeric_limits<std::int32_t>::max();
    const ActiveLevelColliderInfo small = level({0, 0, 0}, {0, 0, 0});
    const ActiveLevelColliderInfo two = level({0, 0, 0}, {1, 0, 0});
    // 2048 · 2048 · 1024 = 2^32 blocks, which is 0 in 32 bits; the whole block space, 2^96, is 0 in
    // 64 bits; 2^32 · 2^32 · 2 = 2^65 is 0 in 64 bits too.
    for (const ActiveLevelColliderInfo& big :
         {level({0, 0, 0}, {2047, 2047, 1023}), level({LOW, LOW, LOW}, {HIGH, HIGH, HIGH}),
          level({LOW, LOW, 0}, {HIGH, HIGH, 1})}) {
        EXPECT_TRUE(first_plays_world(big, two));
        EXPECT_FALSE(first_plays_world(two, big));
        EXPECT_TRUE(first_plays_world(big, big));  // a tie: the first collider
    }
    EXPECT_TRUE(first_plays_world(small, small));
    EXPECT_FALSE(first_plays_world(small, two));
}

TEST_F(LevelDispatch, TheInsideTestSkipsItsBlockFluidAndAir) {
    const std::uint32_t water = voxel_collider(true, 1.0, 0.0, true);
    load({{0, 0, 0}, {1, 0, 0}}, solid, true);
    load({{2, 0, 0}}, water, true);
    const PhysicsStateLock::ReadGuard state = physics_state().read();
    const auto side = scene->world->side_state->read();
    const ChartData& chart = side->chart_data.at(scene->chart_id);
    const VoxelColliderMap& voxels = state->voxel_colliders;
    EXPECT_TRUE(is_inside_voxel_collider(chart, voxels, {5, 5, 5}, {0.5, 0.5, 0.5}));
    EXPECT_TRUE(is_inside_voxel_collider(chart, voxels, {5, 5, 5}, {1.0, 0.5, 0.5}));  // bounds count
    EXPECT_FALSE(is_inside_voxel_collider(chart, voxels, {0, 0, 0}, {0.5, 0.5, 0.5}));
    EXPECT_FALSE(is_inside_voxel_collider(chart, voxels, {5, 5, 5}, {2.5, 0.5, 0.5}));
    EXPECT_FALSE(is_inside_voxel_collider(chart, voxels, {5, 5, 5}, {3.5, 0.5, 0.5}));
    EXPECT_FALSE(is_inside_voxel_collider(chart, voxels, {5, 5, 5}, {0.5, 90.5, 0.5}));
}

// A contact on a block face that a solid neighbour of the same level covers lies inside the level:
// it is dropped for every shape, rim bars and boxes alike.
TEST_F(LevelDispatch, ContactsInsideASolidNeighbourAreDroppedForEveryShape) {
    load({{64, 0, 0}, {65, 0, 0}}, solid, false);
    sub_level(1, {64, 0, 0}, {65, 0, 0}, {64.0, 0.0, 0.0});
    const LevelCollider slab = level_shape(1);
    // A bar lying on the slab across the seam, 1 mm deep.
    const fendry3d::SharedShape bar = fendry3d::SharedShape::cuboid(1.0f, 0.1f, 0.1f);
    const Pose at = Pose::from_translation({1.0f, 1.099f, 0.5f});
    std::vector<ContactManifold> plain;
    dispatch(at, slab, *bar, plain);
    const std::uint64_t identity = bar->identity();
    nuv_ext::add_portal_rim_shapes({&identity, 1});
    std::vector<ContactManifold> rim;
    dispatch(at, slab, *bar, rim);
    nuv_ext::remove_portal_rim_shapes({&identity, 1});
    // The top faces stay open, so the bar keeps its contacts on both blocks, all on the top faces.
    EXPECT_EQ(point_count(rim), point_count(plain));
    EXPECT_GE(point_count(plain), 4u);
    for (const ContactManifold& m : plain) {
        if (!m.points.empty()) {
            EXPECT_EQ(m.local_normal1, Vec3(0.0f, 1.0f, 0.0f));
        }
    }

    // A short bar in the slab, 2 cm into its left block: the nearest faces of both blocks are the
    // two faces at the seam, each covered by the other block, so no contact remains on them.
    const fendry3d::SharedShape short_bar = fendry3d::SharedShape::cuboid(0.3f, 0.1f, 0.1f);
    const Pose sunk = Pose::from_translation({1.28f, 0.5f, 0.5f});
    std::vector<ContactManifold> deep_plain;
    dispatch(sunk, slab, *short_bar, deep_plain);
    const std::uint64_t short_identity = short_bar->identity();
    nuv_ext::add_portal_rim_shapes({&short_identity, 1});
    std::vector<ContactManifold> deep_rim;
    dispatch(sunk, slab, *short_bar, deep_rim);
    nuv_ext::remove_portal_rim_shapes({&short_identity, 1});
    EXPECT_EQ(point_count(deep_plain), point_count(deep_rim));
    for (const std::vector<ContactManifold>* found : {&deep_plain, &deep_rim}) {
        for (const ContactManifold& m : *found) {
            if (!m.points.empty()) {
                EXPECT_EQ(m.local_normal1.x, 0.0f);
            }
        }
    }
}

// ---- Steps ----

// The dispatcher's failures used to arise on pool threads half-way through the contact pass.
TEST_F(LevelDispatch, AStepTheDispatcherCouldNotServeIsRefusedBeforeAnythingChanges) {
    load({{0, -1, 0}}, solid, true);
    load({{64, 0, 0}}, solid, false);
    sub_level(1, {64, 0, 0}, {64, 0, 0}, {64.5, 0.5, 0.5}, {10.0f, 5.0f, 0.0f});
    Java_velatrix_brandor_Brandor3D_createBox(jni.env(), nullptr, handle, 2, jni.double_array({0.5, 3, 0.5, 0, 0, 0, 1}),
                                              0.5, 0.5, 0.5, 1.0);
    const auto height = [&] {
        const auto side = scene->world->side_state->read();
        return scene->world->simulation->read()->bodies.index(side->body_ids.at(2)).position.translation.y;
    };
    Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, 0.05);
    ASSERT_EQ(thrown(), "");
    const float before = height();

    std::optional<ActiveLevelColliderInfo> taken;
    {
        auto side = scene->world->side_state->write();
        taken = side->level_records.at(1);
        side->level_records.erase(1);
    }
    Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, 0.05);
    EXPECT_EQ(thrown(), "Brandor native panic: no entry found for key");
    EXPECT_EQ(height(), before);

    {
        auto side = scene->world->side_state->write();
        side->level_records.insert_or_assign(1, *taken);
        side->level_records.at(1).origin.reset();
    }
    Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, 0.05);
    EXPECT_EQ(thrown(), std::string("Brandor native panic: ") + LEVEL_RECORD_INCOMPLETE);
    EXPECT_EQ(height(), before);

    scene->world->side_state->write()->level_records.insert_or_assign(1, *taken);
    Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, 0.05);
    ASSERT_EQ(thrown(), "");
    EXPECT_LT(height(), before);
}

TEST_F(LevelDispatch, ABoxFallsOntoTheBlocksAndRests) {
    std::vector<BlockPos> floor;
    for (int x = -3; x < 3; ++x) {
        for (int z = -3; z < 3; ++z) floor.push_back({x, -1, z});
    }
    // The floor spans four sections, at negative coordinates too: the box lands across their borders.
    for (const BlockPos& b : floor) load({b}, solid, true);
    Java_velatrix_brandor_Brandor3D_createBox(jni.env(), nullptr, handle, 2, jni.double_array({0, 2, 0, 0, 0, 0, 1}),
                                              0.5, 0.5, 0.5, 1.0);
    for (int s = 0; s < 60; ++s) Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, 0.05);
    ASSERT_EQ(thrown(), "");
    const auto side = scene->world->side_state->read();
    const auto simulation = scene->world->simulation->read();
    const brandor::RigidBody& box = simulation->bodies.index(side->body_ids.at(2));
    EXPECT_NEAR(box.position.translation.y, 0.5f, 5e-3f);
    EXPECT_GT(box.position.translation.y, 0.49f);
    EXPECT_NEAR(box.linear_velocity.norm(), 0.0f, 1e-3f);
}

// A box across the tops of several blocks gets one manifold per block, and the blocks' side faces
// lie just below its bottom: it must still slide as on one flat surface. The side face of the block
// ahead is covered by the block the box leaves, so the box never catches on it.
class BlocksUnderABox : public LevelDispatch {
protected:
    // Where host box `id` is and how fast it moves.
    struct Motion {
        Vec3 at;
        Vec3 velocity;
    };
    Motion motion(jint id) {
        const auto side = scene->world->side_state->read();
        const auto simulation = scene->world->simulation->read();
        const brandor::RigidBody& b = simulation->bodies.index(side->body_ids.at(id));
        return {b.position.translation, b.linear_velocity};
    }

    // The friction coefficient of the solver contacts of box `id` (0 without contacts).
    float contact_friction(jint id) {
        brandor::RigidBodyHandle body;
        {
            const auto side = scene->world->side_state->read();
            body = side->body_ids.at(id);
        }
        const auto simulation = scene->world->simulation->read();
        float friction = 0.0f;
        for (const auto& edge : simulation->narrow_phase.contact_pair_edges()) {
            const brandor::ContactPair& pair = edge.weight;
            if (simulation->colliders.index(pair.collider1).parent_handle() != body &&
                simulation->colliders.index(pair.collider2).parent_handle() != body) {
                continue;
            }
            for (const ContactManifold& m : pair.manifolds) {
                for (const auto& c : m.data.solver_contacts) friction = c.friction;
            }
        }
        return friction;
    }

    void box(jint id, const Vec3& at) {
        Java_velatrix_brandor_Brandor3D_createBox(jni.env(), nullptr, handle, id,
                                                  jni.double_array({at.x, at.y, at.z, 0, 0, 0, 1}), 0.5, 0.5, 0.5, 1.0);
        ASSERT_EQ(thrown(), "");
    }

    void steps(int count, double dt) {
        for (int s = 0; s < count; ++s) Java_velatrix_brandor_Brandor3D_step(jni.env(), nullptr, handle, dt);
        ASSERT_EQ(thrown(), "");
    }

    // How a box that rests on a floor of blocks slides once pushed along +x at v0 m/s.
    struct Slide {
        double travelled = 0.0;
        double expected = 0.0;  // v0² / (2 μ g)
        Motion end;
        float highest = 0.0f;
        float fastest_up = 0.0f;
    };
    Slide slide(double v0) {
        Slide out;
        std::vector<BlockPos> floor;
        for (int x = -2; x < 14; ++x) {
            for (int z = -2; z < 2; ++z) floor.push_back({x, -1, z});
        }
        for (const BlockPos& b : floor) load({b}, solid, true);
        // Across the block borders at z = 0 and x = −1, its faces a quarter of a block from the next
        // borders.
        box(2, {-1.25f, 0.5f, 0.25f});
        constexpr double dt = 1.0 / 120.0;
        steps(60, dt);
        const float mu = contact_friction(2);
        EXPECT_GT(mu, 0.0f);
        const float start = motion(2).at.x;

        Java_velatrix_brandor_Brandor3D_addLinearAngularVelocities(jni.env(), nullptr, handle, 2, JNI_TRUE, v0, 0, 0,
                                                                   0, 0, 0);
        EXPECT_EQ(thrown(), "");
        for (int s = 0; s < 600; ++s) {
            steps(1, dt);
            const Motion now = motion(2);
            out.highest = std::max(out.highest, now.at.y);
            out.fastest_up = std::max(out.fastest_up, std::fabs(now.velocity.y));
        }
        out.end = motion(2);
        out.travelled = out.end.at.x - start;
        out.expected = v0 * v0 / (2.0 * mu * 9.81);
        return out;
    }
};

TEST_F(BlocksUnderABox, ItSlidesOnFourBlocksAsFarAsCoulombFrictionSays) {
    const Slide s = slide(1.5);
    // Short of the next border.
    ASSERT_LT(s.expected, 0.7);
    EXPECT_NEAR(s.travelled, s.expected, 0.03 * s.expected);
    EXPECT_NEAR(s.end.velocity.norm(), 0.0f, 1e-3f);
    EXPECT_NEAR(s.end.at.z, 0.25f, 1e-3f);
    // No seam makes it hop.
    EXPECT_LT(s.highest, 0.501f);
    EXPECT_LT(s.fastest_up, 0.02f);
}

// Faster, it crosses two to four block borders; wherever a border falls within a step, the block
// ahead does not catch it.
class BlocksUnderASlidingBox : public BlocksUnderABox, public ::testing::WithParamInterface<double> {};

TEST_P(BlocksUnderASlidingBox, ItSlidesAcrossBlockBordersAsFarAsCoulombFrictionSays) {
    const Slide s = slide(GetParam());
    ASSERT_GT(s.expected, 1.0);
    EXPECT_NEAR(s.travelled, s.expected, 0.03 * s.expected);
    EXPECT_NEAR(s.end.velocity.norm(), 0.0f, 1e-3f);
    // It keeps its line within half a millimetre per metre.
    EXPECT_NEAR(s.end.at.z, 0.25f, 5e-4 * s.travelled);
    EXPECT_LT(s.highest, 0.501f);
    EXPECT_LT(s.fastest_up, 0.02f);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BlocksUnderASlidingBox, ::testing::Values(3.5, 4.0, 4.5, 5.0, 5.5, 6.0));

TEST_F(LevelDispatch, OneShotQueriesAreLeftToTheDefaultDispatcher) {
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    const CorvelDispatcher& level = dispatcher();
    EXPECT_TRUE(level.intersection_test(Pose::identity(), box, box).is_unsupported());
    EXPECT_TRUE(level.distance(Pose::identity(), box, box).is_unsupported());
    EXPECT_TRUE(level.contact(Pose::identity(), box, box, 0.0f).is_unsupported());
    EXPECT_TRUE(level.closest_points(Pose::identity(), box, box, 0.0f).is_unsupported());
    const auto& chain = *scene->world->simulation->read()->narrow_phase.query_dispatcher;
    EXPECT_EQ(chain.distance(Pose::from_translation({3.0f, 0.0f, 0.0f}), box, box).value(), 2.0f);
}

// The world's chain writes each of its logged queries once, at Info under the dispatcher's target,
// naming the two shapes' kinds in pair order, before the default dispatcher answers; the casts and
// the manifolds of a pair are not logged.
TEST_F(LevelDispatch, TheChainsQueriesAreLoggedUnderTheDispatchersTarget) {
    const fendry3d::Cuboid box(Vec3::repeat(0.5f));
    const LevelCollider floor = world();
    const auto& chain = *scene->world->simulation->read()->narrow_phase.query_dispatcher;
    const Pose apart = Pose::from_translation({3.0f, 0.0f, 0.0f});
    ContactManifold manifold;
    std::vector<ContactManifold> manifolds;
    std::unique_ptr<fendry3d::ContactManifoldsWorkspace> workspace;

    ::testing::internal::CaptureStdout();
    (void)chain.intersection_test(apart, box, floor);
    (void)chain.distance(apart, box, box);
    (void)chain.contact(apart, floor, box, 0.0f);
    (void)chain.closest_points(apart, box, box, 1.0f);
    (void)chain.contact_manifold_convex_convex(apart, box, box, nullptr, nullptr, 0.0f, manifold);
    (void)chain.cast_shapes(apart, Vec3{-1.0f, 0.0f, 0.0f}, box, box, fendry3d::CastOptions{});
    (void)chain.contact_manifolds(apart, box, box, 0.0f, manifolds, workspace);
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string stamp = "\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{9})?Z\\] ";
    const std::string head = stamp + "\\[\x1b\\[32mINFO\x1b\\[0m\\] \\(vlx_brandor::dispatcher\\) ";
    const std::regex expected(head + "intersect Cuboid <-> Custom\n" + head + "distance Cuboid <-> Cuboid\n" + head +
                              "contact Custom <-> Cuboid\n" + head + "closest points Cuboid <-> Cuboid\n" + head +
                              "manifolds convex convex Cuboid <-> Cuboid\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

}  // namespace
}  // namespace vlx_brandor
