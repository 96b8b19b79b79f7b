#include "fendry3d/shape/shape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "fendry3d/panic.hpp"
#include "fendry3d/shape/cuboid.hpp"
#include "fendry3d/shape/shape_type.hpp"
#include "tests/support/expect.hpp"

namespace fendry3d {
namespace {

using test_support::expect_vec_near;

// A custom shape of the kind the level collider is: an off-centre box that implements only what
// the interface requires and leaves every posed query and bound to the interface's defaults.
class OffsetBox final : public Shape {
public:
    explicit OffsetBox(const Aabb& box) : box_(box) {}

    std::optional<float> cast_local_ray(const Ray& ray, float max_time, bool solid) const override {
        return box_.cast_local_ray(ray, max_time, solid);
    }
    std::optional<RayIntersection> cast_local_ray_and_get_normal(const Ray& ray, float max_time,
                                                                 bool solid) const override {
        // ray_aabb yields the time and the normal together; the feature stays unknown because this
        // shape has no feature numbering of its own.
        const auto hit = ray_aabb(box_, ray, max_time, solid);
        if (!hit) return std::nullopt;
        return RayIntersection{hit->time, hit->normal, FeatureId::unknown()};
    }
    PointProjection project_local_point(const Vec3& point, bool solid) const override {
        const AabbProjection proj = box_.do_project_local_point(point, solid);
        return {proj.point, proj.inside};
    }
    std::pair<PointProjection, FeatureId> project_local_point_and_get_feature(const Vec3& point) const override {
        // Passing solid as false asks for the hollow treatment, so a point within the box is
        // projected to its surface rather than returned as it is.
        return {project_local_point(point, false), FeatureId::unknown()};
    }
    Aabb compute_local_aabb() const override { return box_; }
    BoundingSphere compute_local_bounding_sphere() const override {
        // Half the box diagonal is the smallest radius that reaches the corners from the centre.
        // For the box used below the half extents are (1, 1, 0.5), which gives 1.5.
        return {box_.center(), box_.half_extents().norm()};
    }
    std::unique_ptr<Shape> clone_box() const override { return std::make_unique<OffsetBox>(*this); }
    // The scale is ignored and null is returned, so a caller of this override has to handle
    // getting no shape.
    std::unique_ptr<Shape> scale_dyn(const Vec3&) const override { return nullptr; }
    MassProperties mass_properties(float) const override { return MassProperties::zero(); }
    ShapeType shape_type() const override { return ShapeType::Custom; }
    // The cuboid slot stays null and the custom slot points back at this object. The pointer does
    // not own anything and is valid only while the shape lives.
    TypedShape as_typed_shape() const override { return {ShapeType::Custom, nullptr, this}; }
    float ccd_thickness() const override { return 0.25f; }
    float ccd_angular_thickness() const override { return 0.39269909f; }
    bool is_convex() const override { return false; }

private:
    Aabb box_;
};

TEST(ShapeType, NumbersAndPrintedNames) {
    static_assert(sizeof(ShapeType) == 1);
    // The position in this list is the numeric value of the enumerator, so reordering either side
    // breaks the loop below.
    const char* names[] = {"Ball",
                           "Cuboid",
                           "Capsule",
                           "Segment",
                           "Triangle",
                           "Voxels",
                           "TriMesh",
                           "Polyline",
                           "HalfSpace",
                           "HeightField",
                           "Compound",
                           "ConvexPolyhedron",
                           "Cylinder",
                           "Cone",
                           "RoundCuboid",
                           "RoundTriangle",
                           "RoundCylinder",
                           "RoundCone",
                           "RoundConvexPolyhedron",
                           "Custom"};
    // Values 0 to 19 are cast straight from the number, which catches an enumerator inserted in
    // the middle as well as a misspelt name.
    for (std::uint8_t n = 0; n < 20; ++n) {
        EXPECT_EQ(to_string(static_cast<ShapeType>(n)), names[n]);
    }
    EXPECT_EQ(static_cast<int>(ShapeType::Cuboid), 1);
    EXPECT_EQ(static_cast<int>(ShapeType::Custom), 19);
    std::ostringstream printed;
    printed << ShapeType::RoundConvexPolyhedron << " " << ShapeType::Custom;
    EXPECT_EQ(printed.str(), "RoundConvexPolyhedron Custom");
}

TEST(SharedShape, CopiesShareOneImmutableShape) {
    SharedShape shape = SharedShape::cuboid(0.5f, 1, 2);
    EXPECT_EQ(shape.use_count(), 1);
    {
        // The copy lives only in this block; the count rises to 2 here and must be back at 1 after
        // the closing brace.
        const SharedShape copy = shape;
        EXPECT_TRUE(copy.ptr_eq(shape));
        EXPECT_EQ(shape.use_count(), 2);
        EXPECT_EQ(copy->shape_type(), ShapeType::Cuboid);
    }
    EXPECT_EQ(shape.use_count(), 1);
    ASSERT_NE(shape->as_cuboid(), nullptr);
    EXPECT_EQ(shape->as_cuboid()->half_extents, Vec3(0.5f, 1, 2));
    static_assert(std::is_same_v<decltype(*shape), const Shape&>, "a shared shape is read-only");

    // Two shapes built alike are still two shapes.
    EXPECT_FALSE(SharedShape::cuboid(0.5f, 1, 2).ptr_eq(shape));
    // The last holder frees it.
    std::weak_ptr<const Shape> watch = shape.ptr();
    { const SharedShape last = std::move(shape); }
    // The move left the block-scoped holder as the sole owner, so it released the shape at its
    // closing brace. The weak pointer observes this without keeping the shape alive.
    EXPECT_TRUE(watch.expired());
}

TEST(SharedShape, RefusesToHoldNothing) {
    try {
        SharedShape empty{std::shared_ptr<const Shape>()};
        // Reached only if the constructor returns normally; the expected path jumps to the handler
        // with the panic text.
        FAIL() << "a null shape was accepted";
    } catch (const Panic& failure) {
        EXPECT_STREQ(failure.what(), "a shared shape needs a shape");
    }
}

TEST(Shape, CustomShapeGetsPosedQueriesAndBoundsFromTheInterface) {
    const Aabb box(Vec3(1, 0, 0), Vec3(3, 2, 1));
    const SharedShape shared = SharedShape::make(OffsetBox(box));
    const Shape& shape = *shared;
    const Pose pose(Quat::from_axis_angle(Vec3(0, 0, 1), PI / 2), Vec3(10, 0, 0));

    EXPECT_EQ(shape.shape_type(), ShapeType::Custom);
    EXPECT_EQ(shape.as_cuboid(), nullptr);
    EXPECT_NE(shape.downcast<OffsetBox>(), nullptr);
    EXPECT_EQ(shape.as_typed_shape().custom, &shape);
    EXPECT_EQ(shape.as_typed_shape().cuboid, nullptr);
    EXPECT_EQ(shape.as_support_map(), nullptr);
    EXPECT_FALSE(shape.as_polygonal_feature_map().has_value());
    EXPECT_FALSE(shape.feature_normal_at_point(FeatureId::face(0), Vec3()).has_value());
    EXPECT_EQ(shape.clone_dyn()->compute_local_aabb(), box);

    // A quarter turn about z maps (x, y) to (−y, x): the box spans x 8 … 10, y 1 … 3.
    const Aabb moved = shape.compute_aabb(pose);
    expect_vec_near(moved.mins, Vec3(8, 1, 0));
    expect_vec_near(moved.maxs, Vec3(10, 3, 1));
    const Aabb swept = shape.compute_swept_aabb(Pose::identity(), pose);
    expect_vec_near(swept.mins, Vec3(1, 0, 0));
    expect_vec_near(swept.maxs, Vec3(10, 3, 1));
    expect_vec_near(shape.compute_bounding_sphere(pose).center, Vec3(9, 2, 0.5f));

    // The world point (9, 5, 0.5) is local (5, 1, 0.5): 2 beyond the +x face.
    const Vec3 outside(9, 5, 0.5f);
    const PointProjection proj = shape.project_point(pose, outside, true);
    EXPECT_FALSE(proj.inside);
    expect_vec_near(proj.point, Vec3(9, 3, 0.5f));
    EXPECT_NEAR(shape.distance_to_point(pose, outside, true), 2.0f, 1e-5f);
    EXPECT_FALSE(shape.project_point_with_max_dist(pose, outside, true, 1.5f).has_value());
    ASSERT_TRUE(shape.project_point_with_max_dist(pose, outside, true, 2.5f).has_value());
    EXPECT_FALSE(shape.contains_point(pose, outside));
    EXPECT_TRUE(shape.contains_point(pose, Vec3(9, 2, 0.5f)));
    // Inside a hollow shape the distance is negative: (9, 1.5, 0.5) is local (1.5, 1, 0.5).
    EXPECT_NEAR(shape.distance_to_point(pose, Vec3(9, 1.5f, 0.5f), false), -0.5f, 1e-5f);

    // A ray falling along −y in the world travels along −x in the shape's frame.
    const Ray ray(Vec3(9, 6, 0.5f), Vec3(0, -1, 0));
    ASSERT_TRUE(shape.cast_ray(pose, ray, 10, true).has_value());
    EXPECT_NEAR(*shape.cast_ray(pose, ray, 10, true), 3.0f, 1e-5f);
    const auto hit = shape.cast_ray_and_get_normal(pose, ray, 10, true);
    ASSERT_TRUE(hit.has_value());
    expect_vec_near(hit->normal, Vec3(0, 1, 0));
    EXPECT_TRUE(shape.intersects_ray(pose, ray, 10));
    EXPECT_FALSE(shape.intersects_ray(pose, ray, 2.5f));
}

// Tables that key shapes without holding them (the portal rims' bars) rely on an identity that no
// later shape takes over, even one that reuses the freed memory.
TEST(ShapeIdentity, NoTwoShapesShareOneEvenAtTheSameAddress) {
    const SharedShape first = SharedShape::cuboid(1.0f, 1.0f, 1.0f);
    const Cuboid copy = *first->as_cuboid();
    EXPECT_NE(copy.identity(), first->identity());

    // A freed shape's memory usually goes to the next shape of that size (not under ASan, which
    // holds freed memory back); either way the new shape's number is new.
    std::uint64_t freed_identity = 0;
    {
        const auto gone = std::make_unique<Cuboid>(Vec3(0.5f, 0.5f, 0.5f));
        freed_identity = gone->identity();
    }
    for (int k = 0; k < 64; ++k) {
        const auto next = std::make_unique<Cuboid>(Vec3(0.5f, 0.5f, 0.5f));
        EXPECT_GT(next->identity(), freed_identity);
    }
}

}  // namespace
}  // namespace fendry3d
