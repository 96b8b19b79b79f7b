#include "brandor/src/scene.hpp"

#include "brandor/src/dispatcher.hpp"
#include "brandor/src/live_scenes.hpp"
#include "brandor/src/nuv_world_registry.hpp"
#include "fendry3d/panic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace vlx_brandor {
namespace {

// Returns true only for a Panic whose text holds "poisoned". A Panic with another text gives
// false, and an exception of any other type passes through to the test.
bool read_fails_as_poisoned(const PhysicsStateLock& lock) {
    try {
        lock.read();
        return false;
    } catch (const fendry3d::Panic& failure) {
        return std::string(failure.what()).find("poisoned") != std::string::npos;
    }
}

TEST(PhysicsStateLock, StartsWithTheStartUpSettings) {
    const PhysicsStateLock lock;
    const brandor::StepSettings& s = lock.read()->step_settings;
    EXPECT_EQ(s.contact_frequency, 30.0f);
    EXPECT_EQ(s.contact_damping, 5.0f);
    EXPECT_EQ(s.solver_iterations, 4u);
    EXPECT_EQ(s.pgs_iterations, 1u);
    EXPECT_EQ(s.stabilization_iterations, 1u);
    EXPECT_EQ(lock.read()->min_island_size, 128u);
    EXPECT_EQ(s.ccd_max_substeps, 3u);
    EXPECT_EQ(s.ccd_min_substep, 1.0f / 6000.0f);
    EXPECT_EQ(s.warm_start_factor, 1.0f);
    EXPECT_EQ(s.length_scale, 1.0f);
    EXPECT_EQ(s.allowed_linear_error, 0.0025f);
    EXPECT_EQ(s.max_corrective_velocity, 50.0f);
    EXPECT_EQ(s.prediction_distance, 0.005f);
}

TEST(PhysicsStateLock, AFailureAfterAWriteHoldBeganChangingPoisonsIt) {
    PhysicsStateLock lock;
    EXPECT_THROW(
        {
            auto hold = lock.write();
            hold.change().step_settings.contact_frequency = 1.0f;
            throw std::runtime_error("failed half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    EXPECT_TRUE(read_fails_as_poisoned(lock));
    EXPECT_THROW(lock.write(), fendry3d::Panic);
}

TEST(PhysicsStateLock, FailuresThatChangedNothingLeaveItUsable) {
    PhysicsStateLock lock;
    // A write hold that fails before changing anything: the input was refused.
    EXPECT_THROW(
        {
            auto hold = lock.write();
            static_cast<void>(hold.view().step_settings.contact_frequency);
            throw std::runtime_error("bad input");
        },
        std::runtime_error);
    // A read hold that fails.
    EXPECT_THROW(
        {
            auto hold = lock.read();
            throw std::runtime_error("failed while reading");
        },
        std::runtime_error);
    // A write hold that changes and catches its own failure inside the hold.
    {
        auto hold = lock.write();
        hold.change().min_island_size = 7;
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(lock.poisoned());
    EXPECT_EQ(lock.read()->min_island_size, 7u);
}

TEST(LiveSceneTable, KnowsExactlyTheScenesItHolds) {
    LiveSceneTable table;
    auto scene = std::make_shared<PhysicsScene>();
    const std::uint64_t handle = table.insert(scene);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, reinterpret_cast<std::uintptr_t>(scene.get()));
    EXPECT_EQ(table.find(handle), scene);
    EXPECT_EQ(table.find(handle + 1), nullptr);
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(scene.use_count(), 2);  // the test's and the table's

    EXPECT_EQ(table.remove(handle), scene);
    EXPECT_EQ(table.find(handle), nullptr);
    EXPECT_EQ(table.remove(handle), nullptr);
    EXPECT_EQ(scene.use_count(), 1);
    EXPECT_EQ(table.size(), 0u);
}

// A scene record freed and another allocated in its place (as the allocator tends to do) must not
// make the old handle name the new scene.
TEST(LiveSceneTable, ARemovedHandleIsNeverIssuedAgain) {
    LiveSceneTable table;
    const std::uint64_t first = table.insert(std::make_shared<PhysicsScene>());
    ASSERT_NE(table.remove(first), nullptr);
    std::set<std::uint64_t> issued{first};
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t handle = table.insert(std::make_shared<PhysicsScene>());
        EXPECT_NE(handle, 0u);
        EXPECT_TRUE(issued.insert(handle).second) << "handle " << handle << " issued twice";
        EXPECT_EQ(table.find(first), nullptr);
        ASSERT_NE(table.remove(handle), nullptr);
    }
}

TEST(Hold, TakesTheWorldsLocksInOrderAndLetsThemGo) {
    const auto world = build_world({0.0f, -9.81f, 0.0f}, nullptr);
    {
        const WorldWrite hold(*world);
        hold.side().last_rope_id = 3;
        EXPECT_EQ(hold.simulation().bodies.len(), 1u);  // the ground body
    }
    // Both locks were let go: a reader and then a writer get them again.
    EXPECT_EQ(WorldRead(*world).side().last_rope_id, 3u);
    SideWrite(*world).side().last_rope_id = 4;
    EXPECT_EQ(SideRead(*world).side().last_rope_id, 4u);
}

// Taking a lock that comes earlier in the order than one already held (or the same lock twice)
// could deadlock against another thread; it fails before it blocks and leaves the held lock usable.
TEST(Hold, ALockTakenOutOfOrderFails) {
    const auto world = build_world({0.0f, -9.81f, 0.0f}, nullptr);
    const auto fails_with_order_violation = [](auto&& take) {
        try {
            take();
            return false;
        } catch (const fendry3d::Panic& failure) {
            return std::string(failure.what()) == "lock order violated";
        }
    };
    {
        const SimulationRead simulation(*world);
        EXPECT_TRUE(fails_with_order_violation([&] { SideRead side(*world); }));
        EXPECT_TRUE(fails_with_order_violation([&] { SimulationRead again(*world); }));
        EXPECT_EQ(simulation.simulation().bodies.len(), 1u);
    }
    {
        const SideRead side(*world);
        EXPECT_TRUE(fails_with_order_violation([&] { SideWrite again(*world); }));
        // A later lock is fine while an earlier one is held.
        EXPECT_EQ(SimulationRead(*world).simulation().bodies.len(), 1u);
    }
    EXPECT_EQ(WorldWrite(*world).simulation().bodies.len(), 1u);
}

TEST(ManifoldRecords, ClearEmptiesTheMapAndTheIdsGoOn) {
    CorvelManifoldInfoMap records;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t id = records.take_id();
        EXPECT_EQ(id, static_cast<std::uint64_t>(i));
        records.insert(id, CorvelManifoldInfo{id + 1, 0, {1, 2, 3}, {}});
    }
    ASSERT_TRUE(records.find(42).has_value());
    EXPECT_EQ(records.find(42)->block_id1, 43u);
    EXPECT_EQ(records.find(42)->block_pos1, (BlockPos{1, 2, 3}));

    records.clear();
    EXPECT_EQ(records.records.size(), 0u);
    EXPECT_FALSE(records.find(42).has_value());
    // A manifold kept from before the clear names an id that no later record takes.
    EXPECT_EQ(records.take_id(), 100u);
}

TEST(ManifoldRecords, IdsStayWithinTheUserWordsThirtyOneBits) {
    CorvelManifoldInfoMap records;
    records.counter = CorvelManifoldInfoMap::ID_MASK;
    EXPECT_EQ(records.take_id(), CorvelManifoldInfoMap::ID_MASK);
    EXPECT_EQ(records.take_id(), 0u);
    EXPECT_EQ(manifold_user_word(CorvelManifoldInfoMap::ID_MASK, true), 0xFFFFFFFFu);
    EXPECT_EQ(manifold_user_word(3, false) >> 1, 3u);
}

TEST(World, ABuiltWorldIsEmptyAndStepsWithItsGravity) {
    const auto world = build_world({0.0f, -9.81f, 0.0f}, nullptr);
    EXPECT_EQ(world->gravity, (fendry3d::Vec3{0.0f, -9.81f, 0.0f}));
    EXPECT_EQ(world->chart_counter.load(), 0u);
    EXPECT_TRUE(world->side_state->read()->chart_data.empty());
    EXPECT_EQ(world->side_state->read()->last_rope_id, 0u);
    EXPECT_EQ(world->report_buffers->size(), 0u);
    EXPECT_EQ(world->manifold_records->counter.load(), 0u);
}

}  // namespace
}  // namespace vlx_brandor
