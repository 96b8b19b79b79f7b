#pragma once

// The handles through which engine objects are named. Each wraps one arena index and compares and
// hashes by both of its fields, so a stale handle never equals the handle of a newer object. Each
// kind of object has its own type, so a collider handle cannot be passed where a body handle is meant.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/brandor/data/index.hpp"

namespace brandor {

// The handle of a rigid body of the body set.
struct RigidBodyHandle {
    Index id;

    constexpr RigidBodyHandle() = default;
    constexpr explicit RigidBodyHandle(Index id_) : id(id_) {}
    static constexpr RigidBodyHandle from_raw_parts(uint32_t index, uint32_t generation) {
        return RigidBodyHandle(Index(index, generation));
    }
    // A handle that names no object.
    static constexpr RigidBodyHandle invalid() { return RigidBodyHandle(Index::invalid()); }
    constexpr Index index() const { return id; }
    constexpr bool operator==(const RigidBodyHandle&) const = default;
    constexpr auto operator<=>(const RigidBodyHandle&) const = default;
};

// The handle of a collider of the collider set.
struct ColliderHandle {
    Index id;

    constexpr ColliderHandle() = default;
    constexpr explicit ColliderHandle(Index id_) : id(id_) {}
    static constexpr ColliderHandle from_raw_parts(uint32_t index, uint32_t generation) {
        return ColliderHandle(Index(index, generation));
    }
    // A handle that names no object.
    static constexpr ColliderHandle invalid() { return ColliderHandle(Index::invalid()); }
    constexpr Index index() const { return id; }
    constexpr bool operator==(const ColliderHandle&) const = default;
    constexpr auto operator<=>(const ColliderHandle&) const = default;
};

// The handle of an impulse joint of the impulse joint set.
struct ImpulseJointHandle {
    Index id;

    constexpr ImpulseJointHandle() = default;
    constexpr explicit ImpulseJointHandle(Index id_) : id(id_) {}
    static constexpr ImpulseJointHandle from_raw_parts(uint32_t index, uint32_t generation) {
        return ImpulseJointHandle(Index(index, generation));
    }
    // A handle that names no object.
    static constexpr ImpulseJointHandle invalid() { return ImpulseJointHandle(Index::invalid()); }
    constexpr Index index() const { return id; }
    constexpr bool operator==(const ImpulseJointHandle&) const = default;
    constexpr auto operator<=>(const ImpulseJointHandle&) const = default;
};

}  // namespace brandor

template <>
struct std::hash<brandor::RigidBodyHandle> {
    std::size_t operator()(const brandor::RigidBodyHandle& h) const noexcept { return brandor::hash_index(h.id); }
};

template <>
struct std::hash<brandor::ColliderHandle> {
    std::size_t operator()(const brandor::ColliderHandle& h) const noexcept { return brandor::hash_index(h.id); }
};

template <>
struct std::hash<brandor::ImpulseJointHandle> {
    std::size_t operator()(const brandor::ImpulseJointHandle& h) const noexcept { return brandor::hash_index(h.id); }
};
