/*
 * Builds level colliders through the world and level factories and asks them what the fendry3d
 * engine asks of a shape: boxes, spheres, mass, copies and type views. Answers are compared with
 * values worked out by hand, exactly where no rounding comes in. Queries the collider does not
 * answer must panic, and panic_message turns the panic into its text. No scene or JNI environment
 * is needed, so each test stands alone.
 */
#include "brandor/src/collider.hpp"

#include "fendry3d/shape/cuboid.hpp"
#include "tests/support/expect.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The level collider as the engine sees it through the shape interface.

namespace vlx_brandor {
namespace {

using fendry3d::Aabb;
using fendry3d::Pose;
using fendry3d::Quat;
using fendry3d::Ray;
using fendry3d::Vec3;
using test_support::expect_vec_near;
using test_support::panic_message;

// A quarter turn about the vertical (y) axis.
Quat quarter_turn_about_y() { return Quat{0.0f, std::sqrt(0.5f), 0.0f, std::sqrt(0.5f)}; }

// Level 7 of chart 3. The box is 4 × 2 × 1 with its centre at (1.5, 1, 0.5), so swapped axes or an
// unturned centre change the result.
LevelCollider bounded_level() {
    return LevelCollider::level(7, 3).with_local_bounds(Aabb(Vec3{-0.5f, 0.0f, 0.0f}, Vec3{3.5f, 2.0f, 1.0f}));
}

TEST(LevelCollider, TheThreeFormsCarryTheirIdsChartAndWorldFlag) {
    const LevelCollider world = LevelCollider::world(5);
    EXPECT_FALSE(world.sub_level_id.has_value());
    EXPECT_FALSE(world.local_bounds.has_value());
    EXPECT_EQ(world.chart_id, 5);
    EXPECT_TRUE(world.is_world);

    const LevelCollider level = LevelCollider::level(42, 9);
    // The id is optional, and comparing an empty optional with 42 is false, so this also checks
    // that the id is present.
    EXPECT_EQ(level.sub_level_id, 42u);
    EXPECT_FALSE(level.local_bounds.has_value());
    EXPECT_EQ(level.chart_id, 9);
    EXPECT_FALSE(level.is_world);

    // Host ids are sign-extended.
    EXPECT_EQ(LevelCollider::level(-1, 0).sub_level_id, 0xFFFFFFFFFFFFFFFFull);
    // The smallest 32-bit id, 0x80000000, gains 32 leading one bits and becomes
    // 0xFFFFFFFF80000000.
    EXPECT_EQ(LevelCollider::level(-2147483648LL, 0).sub_level_id, 0xFFFFFFFF80000000ull);
}

TEST(LevelCollider, TheWorldBoxSpansThirtyMillionMetresEveryWay) {
    const LevelCollider world = LevelCollider::world(0);
    // 3.0e7 lies between 2^24 and 2^25, where floats are 2 apart, and it is even, so it is held
    // exactly and can be compared with equality.
    const Aabb expected(Vec3::repeat(-3.0e7f), Vec3::repeat(3.0e7f));
    EXPECT_EQ(world.compute_local_aabb(), expected);
    EXPECT_EQ(world.compute_aabb(Pose::identity()), expected);
    EXPECT_EQ(world.compute_local_bounding_sphere().radius, 3.0e7f);
    EXPECT_EQ(world.compute_local_bounding_sphere().center, Vec3::zeros());

    // Under any pose the box is centred on the pose's translation.
    const std::vector<Pose> poses = {
        Pose{Quat::identity(), Vec3{100.0f, -20.0f, 3.0f}},
        Pose{quarter_turn_about_y(), Vec3{-5.0f, 0.0f, 1.0e6f}},
        Pose{Quat{0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f}, Vec3{1.0f, 2.0f, 3.0f}},
    };
    for (const Pose& pose : poses) {
        const Aabb box = world.compute_aabb(pose);
        // Floats are 2 apart near 3.0e7 and 4 apart beyond 2^25, which a tilted box reaches, so a
        // centre worked out from such corners can be metres off. Hence the tolerance of 8.
        expect_vec_near(box.center(), pose.translation, 8.0, "world box centre");
        // A turned cube needs an upright box at least as large as itself, so only a lower limit
        // holds for all the poses; the tilted one gives a larger box.
        EXPECT_GE(box.half_extents().min_component(), 3.0e7f);
        EXPECT_EQ(world.compute_bounding_sphere(pose).center, pose.translation);
        // The sphere keeps its radius under every pose, while the box grows when tilted.
        EXPECT_EQ(world.compute_bounding_sphere(pose).radius, 3.0e7f);
    }
}

TEST(LevelCollider, ASubLevelBoxTurnsAndMovesWithItsPose) {
    const LevelCollider level = bounded_level();
    EXPECT_EQ(level.compute_local_aabb(), Aabb(Vec3{-0.5f, 0.0f, 0.0f}, Vec3{3.5f, 2.0f, 1.0f}));

    // Local centre (1.5, 1, 0.5) turns to (0.5, 1, −1.5); half extents (2, 1, 0.5) to (0.5, 1, 2).
    const Pose pose{quarter_turn_about_y(), Vec3{10.0f, 20.0f, 30.0f}};
    // The turn takes (x, y, z) to (z, y, −x), and the translation is added afterwards: (0.5, 1,
    // −1.5) + (10, 20, 30) = (10.5, 21, 28.5). The tolerance covers the rounded square root in the
    // quaternion.
    const Aabb box = level.compute_aabb(pose);
    expect_vec_near(box.center(), Vec3{10.5f, 21.0f, 28.5f}, 1e-5, "centre");
    expect_vec_near(box.half_extents(), Vec3{0.5f, 1.0f, 2.0f}, 1e-5, "half extents");

    // Radius 1 around the pose's translation, whatever the bounds.
    EXPECT_EQ(level.compute_local_bounding_sphere().radius, 1.0f);
    EXPECT_EQ(level.compute_local_bounding_sphere().center, Vec3::zeros());
    // The sphere sits at (10, 20, 30), not at the box centre (10.5, 21, 28.5), because it does not
    // follow the offset of the bounds.
    EXPECT_EQ(level.compute_bounding_sphere(pose).center, pose.translation);
    EXPECT_EQ(level.compute_bounding_sphere(pose).radius, 1.0f);
}

TEST(LevelCollider, TheSweptBoxJoinsTheBoxesAtBothPoses) {
    const LevelCollider level = bounded_level();
    const Pose start{Quat::identity(), Vec3{0.0f, 0.0f, 0.0f}};
    const Pose end{quarter_turn_about_y(), Vec3{5.0f, -3.0f, 0.0f}};
    // The start box is x −0.5 .. 3.5, y 0 .. 2, z 0 .. 1 and the end box x 5 .. 6, y −3 .. −1, z
    // −3.5 .. 0.5, so the joined box is about x −0.5 .. 6, y −3 .. 2, z −3.5 .. 1.
    EXPECT_EQ(level.compute_swept_aabb(start, end), level.compute_aabb(start).merged(level.compute_aabb(end)));
}

TEST(LevelCollider, BoxQueriesFailUntilALevelHasBounds) {
    const LevelCollider level = LevelCollider::level(1, 0);
    // The posed and swept queries fail with the local query's message, so a caller sees the same
    // text whichever of the three it used.
    const std::string expected = "compute_local_aabb called before bounds were set";
    EXPECT_EQ(panic_message([&] { (void)level.compute_local_aabb(); }), expected);
    EXPECT_EQ(panic_message([&] { (void)level.compute_aabb(Pose::identity()); }), expected);
    EXPECT_EQ(panic_message([&] { (void)level.compute_swept_aabb(Pose::identity(), Pose::identity()); }), expected);
    // Its sphere needs no bounds.
    EXPECT_EQ(level.compute_local_bounding_sphere().radius, 1.0f);
}

TEST(LevelCollider, EveryRayCastAndPointQueryFails) {
    const LevelCollider level = bounded_level();
    const Ray ray(Vec3::zeros(), Vec3{1.0f, 0.0f, 0.0f});
    const Pose pose = Pose::identity();
    const Vec3 point{0.5f, 0.5f, 0.5f};
    // Each call is wrapped in a lambda so that it runs inside panic_message and not while the list
    // is built. The lambdas hold references to the locals above, which must outlive the list.
    const std::vector<std::pair<const char*, std::function<void()>>> queries = {
        {"cast_local_ray", [&] { (void)level.cast_local_ray(ray, 1.0f, true); }},
        {"cast_local_ray_and_get_normal", [&] { (void)level.cast_local_ray_and_get_normal(ray, 1.0f, true); }},
        {"intersects_local_ray", [&] { (void)level.intersects_local_ray(ray, 1.0f); }},
        {"cast_ray", [&] { (void)level.cast_ray(pose, ray, 1.0f, true); }},
        {"cast_ray_and_get_normal", [&] { (void)level.cast_ray_and_get_normal(pose, ray, 1.0f, true); }},
        {"intersects_ray", [&] { (void)level.intersects_ray(pose, ray, 1.0f); }},
        {"project_local_point_with_max_dist",
         [&] { (void)level.project_local_point_with_max_dist(point, true, 1.0f); }},
        {"project_point_with_max_dist", [&] { (void)level.project_point_with_max_dist(pose, point, true, 1.0f); }},
        {"project_local_point", [&] { (void)level.project_local_point(point, true); }},
        {"project_local_point_and_get_feature", [&] { (void)level.project_local_point_and_get_feature(point); }},
        {"distance_to_local_point", [&] { (void)level.distance_to_local_point(point, true); }},
        {"contains_local_point", [&] { (void)level.contains_local_point(point); }},
        {"project_point", [&] { (void)level.project_point(pose, point, true); }},
        {"distance_to_point", [&] { (void)level.distance_to_point(pose, point, true); }},
        {"project_point_and_get_feature", [&] { (void)level.project_point_and_get_feature(pose, point); }},
        {"contains_point", [&] { (void)level.contains_point(pose, point); }},
    };
    // Guards the list itself: an entry lost in an edit fails here, and a new query needs the count
    // raised.
    ASSERT_EQ(queries.size(), 16u);
    for (const auto& [name, query] : queries) EXPECT_EQ(panic_message(query), "not yet implemented") << name;

    // Through the shape interface too, as the engine would call them.
    const fendry3d::Shape& shape = level;
    // A method that only hid the base one would pass the list above, but here the base version
    // would run instead.
    EXPECT_EQ(panic_message([&] { (void)shape.cast_ray(pose, ray, 1.0f, false); }), "not yet implemented");
    EXPECT_EQ(panic_message([&] { (void)shape.contains_point(pose, point); }), "not yet implemented");
}

TEST(LevelCollider, CopiesKeepAllFourFieldsAndIgnoreScale) {
    const LevelCollider level = bounded_level();
    const fendry3d::Shape& shape = level;
    // The copies are pushed one by one because a braced list copies its elements, and a unique_ptr
    // cannot be copied.
    const std::vector<std::unique_ptr<fendry3d::Shape>> copies = [&] {
        std::vector<std::unique_ptr<fendry3d::Shape>> out;
        out.push_back(shape.clone_box());
        out.push_back(shape.clone_dyn());
        out.push_back(shape.scale_dyn(Vec3::repeat(2.0f)));
        // A mirrored, a zero and a stretched axis at once: the scale is neither applied to the
        // bounds nor refused.
        out.push_back(shape.scale_dyn(Vec3{-1.0f, 0.0f, 5.0f}));
        return out;
    }();
    for (const auto& copy : copies) {
        ASSERT_NE(copy, nullptr);
        const LevelCollider* typed = as_level_collider(*copy);
        ASSERT_NE(typed, nullptr);
        // The copy must be an object of its own, equal in value, since its owner will destroy it
        // apart from the original.
        EXPECT_NE(typed, &level);
        EXPECT_EQ(*typed, level);
    }
    // The original is a temporary that dies at the end of this statement, so the copy is compared
    // after its source is gone. It also covers a collider with no id and no bounds.
    const std::unique_ptr<fendry3d::Shape> world_copy = LevelCollider::world(4).clone_box();
    EXPECT_EQ(*as_level_collider(*world_copy), LevelCollider::world(4));
}

TEST(LevelCollider, HasNoMassAtAnyDensity) {
    const LevelCollider level = bounded_level();
    for (const float density : {0.0f, 1.0f, 1000.0f}) EXPECT_TRUE(level.mass_properties(density).is_zero());
    // Added to a body's other mass properties it leaves them unchanged.
    const fendry3d::MassProperties body =
        fendry3d::MassProperties::create(Vec3{0.25f, -1.0f, 2.0f}, 12.0f, Vec3{2.0f, 3.0f, 4.0f});
    // Compared exactly, because adding zero mass must hand back the body's own values, not ones
    // recombined with rounding.
    const fendry3d::MassProperties sum = body + level.mass_properties(1.0f);
    EXPECT_EQ(sum.inverse_mass, body.inverse_mass);
    EXPECT_EQ(sum.local_center, body.local_center);
    EXPECT_EQ(sum.inverse_principal_inertia, body.inverse_principal_inertia);
}

TEST(LevelCollider, IsACustomShapeWithoutConvexViews) {
    const LevelCollider level = bounded_level();
    EXPECT_EQ(level.shape_type(), fendry3d::ShapeType::Custom);
    // Pins the number behind the enumerator, so a kind inserted before Custom is noticed here.
    EXPECT_EQ(static_cast<int>(level.shape_type()), 19);
    const fendry3d::TypedShape typed = level.as_typed_shape();
    EXPECT_EQ(typed.type, fendry3d::ShapeType::Custom);
    // The typed view points back at the level itself and owns nothing, so it must not outlive the
    // level.
    EXPECT_EQ(typed.custom, &level);
    EXPECT_EQ(typed.cuboid, nullptr);
    EXPECT_EQ(level.ccd_thickness(), 0.25f);
    EXPECT_EQ(level.ccd_angular_thickness(), 0.39269909f);
    EXPECT_FALSE(level.is_convex());
    // Views the shape does not have come back as null or an empty optional, not as the panic of
    // the ray and point queries, so code may ask for them on a level.
    EXPECT_EQ(level.as_support_map(), nullptr);
    EXPECT_FALSE(level.as_polygonal_feature_map().has_value());
    EXPECT_FALSE(level.feature_normal_at_point(fendry3d::FeatureId::face(0), Vec3::zeros()).has_value());
    EXPECT_EQ(level.as_cuboid(), nullptr);
}

TEST(LevelCollider, IsToldFromOtherShapesByKindAndType) {
    const LevelCollider level = LevelCollider::world(0);
    // The cast gives the address of the shape passed in, not a copy; a shape of another kind gives
    // null, as the cuboid below shows.
    EXPECT_EQ(as_level_collider(level), &level);
    const fendry3d::Cuboid cuboid(Vec3::repeat(0.5f));
    EXPECT_EQ(as_level_collider(cuboid), nullptr);
    // The type is still recognised once the level is held by a shared shape, and id 7 shows that
    // its fields came along.
    const fendry3d::SharedShape shared = fendry3d::SharedShape::make(bounded_level());
    ASSERT_NE(as_level_collider(*shared), nullptr);
    EXPECT_EQ(as_level_collider(*shared)->sub_level_id, 7u);
}

}  // namespace
}  // namespace vlx_brandor
