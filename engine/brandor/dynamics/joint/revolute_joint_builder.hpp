#pragma once

#include "engine/brandor/dynamics/joint/generic_joint.hpp"

namespace brandor {

// Builds a hinge: every axis is locked but the rotation about `axis` (a unit vector, the same in both
// bodies' local spaces), which becomes the X axis of both frames.
struct RevoluteJointBuilder {
    GenericJoint data;

    explicit RevoluteJointBuilder(const fendry3d::Vec3& axis) {
        data.locked_axes = JointAxesMask::LOCKED_REVOLUTE_AXES;
        data.set_local_axis1(axis);
        data.set_local_axis2(axis);
    }

    GenericJoint build() const { return data; }
};

}  // namespace brandor
