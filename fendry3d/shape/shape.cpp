#include "fendry3d/shape/shape.hpp"

#include "fendry3d/panic.hpp"
#include "fendry3d/shape/cuboid.hpp"

namespace fendry3d {

// `Cuboid` is final and the only shape that reports `ShapeType::Cuboid`, so the tag settles the type.
const Cuboid* Shape::as_cuboid() const {
    return shape_type() == ShapeType::Cuboid ? static_cast<const Cuboid*>(this) : nullptr;
}

SharedShape::SharedShape(std::shared_ptr<const Shape> shape) : shape_(std::move(shape)) {
    if (!shape_) panic("a shared shape needs a shape");
}

SharedShape SharedShape::cuboid(float hx, float hy, float hz) { return make(Cuboid(Vec3(hx, hy, hz))); }

}  // namespace fendry3d
