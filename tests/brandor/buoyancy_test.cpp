#include "brandor/src/buoyancy.hpp"
#include "brandor/src/live_scenes.hpp"

#include "brandor/src/boxes.hpp"
#include "brandor/src/chunks.hpp"
#include "brandor/src/lib.hpp"
#include "brandor/src/scene.hpp"
#include "brandor/src/sub_level.hpp"
#include "brandor/src/voxel_collider.hpp"
#include "tests/brandor/fake_jni.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The buoyancy tick driven as the host drives it: fluid blocks loaded into the chart, sub-levels
// built from the chart's sections, and the forces the tick leaves on their bodies checked against
// the closed form of drag and lift.

namespace vlx_brandor {
namespace {

using dovrak::BlockPos;
using fendry3d::Vec3;
using test_support::expect_vec_near;
using testing::FakeJni;

constexpr jclass HOST_CLASS = nullptr;
// The sub-levels' blocks are stored in this section of the chart, far from the fluid.
constexpr jint LEVEL_SECTION_X = 10;

class BuoyancyTick : public ::testing::Test {
protected:
    void SetUp() override {
        handle = Java_velatrix_brandor_Brandor3D_initialize(jni.env(), HOST_CLASS, 0.0, -9.81, 0.0, 0.0);
        ASSERT_EQ(thrown(), "");
        scene = LIVE_SCENES.find(static_cast<std::uint64_t>(handle));
        ASSERT_NE(scene, nullptr);
        fluid = new_voxel_collider(true, 0.0);
        floating = new_voxel_collider(false, 1.0);
        sinking = new_voxel_collider(false, 0.0);
        // Section (0, 0, 0) of the chart is all fluid: blocks 0 .. 15 on each axis.
        Java_velatrix_brandor_Brandor3D_addChunk(jni.env(), HOST_CLASS, handle, 0, 0, 0,
                                                 jni.int_array(std::vector<jint>(4096, entry(fluid))), JNI_TRUE, -1);
        ASSERT_EQ(thrown(), "");
    }

    void TearDown() override {
        scene.reset();
        Java_velatrix_brandor_Brandor3D_dispose(jni.env(), HOST_CLASS, handle);
        EXPECT_TRUE(jni.violations.empty());
    }

    std::string thrown() {
        std::string message = jni.take_thrown_message().value_or("");
        jni.pending = false;
        return message;
    }

    static jint entry(std::uint32_t block_id) { return static_cast<jint>(block_id << 16 | 1); }

    std::uint32_t new_voxel_collider(bool is_fluid, double buoyancy) {
        const jint index = Java_velatrix_brandor_Brandor3D_newVoxelCollider(
            jni.env(), HOST_CLASS, is_fluid ? JNI_TRUE : JNI_FALSE, nullptr, JNI_FALSE, 0.5, buoyancy, 0.0);
        Java_velatrix_brandor_Brandor3D_addVoxelColliderBox(jni.env(), HOST_CLASS, index,
                                                            jni.double_array({0, 0, 0, 1, 1, 1}));
        return static_cast<std::uint32_t>(index) + 1;
    }

    // A sub-level of the blocks (16 · section_x + x, y, z) for x, y, z in 0 .. extent − 1 of kind
    // `block_id`, its centre of mass at the middle of its bounds, the body's origin at `at`.
    void sub_level(jint id, std::uint32_t block_id, const Vec3& at, BlockPos extent = {1, 1, 1},
                   jint section_x = LEVEL_SECTION_X) {
        const jint block_x = section_x * 16;
        Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, id,
                                                       jni.double_array({at.x, at.y, at.z, 0, 0, 0, 1}));
        Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, id,
                                                        block_x + extent.x / 2.0, extent.y / 2.0, extent.z / 2.0);
        Java_velatrix_brandor_Brandor3D_setLocalBounds(jni.env(), HOST_CLASS, handle, id, block_x, 0, 0,
                                                       block_x + extent.x - 1, extent.y - 1, extent.z - 1);
        std::vector<jint> blocks(4096, 0);
        for (int y = 0; y < extent.y; ++y)
            for (int z = 0; z < extent.z; ++z)
                for (int x = 0; x < extent.x; ++x)
                    blocks[static_cast<std::size_t>(x | z << 4 | y << 8)] = entry(block_id);
        Java_velatrix_brandor_Brandor3D_addChunk(jni.env(), HOST_CLASS, handle, section_x, 0, 0,
                                                 jni.int_array(std::move(blocks)), JNI_FALSE, id);
        ASSERT_EQ(thrown(), "");
    }

    brandor::RigidBody& body(jint id) {
        const brandor::RigidBodyHandle handle_of = scene->world->side_state->read()->body_ids.at(id);
        return scene->world->simulation->write()->bodies.index_mut(handle_of);
    }

    void tick() {
        Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, handle);
        ASSERT_EQ(thrown(), "");
    }

    FakeJni jni;
    jlong handle = 0;
    std::shared_ptr<PhysicsScene> scene;
    std::uint32_t fluid = 0, floating = 0, sinking = 0;
};

TEST_F(BuoyancyTick, SubmergedBlockGetsItsBuoyancyTimesTheLiftCoefficient) {
    // The block's cube is exactly fluid block (5, 5, 5): eight samples of 0.125 m³ each.
    sub_level(1, floating, Vec3{5.5f, 5.5f, 5.5f});
    tick();
    expect_vec_near(body(1).user_force, Vec3{0.0f, 10.5f, 0.0f}, 1e-5);
    expect_vec_near(body(1).user_torque, Vec3{}, 1e-5);
}

TEST_F(BuoyancyTick, HalfOutOfTheFluidGetsHalfTheLift) {
    // The fluid's top face is y = 16; the block spans 15.5 .. 16.5.
    sub_level(1, floating, Vec3{5.5f, 16.0f, 5.5f});
    tick();
    expect_vec_near(body(1).user_force, Vec3{0.0f, 5.25f, 0.0f}, 1e-5);
}

TEST_F(BuoyancyTick, DragOpposesVelocity) {
    sub_level(1, sinking, Vec3{5.5f, 5.5f, 5.5f});
    body(1).linear_velocity = Vec3{2.0f, 0.0f, -1.0f};
    tick();
    // Submerged volume 1 m³: F = −1.7 · v, and no lift for buoyancy 0.
    expect_vec_near(body(1).user_force, Vec3{-3.4f, 0.0f, 1.7f}, 1e-5);
    expect_vec_near(body(1).user_torque, Vec3{}, 1e-5);
}

TEST_F(BuoyancyTick, SpinningBodyGetsOpposingTorque) {
    sub_level(1, sinking, Vec3{5.5f, 5.5f, 5.5f});
    body(1).angular_velocity = Vec3{0.0f, 1.0f, 0.0f};
    tick();
    const brandor::RigidBody& b = body(1);
    expect_vec_near(b.user_force, Vec3{}, 1e-5);
    // Each sample at arm r (|r_x| = |r_z| = 0.25) of volume 0.125 gives torque −1.7·0.125·r × (ω × r).
    EXPECT_NEAR(b.user_torque.y, -1.7 * 0.125 * 8 * (0.25 * 0.25 + 0.25 * 0.25), 1e-5);
    EXPECT_LT(b.user_torque.y, 0.0f);
}

TEST_F(BuoyancyTick, AtRestWithoutBuoyancyNothingIsAdded) {
    sub_level(1, sinking, Vec3{5.5f, 5.5f, 5.5f});
    body(1).user_force = Vec3{1.0f, 2.0f, 3.0f};
    body(1).user_torque = Vec3{4.0f, 5.0f, 6.0f};
    tick();
    EXPECT_EQ(body(1).user_force, Vec3{});
    EXPECT_EQ(body(1).user_torque, Vec3{});
}

TEST_F(BuoyancyTick, OutOfTheFluidForcesAreOnlyCleared) {
    sub_level(1, floating, Vec3{5.5f, 40.5f, 5.5f});
    body(1).user_force = Vec3{1.0f, 2.0f, 3.0f};
    tick();
    EXPECT_EQ(body(1).user_force, Vec3{});
}

TEST_F(BuoyancyTick, FixedSubLevelIsClearedButGetsNoForce) {
    sub_level(1, floating, Vec3{5.5f, 5.5f, 5.5f});
    body(1).body_type = brandor::RigidBodyType::Fixed;
    body(1).user_force = Vec3{1.0f, 2.0f, 3.0f};
    tick();
    EXPECT_EQ(body(1).user_force, Vec3{});
    EXPECT_EQ(body(1).user_torque, Vec3{});
}

TEST_F(BuoyancyTick, FineAndCoarseSamplingGiveTheSameLiftWhenSubmerged) {
    // Bounds 2 × 1 × 9 blocks (size 9, eight samples per block) and 2 × 1 × 10 blocks (size 10, one
    // sample per block), all submerged: the lift is the submerged volume times 10.5 either way.
    sub_level(1, floating, Vec3{2.0f, 5.5f, 5.0f}, BlockPos{2, 1, 9}, LEVEL_SECTION_X);
    sub_level(2, floating, Vec3{8.0f, 5.5f, 5.5f}, BlockPos{2, 1, 10}, LEVEL_SECTION_X + 2);
    tick();
    expect_vec_near(body(1).user_force, Vec3{0.0f, 10.5f * 18.0f, 0.0f}, 1e-3);
    expect_vec_near(body(2).user_force, Vec3{0.0f, 10.5f * 20.0f, 0.0f}, 1e-3);
}

TEST_F(BuoyancyTick, CoarseSampleHalfOutGetsHalfItsLift) {
    // Size 10: one sample of half size 0.5 per block; the 2 × 1 × 10 level spans y 15.5 .. 16.5.
    sub_level(1, floating, Vec3{8.0f, 16.0f, 5.5f}, BlockPos{2, 1, 10});
    tick();
    expect_vec_near(body(1).user_force, Vec3{0.0f, 10.5f * 10.0f, 0.0f}, 1e-3);
}

TEST_F(BuoyancyTick, ChartWithoutSubLevelsOnlyRunsTheUpkeep) { tick(); }

TEST_F(BuoyancyTick, Failures) {
    Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, 0);
    EXPECT_EQ(thrown(), "Brandor native panic: null scene handle");
    Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, 12345);
    EXPECT_EQ(thrown(), "Brandor native panic: invalid scene handle");

    Java_velatrix_brandor_Brandor3D_createSubLevel(jni.env(), HOST_CLASS, handle, 2,
                                                   jni.double_array({5.5, 5.5, 5.5, 0, 0, 0, 1}));
    ASSERT_EQ(thrown(), "");
    Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(thrown(), "Brandor native panic: No center of mass for body!");

    Java_velatrix_brandor_Brandor3D_setCenterOfMass(jni.env(), HOST_CLASS, handle, 2, 0.5, 0.5, 0.5);
    ASSERT_EQ(thrown(), "");
    Java_velatrix_brandor_Brandor3D_tick(jni.env(), HOST_CLASS, handle);
    EXPECT_EQ(thrown(), "Brandor native panic: No local bounds for body!");
}

TEST(BuoyancySamples, EightFineSamplesUpToSizeNineElseOneCoarse) {
    const std::array<double, 3> origin{0.5, 0.5, 0.5};
    const std::vector<BuoyancySample> fine = buoyancy_samples(BlockPos{0, 0, 0}, origin, 9);
    ASSERT_EQ(fine.size(), 8u);
    EXPECT_EQ(fine[0].point, (Vec3{-0.25f, -0.25f, -0.25f}));
    EXPECT_EQ(fine[1].point, (Vec3{0.25f, -0.25f, -0.25f}));
    EXPECT_EQ(fine[2].point, (Vec3{-0.25f, 0.25f, -0.25f}));
    EXPECT_EQ(fine[4].point, (Vec3{-0.25f, -0.25f, 0.25f}));
    EXPECT_EQ(fine[7].half_size, 0.25f);
    const std::vector<BuoyancySample> coarse = buoyancy_samples(BlockPos{3, 0, 0}, origin, 10);
    ASSERT_EQ(coarse.size(), 1u);
    EXPECT_EQ(coarse[0].point, (Vec3{3.0f, 0.0f, 0.0f}));
    EXPECT_EQ(coarse[0].half_size, 0.5f);
}

TEST(BuoyancySamples, BoundsSpanningEveryBlockCoordinateAreSampledCoarsely) {
    // Each extent is 2^32 − 1 blocks: summed in 32 bits the size wrapped to −3 and gave eight samples.
    const BlockPos lo{INT32_MIN, INT32_MIN, INT32_MIN};
    const BlockPos hi{INT32_MAX, INT32_MAX, INT32_MAX};
    EXPECT_EQ(bounds_size(lo, hi), 3 * (std::int64_t{1} << 32) - 3);
    EXPECT_EQ(bounds_size({0, 0, 0}, {3, 3, 3}), 9);
    EXPECT_EQ(buoyancy_samples(BlockPos{0, 0, 0}, {0.5, 0.5, 0.5}, bounds_size(lo, hi)).size(), 1u);
}

}  // namespace
}  // namespace vlx_brandor
