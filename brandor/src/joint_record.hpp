#pragma once

// The side-state record of a host constraint, kept beside its engine joint, and the constraint ids
// that name them.

#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vlx_brandor {

// The side-state record of one host constraint.
struct SubLevelJoint {
    // When present, the upkeep sets frame 1's rotation to it.
    std::optional<fendry3d::Quat> rotation_a;
    // When present, the upkeep sets frame 2's rotation to it.
    std::optional<fendry3d::Quat> rotation_b;
    // The first body's host id; absent for the ground body.
    std::optional<std::int64_t> body_a;
    // The second body's host id; absent for the ground body.
    std::optional<std::int64_t> body_b;
    // Anchors in each body's block coordinates (a world position for the ground body).
    std::array<double, 3> anchor_a{};
    std::array<double, 3> anchor_b{};
    // Rotary axes on each body; zero for the other kinds.
    std::array<double, 3> axis_a{};
    std::array<double, 3> axis_b{};
    brandor::ImpulseJointHandle handle = brandor::ImpulseJointHandle::invalid();
    // When clear, the upkeep derives the frame rotations from the axes.
    bool ignore_axes = true;
    // Whether the two bodies collide; copied into the engine joint by the upkeep.
    bool contacts_enabled = true;
};

// The host constraints of a world by constraint id (joint index | generation << 32).
using CorvelJointSet = std::unordered_map<std::int64_t, SubLevelJoint>;

// The constraint id of a joint handle: index in the low 32 bits, generation in the high 32 bits.
inline std::int64_t constraint_id(brandor::ImpulseJointHandle handle) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(handle.id.index) |
                                     (static_cast<std::uint64_t>(handle.id.generation) << 32));
}

}  // namespace vlx_brandor
