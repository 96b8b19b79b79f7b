#include "fendry3d/shape/shape.hpp"

#include "fendry3d/panic.hpp"

namespace fendry3d {

SharedShape::SharedShape(std::shared_ptr<const Shape> shape) : shape_(std::move(shape)) {
    if (!shape_) panic("a shared shape needs a shape");
}

}  // namespace fendry3d
