#pragma once

// Two colliders named together: a pair found by the broad phase and handed to the narrow phase.

#include <cstddef>
#include <functional>

#include "engine/brandor/data/handles.hpp"

namespace brandor {

// An ordered pair of collider handles; the broad phase reports pairs with the smaller arena slot
// first.
struct ColliderPair {
    ColliderHandle collider1;
    ColliderHandle collider2;

    constexpr ColliderPair() = default;
    constexpr ColliderPair(ColliderHandle c1, ColliderHandle c2) : collider1(c1), collider2(c2) {}

    // The same two colliders, the smaller slot number first (the generation decides between equal
    // slots, which only stale handles can share).
    constexpr ColliderPair ordered() const {
        const bool swap = collider2.id.index < collider1.id.index ||
                          (collider2.id.index == collider1.id.index && collider2.id.generation < collider1.id.generation);
        return swap ? ColliderPair(collider2, collider1) : *this;
    }
    constexpr ColliderPair swapped() const { return {collider2, collider1}; }

    constexpr bool operator==(const ColliderPair&) const = default;
};

}  // namespace brandor

template <>
struct std::hash<brandor::ColliderPair> {
    std::size_t operator()(const brandor::ColliderPair& p) const noexcept {
        const std::size_t h1 = brandor::hash_index(p.collider1.id);
        const std::size_t h2 = brandor::hash_index(p.collider2.id);
        return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
    }
};
