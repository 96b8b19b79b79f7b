#include "fendry3d/shape/shape.hpp"

#include <atomic>

#include "fendry3d/panic.hpp"

namespace fendry3d {

std::uint64_t Shape::next_identity() noexcept {
    // 64 bits do not wrap within any process's life.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

SharedShape::SharedShape(std::shared_ptr<const Shape> shape) : shape_(std::move(shape)) {
    if (!shape_) panic("a shared shape needs a shape");
}

}  // namespace fendry3d
