#pragma once

// The shape interface: every collider's geometry is an immutable shape behind this small abstract
// class, shared between colliders as a `SharedShape`. The library implements it twice: the cuboid
// and its own level collider (kind `Custom`).

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "fendry3d/bounding_volume/aabb.hpp"
#include "fendry3d/bounding_volume/bounding_sphere.hpp"
#include "fendry3d/mass_properties/mass_properties.hpp"
#include "fendry3d/math.hpp"
#include "fendry3d/query/point_query.hpp"
#include "fendry3d/query/ray_cast.hpp"
#include "fendry3d/shape/feature_id.hpp"
#include "fendry3d/shape/polygonal_feature_map.hpp"
#include "fendry3d/shape/shape_type.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

class Shape;
class Cuboid;

// A typed reference to a shape, tagged with its kind. Only the `Cuboid` variant (`cuboid` set) and
// the `Custom` variant (`custom` set) are ever produced.
struct TypedShape {
    ShapeType type = ShapeType::Custom;
    const Cuboid* cuboid = nullptr;
    const Shape* custom = nullptr;
};

// A shape's polygonal-feature view together with its border radius (metres), a dilation that the
// general manifold code adds to the prediction distance.
struct PolygonalFeatureMapRef {
    const PolygonalFeatureMap* map = nullptr;
    float border_radius = 0.0f;
};

// The operation table of every shape: its ray casts, its point queries and the shape operations
// below. Shapes are immutable, so every operation may run on any thread at any time.
class Shape : public RayCast, public PointQuery {
public:
    ~Shape() override = default;

    // A number no other shape of the process has or will have, copies included: a table can key
    // shapes by it without holding them, and a stale key never names a later shape.
    std::uint64_t identity() const noexcept { return identity_; }

    // Bounds in the shape's own frame.
    virtual Aabb compute_local_aabb() const = 0;
    virtual BoundingSphere compute_local_bounding_sphere() const = 0;
    // A new owned copy of the shape.
    virtual std::unique_ptr<Shape> clone_box() const = 0;
    virtual std::unique_ptr<Shape> clone_dyn() const { return clone_box(); }
    // The shape scaled along its local axes, or null when the kind cannot be scaled that way.
    virtual std::unique_ptr<Shape> scale_dyn(const Vec3& scale) const = 0;
    // Bounds of the shape placed at `pose`, in the caller's frame.
    virtual Aabb compute_aabb(const Pose& pose) const { return compute_local_aabb().transform_by(pose); }
    virtual BoundingSphere compute_bounding_sphere(const Pose& pose) const {
        return compute_local_bounding_sphere().transform_by(pose);
    }
    // Mass properties for a uniform density (kg per cubic metre).
    virtual MassProperties mass_properties(float density) const = 0;
    virtual ShapeType shape_type() const = 0;
    virtual TypedShape as_typed_shape() const = 0;
    // The thickness (metres) below which continuous collision must step in.
    virtual float ccd_thickness() const = 0;
    // The rotation (radians) that continuous collision tolerates within one step.
    virtual float ccd_angular_thickness() const = 0;
    virtual bool is_convex() const = 0;
    // The support map of a convex shape; null for a shape that has none.
    virtual const SupportMap* as_support_map() const { return nullptr; }
    virtual std::optional<PolygonalFeatureMapRef> as_polygonal_feature_map() const { return std::nullopt; }
    // The unit normal of `feature` at `point` (shape's frame), when the shape can tell.
    virtual std::optional<Vec3> feature_normal_at_point(const FeatureId& /*feature*/, const Vec3& /*point*/) const {
        return std::nullopt;
    }
    // Bounds of the shape swept between two poses: the union of the bounds at both ends.
    virtual Aabb compute_swept_aabb(const Pose& start, const Pose& end) const {
        return compute_aabb(start).merged(compute_aabb(end));
    }

    // Typed conversion by run-time type identity: the shape as that concrete type, or null.
    template <class T>
    const T* downcast() const {
        return dynamic_cast<const T*>(this);
    }
    // Typed conversion by the shape's kind (`shape_type()`): the shape as a cuboid, or null.
    const Cuboid* as_cuboid() const;

protected:
    Shape() noexcept : identity_(next_identity()) {}
    // A copy is another shape, with an identity of its own; assignment keeps the target's.
    Shape(const Shape& other) noexcept : RayCast(other), PointQuery(other), identity_(next_identity()) {}
    Shape& operator=(const Shape&) noexcept { return *this; }

private:
    static std::uint64_t next_identity() noexcept;

    std::uint64_t identity_;
};

// A reference-counted, immutable shape. Copies share the shape (the count is atomic, so copies may
// live on any thread) and the last holder frees it. Never null, except once moved from.
class SharedShape {
public:
    // Takes over `shape`; a null shape is a caller's bug and panics.
    explicit SharedShape(std::shared_ptr<const Shape> shape);
    explicit SharedShape(std::unique_ptr<Shape> shape) : SharedShape(std::shared_ptr<const Shape>(std::move(shape))) {}

    // A new shared shape holding `shape` by value.
    template <class S>
    static SharedShape make(S shape) {
        return SharedShape(std::shared_ptr<const Shape>(std::make_shared<const S>(std::move(shape))));
    }
    // A new shared cuboid with these half extents, metres.
    static SharedShape cuboid(float hx, float hy, float hz);

    const Shape& operator*() const { return *shape_; }
    const Shape* operator->() const { return shape_.get(); }
    const Shape* get() const { return shape_.get(); }
    const std::shared_ptr<const Shape>& ptr() const { return shape_; }
    // Whether both hold the very same shape.
    bool ptr_eq(const SharedShape& other) const { return shape_ == other.shape_; }
    long use_count() const { return shape_.use_count(); }

private:
    std::shared_ptr<const Shape> shape_;
};

}  // namespace fendry3d
