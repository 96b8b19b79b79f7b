/*
 * Runs a query filter against one small scene and checks which colliders it lets through. The
 * scene attaches cubes to a dynamic, a fixed and a kinematic body, leaves one cube without a body
 * and adds a sensor to the dynamic body. Each test sets up a filter and sends collider handles
 * through the scene's helper, which looks up the collider and calls the filter's test. The cases
 * cover flags, excluded handles, collision groups and the custom predicate, which comes after the
 * flags.
 */
#include "engine/brandor/pipeline/query_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/brandor/dynamics/rigid_body_set.hpp"
#include "engine/brandor/geometry/collider_builder.hpp"
#include "engine/brandor/geometry/collider_set.hpp"

namespace brandor {
namespace {

// One collider of each kind the filter tells apart.
struct FilterScene {
    RigidBodySet bodies;
    ColliderSet colliders;
    RigidBodyHandle dynamic_body, fixed_body, kinematic_body;
    ColliderHandle on_dynamic, on_fixed, on_kinematic, loose, sensor_on_dynamic;

    FilterScene() {
        // Bodies go in first because insert_with_parent needs the handle of a body already in the
        // set.
        dynamic_body = bodies.insert(RigidBodyBuilder::dynamic());
        fixed_body = bodies.insert(RigidBodyBuilder::fixed());
        kinematic_body = bodies.insert(RigidBodyBuilder::kinematic_velocity_based());
        ColliderBuilder cube = ColliderBuilder::cuboid(0.5f, 0.5f, 0.5f);
        // The groups are set before the first build, so all four cubes carry the same pair. The
        // sensor below comes from its own builder and keeps the default groups.
        cube.collision_groups = CollisionGroups(0b0001, 0b0010);
        on_dynamic = colliders.insert_with_parent(cube.build(), dynamic_body, bodies);
        on_fixed = colliders.insert_with_parent(cube.build(), fixed_body, bodies);
        on_kinematic = colliders.insert_with_parent(cube.build(), kinematic_body, bodies);
        loose = colliders.insert(cube.build());
        ColliderBuilder sensor = ColliderBuilder::cuboid(1, 1, 1);
        sensor.sensor = true;
        sensor_on_dynamic = colliders.insert_with_parent(sensor.build(), dynamic_body, bodies);
    }

    bool passes(const QueryFilter& filter, ColliderHandle h) const {
        return filter.test(bodies, h, colliders.index(h));
    }
};

struct FlagCase {
    const char* name;
    // Raw bits rather than named constants, so the table also pins the numeric value of each flag.
    uint32_t flags;
    // Expected result for: on dynamic, on fixed, on kinematic, without body, sensor on dynamic.
    bool dynamic, fixed, kinematic, loose, sensor;
};

class QueryFilterFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(QueryFilterFlagsTest, FlagsLeaveOutTheirKind) {
    const FlagCase c = GetParam();
    const FilterScene s;
    QueryFilter filter;
    filter.flags = QueryFilterFlags(c.flags);
    EXPECT_EQ(s.passes(filter, s.on_dynamic), c.dynamic);
    EXPECT_EQ(s.passes(filter, s.on_fixed), c.fixed);
    EXPECT_EQ(s.passes(filter, s.on_kinematic), c.kinematic);
    EXPECT_EQ(s.passes(filter, s.loose), c.loose);
    EXPECT_EQ(s.passes(filter, s.sensor_on_dynamic), c.sensor);
}

// A collider without a body is treated like one on a fixed body: exclude_fixed drops both, and
// only_fixed keeps both. The combined rows are unions of single bits, so 0x3 = 0x1 | 0x2 drops
// fixed, loose and kinematic, leaving the dynamic cube and its sensor. Being a sensor is
// independent of the body kind, so exclude_dynamic drops the sensor too.
INSTANTIATE_TEST_SUITE_P(
    Flags, QueryFilterFlagsTest,
    ::testing::Values(FlagCase{"empty", 0x0, true, true, true, true, true},
                      FlagCase{"exclude_fixed", 0x1, true, false, true, false, true},
                      FlagCase{"exclude_kinematic", 0x2, true, true, false, true, true},
                      FlagCase{"exclude_dynamic", 0x4, false, true, true, true, false},
                      FlagCase{"exclude_sensors", 0x8, true, true, true, true, false},
                      FlagCase{"exclude_solids", 0x10, false, false, false, false, true},
                      FlagCase{"only_dynamic", 0x3, true, false, false, false, true},
                      FlagCase{"only_kinematic", 0x5, false, false, true, false, false},
                      FlagCase{"only_fixed", 0x6, false, true, false, true, false}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(QueryFilter, FlagValues) {
    EXPECT_EQ(QueryFilterFlags::ONLY_DYNAMIC, QueryFilterFlags::EXCLUDE_FIXED | QueryFilterFlags::EXCLUDE_KINEMATIC);
    EXPECT_EQ(QueryFilterFlags::ONLY_KINEMATIC, QueryFilterFlags::EXCLUDE_FIXED | QueryFilterFlags::EXCLUDE_DYNAMIC);
    EXPECT_EQ(QueryFilterFlags::ONLY_FIXED, QueryFilterFlags::EXCLUDE_KINEMATIC | QueryFilterFlags::EXCLUDE_DYNAMIC);
}

TEST(QueryFilter, ExcludedColliderAndBody) {
    const FilterScene s;
    QueryFilter filter;
    filter.exclude_collider = s.on_fixed;
    EXPECT_FALSE(s.passes(filter, s.on_fixed));
    EXPECT_TRUE(s.passes(filter, s.on_dynamic));

    // Starts from a fresh filter, so the collider excluded above cannot affect the body checks.
    // Excluding a body drops everything attached to it, here both the cube and the sensor.
    filter = {};
    filter.exclude_rigid_body = s.dynamic_body;
    EXPECT_FALSE(s.passes(filter, s.on_dynamic));
    EXPECT_FALSE(s.passes(filter, s.sensor_on_dynamic));
    EXPECT_TRUE(s.passes(filter, s.on_kinematic));
    EXPECT_TRUE(s.passes(filter, s.loose));
}

TEST(QueryFilter, GroupsMustMeetBothWaysUnlessBothUseOrMode) {
    const FilterScene s;  // the cubes belong to group 1 and look at group 2
    struct Case {
        CollisionGroups groups;
        bool passes;
    };
    // The cube has memberships 0b0001 and filter 0b0010. In the first case 0b0010 & 0b0010 and
    // 0b0001 & 0b0001 are both non-zero, so it passes. The second fails because 0b0100 misses the
    // cube's membership, the third because 0b0100 misses the cube's filter. The fourth repeats
    // those masks with or-mode on the query side alone, which is not enough.
    for (const Case c : {Case{{0b0010, 0b0001}, true}, Case{{0b0010, 0b0100}, false}, Case{{0b0100, 0b0001}, false},
                         Case{{0b0100, 0b0001, InteractionTestMode::Or}, false}}) {
        QueryFilter filter;
        filter.groups = c.groups;
        EXPECT_EQ(s.passes(filter, s.on_dynamic), c.passes);
    }

    // Both sides in or-mode: one meeting is enough.
    FilterScene or_scene;
    or_scene.colliders.get_mut(or_scene.on_dynamic)->collision_groups.test_mode = InteractionTestMode::Or;
    QueryFilter filter;
    // The query's membership 0b0100 misses the cube's filter 0b0010, but its filter 0b0001 meets
    // the cube's membership. With the filter 0b1000 below, neither direction meets, so even
    // or-mode rejects it.
    filter.groups = CollisionGroups(0b0100, 0b0001, InteractionTestMode::Or);
    EXPECT_TRUE(or_scene.passes(filter, or_scene.on_dynamic));
    filter.groups = CollisionGroups(0b0100, 0b1000, InteractionTestMode::Or);
    EXPECT_FALSE(or_scene.passes(filter, or_scene.on_dynamic));
}

TEST(QueryFilter, PredicateHasTheLastWord) {
    const FilterScene s;
    QueryFilter filter;
    int calls = 0;
    // The lambda captures the counter by reference, so calls made through the filter show up in
    // this test's variable.
    filter.predicate = [&](ColliderHandle h, const Collider&) {
        ++calls;
        return h == s.on_fixed;
    };
    EXPECT_TRUE(s.passes(filter, s.on_fixed));
    EXPECT_FALSE(s.passes(filter, s.on_dynamic));
    // A collider already left out by the flags is not shown to the predicate.
    filter.flags = QueryFilterFlags::EXCLUDE_FIXED;
    EXPECT_FALSE(s.passes(filter, s.on_fixed));
    // The first two checks make one call each; the third is rejected by the flag before the
    // predicate runs, even though the predicate would have accepted that collider.
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace brandor
