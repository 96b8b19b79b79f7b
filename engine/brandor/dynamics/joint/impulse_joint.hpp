#pragma once

#include <array>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/joint/generic_joint.hpp"

namespace brandor {

// A joint between two bodies, as kept in the impulse joint set.
struct ImpulseJoint {
    // Frames, axis masks, limits, motors, softness, enabled state and contacts flag.
    GenericJoint data;
    RigidBodyHandle body1;
    RigidBodyHandle body2;
    // Impulse of each axis's lock row in the last substep of the last step, in JointAxis order (N·s for
    // the three linear axes, N·m·s for the three angular ones); 0 on axes that are not locked.
    std::array<float, JOINT_AXIS_COUNT> impulses{};
    // The joint's own handle, so the set can re-point it when the joint's storage index changes.
    ImpulseJointHandle handle;
};

}  // namespace brandor
