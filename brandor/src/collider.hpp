#pragma once

// The level collider: the shape every voxel level carries as its collider's shape (a chart's static
// world, each sub-level and each kinematic contraption), and the rebuild of a level record's
// collider shapes from its block bounds and origin.
//
// The shape holds no blocks. It tells the broad phase where the level is and tells the dispatcher
// chain which level it is; the level dispatcher reads the blocks from the level's sections and
// octrees. It is immutable once built: new bounds mean a new shape.

#include "brandor/src/level_record.hpp"
#include "fendry3d/shape/shape.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vlx_brandor {

}  // namespace vlx_brandor

namespace brandor {
class World;
}  // namespace brandor

namespace vlx_brandor {


// Half the side of the world collider's box, and its bounding-sphere radius, metres: a chart's world
// overlaps every collider of its chart in the broad phase.
inline constexpr float WORLD_EXTENT = 30'000'000.0f;

// The failure of every ray cast and point query on a level collider: no query path of the library
// may ask a level for them.
inline constexpr const char* LEVEL_QUERY_NOT_IMPLEMENTED = "not yet implemented";
// The failure of a box query on a sub-level or contraption collider whose bounds are not known yet.
inline constexpr const char* LEVEL_BOUNDS_NOT_SET = "compute_local_aabb called before bounds were set";

// The shape of a voxel level's collider, of kind `Custom`.
class LevelCollider final : public fendry3d::Shape {
public:
    // The host's id of the sub-level or contraption, sign-extended to 64 bits; absent for a chart's
    // world.
    std::optional<std::uint64_t> sub_level_id;
    // The level's box in its body's frame, metres; absent until its block bounds and origin are
    // known, and always for the world.
    std::optional<fendry3d::Aabb> local_bounds;
    // The chart the level belongs to.
    std::uint16_t chart_id = 0;
    // True only for a chart's static world.
    bool is_world = false;

    LevelCollider(std::optional<std::uint64_t> sub_level_id_, std::optional<fendry3d::Aabb> local_bounds_,
                  std::uint16_t chart_id_, bool is_world_)
        : sub_level_id(sub_level_id_), local_bounds(local_bounds_), chart_id(chart_id_), is_world(is_world_) {}

    // The static world of chart `chart_id`.
    static LevelCollider world(std::uint16_t chart_id) { return {std::nullopt, std::nullopt, chart_id, true}; }
    // The collider of a sub-level or contraption with host id `host_id`, before its bounds are known.
    static LevelCollider level(std::int64_t host_id, std::uint16_t chart_id) {
        return {static_cast<std::uint64_t>(host_id), std::nullopt, chart_id, false};
    }
    // This level with other local bounds.
    LevelCollider with_local_bounds(const fendry3d::Aabb& bounds) const {
        return {sub_level_id, bounds, chart_id, is_world};
    }

    // Same level and same bounds: all four fields equal.
    bool operator==(const LevelCollider& other) const {
        return sub_level_id == other.sub_level_id && local_bounds == other.local_bounds &&
               chart_id == other.chart_id && is_world == other.is_world;
    }

    // Ray casts: every one fails.
    std::optional<float> cast_local_ray(const fendry3d::Ray& ray, float max_time, bool solid) const override;
    std::optional<fendry3d::RayIntersection> cast_local_ray_and_get_normal(const fendry3d::Ray& ray, float max_time,
                                                                           bool solid) const override;
    bool intersects_local_ray(const fendry3d::Ray& ray, float max_time) const override;
    std::optional<float> cast_ray(const fendry3d::Pose& pose, const fendry3d::Ray& ray, float max_time,
                                  bool solid) const override;
    std::optional<fendry3d::RayIntersection> cast_ray_and_get_normal(const fendry3d::Pose& pose,
                                                                     const fendry3d::Ray& ray, float max_time,
                                                                     bool solid) const override;
    bool intersects_ray(const fendry3d::Pose& pose, const fendry3d::Ray& ray, float max_time) const override;

    // Point queries: every one fails.
    std::optional<fendry3d::PointProjection> project_local_point_with_max_dist(const fendry3d::Vec3& point,
                                                                               bool solid,
                                                                               float max_dist) const override;
    std::optional<fendry3d::PointProjection> project_point_with_max_dist(const fendry3d::Pose& pose,
                                                                         const fendry3d::Vec3& point, bool solid,
                                                                         float max_dist) const override;
    fendry3d::PointProjection project_local_point(const fendry3d::Vec3& point, bool solid) const override;
    std::pair<fendry3d::PointProjection, fendry3d::FeatureId> project_local_point_and_get_feature(
        const fendry3d::Vec3& point) const override;
    float distance_to_local_point(const fendry3d::Vec3& point, bool solid) const override;
    bool contains_local_point(const fendry3d::Vec3& point) const override;
    fendry3d::PointProjection project_point(const fendry3d::Pose& pose, const fendry3d::Vec3& point,
                                            bool solid) const override;
    float distance_to_point(const fendry3d::Pose& pose, const fendry3d::Vec3& point, bool solid) const override;
    std::pair<fendry3d::PointProjection, fendry3d::FeatureId> project_point_and_get_feature(
        const fendry3d::Pose& pose, const fendry3d::Vec3& point) const override;
    bool contains_point(const fendry3d::Pose& pose, const fendry3d::Vec3& point) const override;

    // Shape operations.
    // The world's ±30,000,000 m cube, else the local bounds; fails while a level has none.
    fendry3d::Aabb compute_local_aabb() const override;
    // Centred on the local origin; radius 1 m, or the world extent for the world.
    fendry3d::BoundingSphere compute_local_bounding_sphere() const override;
    std::unique_ptr<fendry3d::Shape> clone_box() const override { return std::make_unique<LevelCollider>(*this); }
    std::unique_ptr<fendry3d::Shape> clone_dyn() const override { return std::make_unique<LevelCollider>(*this); }
    // Levels are not scaled: the same copy whatever the scale.
    std::unique_ptr<fendry3d::Shape> scale_dyn(const fendry3d::Vec3& /*scale*/) const override {
        return std::make_unique<LevelCollider>(*this);
    }
    // The local box moved by `pose`; fails like `compute_local_aabb`.
    fendry3d::Aabb compute_aabb(const fendry3d::Pose& pose) const override;
    fendry3d::BoundingSphere compute_bounding_sphere(const fendry3d::Pose& pose) const override;
    // No mass at any density: a level's body takes its mass from the host.
    fendry3d::MassProperties mass_properties(float /*density*/) const override {
        return fendry3d::MassProperties::zero();
    }
    fendry3d::ShapeType shape_type() const override { return fendry3d::ShapeType::Custom; }
    fendry3d::TypedShape as_typed_shape() const override { return {fendry3d::ShapeType::Custom, nullptr, this}; }
    // Metres.
    float ccd_thickness() const override { return 0.25f; }
    // An eighth of a turn, radians.
    float ccd_angular_thickness() const override { return fendry3d::PI / 8.0f; }
    bool is_convex() const override { return false; }
    // The union of the boxes at both poses; fails like `compute_local_aabb`.
    fendry3d::Aabb compute_swept_aabb(const fendry3d::Pose& start, const fendry3d::Pose& end) const override;
};

// The level collider behind `shape`, or null when it is another kind of shape. Levels are told by
// their kind `Custom` together with the run-time type.
const LevelCollider* as_level_collider(const fendry3d::Shape& shape);

// Rebuilds the level collider shapes of `record` (its own collider, then its image colliders in
// order, skipping those that no longer exist) with the record's collider box, keeping each shape's
// sub-level id, chart id and world flag, and enables a collider that was waiting for its first box
// (a level collider takes no part in the broad phase until it has one). Nothing happens while the record lacks its origin or
// either block bound. Fails when the record's collider is missing from the world, or when it or a
// surviving image collider does not carry a level collider; every check comes before any change, so
// a failure changes nothing.
void update_collider_aabb(brandor::World& simulation, const ActiveLevelColliderInfo& record);

// Fails exactly when `update_collider_aabb` of a record with these colliders and a collider box
// would fail, changing nothing.
void check_level_colliders(const brandor::World& simulation, const ActiveLevelColliderInfo& record);

// Sets `record`'s origin (block coordinates) and rebuilds its collider shapes from its block bounds
// and the new origin. On a failure of the rebuild the record keeps its old origin.
void set_level_origin(brandor::World& simulation, ActiveLevelColliderInfo& record,
                      const std::array<double, 3>& origin);

}  // namespace vlx_brandor
