/*
 * Gives a voxel level its shape for the physics library and keeps that shape's box in step with
 * the level record. Box queries answer from the world extent or the stored local bounds, while ray
 * and point queries all panic. Because a shape is replaced rather than edited, a new origin flows
 * from `set_level_origin` through `update_collider_aabb`, which checks the colliders, builds a new
 * shape for each and enables those still waiting.
 */
#include "brandor/src/collider.hpp"

#include "brandor/src/scene.hpp"
#include "fendry3d/panic.hpp"

#include <vector>

namespace vlx_brandor {

using fendry3d::Aabb;
using fendry3d::BoundingSphere;
using fendry3d::FeatureId;
using fendry3d::PointProjection;
using fendry3d::Pose;
using fendry3d::Ray;
using fendry3d::RayIntersection;
using fendry3d::Vec3;

namespace {

// Being `[[noreturn]]`, it lets the overrides below end without a return value.
[[noreturn]] void not_implemented() { fendry3d::panic(LEVEL_QUERY_NOT_IMPLEMENTED); }

constexpr const char* NO_LEVEL_COLLIDER = "No collider for level record";
constexpr const char* NOT_A_LEVEL_COLLIDER = "Collider of a level record is not a level collider";

// The level collider of a collider that must carry one.
const LevelCollider& level_shape_of(const brandor::Collider& collider) {
    const LevelCollider* level = as_level_collider(*collider.shape);
    if (level == nullptr) fendry3d::panic(NOT_A_LEVEL_COLLIDER);
    return *level;
}

}  // namespace

// ---- Ray casts and point queries ----

std::optional<float> LevelCollider::cast_local_ray(const Ray&, float, bool) const { not_implemented(); }
std::optional<RayIntersection> LevelCollider::cast_local_ray_and_get_normal(const Ray&, float, bool) const {
    not_implemented();
}
bool LevelCollider::intersects_local_ray(const Ray&, float) const { not_implemented(); }
std::optional<float> LevelCollider::cast_ray(const Pose&, const Ray&, float, bool) const { not_implemented(); }
std::optional<RayIntersection> LevelCollider::cast_ray_and_get_normal(const Pose&, const Ray&, float, bool) const {
    not_implemented();
}
bool LevelCollider::intersects_ray(const Pose&, const Ray&, float) const { not_implemented(); }

std::optional<PointProjection> LevelCollider::project_local_point_with_max_dist(const Vec3&, bool, float) const {
    not_implemented();
}
std::optional<PointProjection> LevelCollider::project_point_with_max_dist(const Pose&, const Vec3&, bool,
                                                                          float) const {
    not_implemented();
}
PointProjection LevelCollider::project_local_point(const Vec3&, bool) const { not_implemented(); }
std::pair<PointProjection, FeatureId> LevelCollider::project_local_point_and_get_feature(const Vec3&) const {
    not_implemented();
}
float LevelCollider::distance_to_local_point(const Vec3&, bool) const { not_implemented(); }
bool LevelCollider::contains_local_point(const Vec3&) const { not_implemented(); }
PointProjection LevelCollider::project_point(const Pose&, const Vec3&, bool) const { not_implemented(); }
float LevelCollider::distance_to_point(const Pose&, const Vec3&, bool) const { not_implemented(); }
std::pair<PointProjection, FeatureId> LevelCollider::project_point_and_get_feature(const Pose&,
                                                                                   const Vec3&) const {
    not_implemented();
}
bool LevelCollider::contains_point(const Pose&, const Vec3&) const { not_implemented(); }

// ---- Shape operations ----

Aabb LevelCollider::compute_local_aabb() const {
    // The world is tested first because it never carries local bounds and would otherwise panic
    // below.
    if (is_world) return {Vec3::repeat(-WORLD_EXTENT), Vec3::repeat(WORLD_EXTENT)};
    if (!local_bounds.has_value()) fendry3d::panic(LEVEL_BOUNDS_NOT_SET);
    return *local_bounds;
}

BoundingSphere LevelCollider::compute_local_bounding_sphere() const {
    // The radius does not depend on `local_bounds`, so unlike the box query this one also works
    // before a level has its bounds.
    return {Vec3::zeros(), is_world ? WORLD_EXTENT : 1.0f};
}

Aabb LevelCollider::compute_aabb(const Pose& pose) const { return compute_local_aabb().transform_by(pose); }

BoundingSphere LevelCollider::compute_bounding_sphere(const Pose& pose) const {
    return {pose.translation, compute_local_bounding_sphere().radius};
}

Aabb LevelCollider::compute_swept_aabb(const Pose& start, const Pose& end) const {
    // Only the two end poses are boxed, then merged; poses between them are not sampled.
    return compute_aabb(start).merged(compute_aabb(end));
}

const LevelCollider* as_level_collider(const fendry3d::Shape& shape) {
    // Other shapes can share the kind `Custom`, so the downcast still has to confirm the type.
    if (shape.shape_type() != fendry3d::ShapeType::Custom) return nullptr;
    return shape.downcast<LevelCollider>();
}

// ---- Collider boxes of level records ----

void check_level_colliders(const brandor::World& simulation, const ActiveLevelColliderInfo& record) {
    // The record's own collider must exist, whereas an image collider that is gone is skipped.
    const brandor::Collider* own = simulation.colliders.get(record.collider);
    if (own == nullptr) fendry3d::panic(NO_LEVEL_COLLIDER);
    level_shape_of(*own);
    for (const brandor::ColliderHandle image : record.image_colliders) {
        if (const brandor::Collider* collider = simulation.colliders.get(image)) level_shape_of(*collider);
    }
}

void update_collider_aabb(brandor::World& simulation, const ActiveLevelColliderInfo& record) {
    const std::optional<Aabb> box = record.collider_box();
    // Returning before the checks means a record without a box never fails here, even when its
    // collider is missing.
    if (!box.has_value()) return;
    // Every collider is checked before the first is rebuilt; otherwise a bad image collider could
    // panic after the record's own shape had already changed.
    check_level_colliders(simulation, record);

    const auto rebuild = [&](brandor::ColliderHandle handle) {
        brandor::Collider* collider = simulation.colliders.get_mut(handle);
        if (collider == nullptr) return;
        // This reference points into the shape that `set_shape` replaces, so the new shape is
        // built from it first and it must not be used afterwards.
        const LevelCollider& level = level_shape_of(*collider);
        collider->set_shape(fendry3d::SharedShape::make(level.with_local_bounds(*box)));
        // A level collider waits, disabled, for its first box.
        if (collider->enabled_state == brandor::ColliderEnabled::Disabled) {
            collider->enabled_state = brandor::ColliderEnabled::Enabled;
            // The state is written directly to the field, so the change flag has to be added by
            // hand for the library to notice the switch.
            collider->changes.insert(brandor::ColliderChanges::ENABLED_OR_DISABLED);
        }
    };
    rebuild(record.collider);
    // Image colliders get the same local box as the record's own collider; their placement comes
    // from their own poses.
    for (const brandor::ColliderHandle image : record.image_colliders) rebuild(image);
}

void set_level_origin(brandor::World& simulation, ActiveLevelColliderInfo& record,
                      const std::array<double, 3>& origin) {
    const std::optional<std::array<double, 3>> previous = record.origin;
    // The origin is stored before the rebuild because `collider_box` reads it from the record.
    record.origin = origin;
    try {
        update_collider_aabb(simulation, record);
    } catch (...) {
        // Puts back the earlier value, which may be empty, so that the record still matches its
        // unchanged shapes, then passes the exception on.
        record.origin = previous;
        throw;
    }
}

}  // namespace vlx_brandor
