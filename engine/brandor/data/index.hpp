#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

namespace brandor {

// The handle of an arena slot: the slot number and the arena generation the object was inserted under.
// A handle whose generation no longer matches its slot finds nothing.
struct Index {
    uint32_t index = std::numeric_limits<uint32_t>::max();
    uint32_t generation = std::numeric_limits<uint32_t>::max();

    constexpr Index() = default;
    constexpr Index(uint32_t index_, uint32_t generation_) : index(index_), generation(generation_) {}
    static constexpr Index from_raw_parts(uint32_t index, uint32_t generation) { return {index, generation}; }
    // A handle that names no object of any arena (both fields at their largest value).
    static constexpr Index invalid() { return {}; }

    constexpr bool operator==(const Index&) const = default;
    constexpr auto operator<=>(const Index&) const = default;
};

// Mixes both fields of an index into one hash value (a 64-bit finaliser, so that handles differing
// only in their generation spread over the buckets too).
inline constexpr std::size_t hash_index(const Index& i) {
    uint64_t h = (static_cast<uint64_t>(i.generation) << 32) | i.index;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
}

}  // namespace brandor

template <>
struct std::hash<brandor::Index> {
    std::size_t operator()(const brandor::Index& i) const noexcept { return brandor::hash_index(i); }
};
