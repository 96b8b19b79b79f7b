#pragma once

#include "engine/brandor/dynamics/joint/generic_joint.hpp"

namespace brandor {

// Builds a joint with a chosen set of locked axes and every other field at its default.
struct GenericJointBuilder {
    GenericJoint data;

    explicit GenericJointBuilder(JointAxesMask locked_axes) { data.locked_axes = locked_axes; }

    GenericJoint build() const { return data; }
};

}  // namespace brandor
