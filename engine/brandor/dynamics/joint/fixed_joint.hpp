#pragma once

#include "engine/brandor/dynamics/joint/generic_joint.hpp"

namespace brandor {

// Builds a joint that locks all six axes: the two frames stay together.
struct FixedJoint {
    GenericJoint data;

    FixedJoint() { data.locked_axes = JointAxesMask::LOCKED_FIXED_AXES; }

    GenericJoint build() const { return data; }
};

}  // namespace brandor
