#pragma once

// A shape of the level collider's kind for geometry tests: no support map, no polygonal features,
// not composite, and every query answered trivially.

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/bounding_volume/bounding_sphere.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/shape/shape.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace test_support {

class LevelLike final : public fendry3d::Shape {
public:
    std::optional<float> cast_local_ray(const fendry3d::Ray&, float, bool) const override { return std::nullopt; }
    std::optional<fendry3d::RayIntersection> cast_local_ray_and_get_normal(const fendry3d::Ray&, float,
                                                                           bool) const override {
        return std::nullopt;
    }
    // The point is its own projection and is marked inside, wherever it lies, even beyond the
    // bounds below.
    fendry3d::PointProjection project_local_point(const fendry3d::Vec3& p, bool) const override { return {p, true}; }
    std::pair<fendry3d::PointProjection, fendry3d::FeatureId> project_local_point_and_get_feature(
        const fendry3d::Vec3& p) const override {
        return {{p, true}, fendry3d::FeatureId::unknown()};
    }
    fendry3d::Aabb compute_local_aabb() const override {
        return {fendry3d::Vec3::repeat(-1.0f), fendry3d::Vec3::repeat(1.0f)};
    }
    fendry3d::BoundingSphere compute_local_bounding_sphere() const override {
        // Radius 2 exceeds the box's half diagonal of about 1.73, so the sphere encloses the local
        // box.
        return {fendry3d::Vec3::zeros(), 2.0f};
    }
    // With no fields to copy, a freshly built object is a complete clone.
    std::unique_ptr<fendry3d::Shape> clone_box() const override { return std::make_unique<LevelLike>(); }
    std::unique_ptr<fendry3d::Shape> scale_dyn(const fendry3d::Vec3&) const override { return nullptr; }
    fendry3d::MassProperties mass_properties(float) const override { return {}; }
    fendry3d::ShapeType shape_type() const override { return fendry3d::ShapeType::Custom; }
    // The custom slot refers to this object without owning it, so the result must not outlive the
    // shape.
    fendry3d::TypedShape as_typed_shape() const override { return {fendry3d::ShapeType::Custom, nullptr, this}; }
    float ccd_thickness() const override { return 0.0f; }
    float ccd_angular_thickness() const override { return 0.0f; }
    bool is_convex() const override { return false; }
};

}  // namespace test_support
