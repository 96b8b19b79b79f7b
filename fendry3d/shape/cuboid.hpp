#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/shape/polygonal_feature.hpp"
#include "fendry3d/shape/polygonal_feature_map.hpp"
#include "fendry3d/shape/segment.hpp"
#include "fendry3d/shape/shape.hpp"

namespace fendry3d {

// A box spanning −half_extents … +half_extents around its local origin along its local axes. The
// engine's boxes, rope segments, portal rims and block boxes are all cuboids. No check is made on
// the half extents.
class Cuboid final : public Shape, public PolygonalFeatureMap {
public:
    // Half the box's size along each local axis, metres.
    Vec3 half_extents;

    explicit Cuboid(const Vec3& half_extents_) : half_extents(half_extents_) {}

    // The corner furthest along `dir`. A direction component of −0.0 counts as negative.
    Vec3 local_support_point(const Vec3& dir) const override {
        return {std::copysign(half_extents.x, dir.x), std::copysign(half_extents.y, dir.y),
                std::copysign(half_extents.z, dir.z)};
    }
    Vec3 local_support_point_toward(const Vec3& unit_dir) const override { return local_support_point(unit_dir); }

    // The face whose outward normal is closest to `dir` (ties go to the lower axis; a zero
    // component counts by its sign bit), with vertex, edge and face identifiers.
    PolygonalFeature support_face(const Vec3& dir) const;
    // The same face; the name the cuboid contact manifold uses.
    PolygonalFeature support_feature(const Vec3& dir) const { return support_face(dir); }
    // The unit outward normal of a face, edge or vertex; nothing for `Unknown`. A face number
    // above 5 panics with "index out of bounds".
    static std::optional<Vec3> feature_normal(const FeatureId& feature);
    // The edge most aligned with `dir`: it runs along the axis of the smallest |dir| component.
    Segment local_support_edge_segment(const Vec3& dir) const;
    // The cuboid with its half extents multiplied by `scale`, component by component (signs kept).
    Cuboid scaled(const Vec3& scale) const { return Cuboid(half_extents.component_mul(scale)); }
    // The box −half_extents … +half_extents.
    Aabb local_aabb() const { return {-half_extents, half_extents}; }

    // Ray casts.
    std::optional<float> cast_local_ray(const Ray& ray, float max_time, bool solid) const override;
    std::optional<RayIntersection> cast_local_ray_and_get_normal(const Ray& ray, float max_time,
                                                                 bool solid) const override;

    // Point queries.
    PointProjection project_local_point(const Vec3& point, bool solid) const override;
    std::pair<PointProjection, FeatureId> project_local_point_and_get_feature(const Vec3& point) const override;
    float distance_to_local_point(const Vec3& point, bool solid) const override;
    // Closed: points on the boundary are contained.
    bool contains_local_point(const Vec3& point) const override;

    // Shape operations.
    Aabb compute_local_aabb() const override { return local_aabb(); }
    BoundingSphere compute_local_bounding_sphere() const override;
    std::unique_ptr<Shape> clone_box() const override { return std::make_unique<Cuboid>(*this); }
    std::unique_ptr<Shape> clone_dyn() const override { return std::make_unique<Cuboid>(*this); }
    std::unique_ptr<Shape> scale_dyn(const Vec3& scale) const override {
        return std::make_unique<Cuboid>(scaled(scale));
    }
    Aabb compute_aabb(const Pose& pose) const override;
    BoundingSphere compute_bounding_sphere(const Pose& pose) const override;
    MassProperties mass_properties(float density) const override;
    ShapeType shape_type() const override { return ShapeType::Cuboid; }
    TypedShape as_typed_shape() const override { return {ShapeType::Cuboid, this, nullptr}; }
    float ccd_thickness() const override;
    // A quarter turn, radians.
    float ccd_angular_thickness() const override { return PI / 2.0f; }
    bool is_convex() const override { return true; }
    const SupportMap* as_support_map() const override { return this; }
    std::optional<PolygonalFeatureMapRef> as_polygonal_feature_map() const override {
        return PolygonalFeatureMapRef{this, 0.0f};
    }
    // The normal of the feature; the point is not needed on a box.
    std::optional<Vec3> feature_normal_at_point(const FeatureId& feature, const Vec3& /*point*/) const override {
        return feature_normal(feature);
    }
    Aabb compute_swept_aabb(const Pose& start, const Pose& end) const override {
        return compute_aabb(start).merged(compute_aabb(end));
    }

    // Polygonal features.
    PolygonalFeature local_support_feature(const Vec3& dir) const override { return support_face(dir); }
    bool is_convex_polyhedron() const override { return false; }
};

}  // namespace fendry3d
