#pragma once

#include "engine/brandor/dynamics/joint/generic_joint.hpp"

namespace brandor {

// Builds a rope: nothing is locked, the three linear axes are coupled into one distance between the
// frame origins, and that distance is limited to [0, max_dist] (metres) through the LIN_X limit.
struct RopeJoint {
    GenericJoint data;

    explicit RopeJoint(float max_dist) {
        data.coupled_axes = JointAxesMask::LIN_AXES;
        data.set_limits(JointAxis::LinX, 0.0f, max_dist);
    }

    GenericJoint build() const { return data; }
};

}  // namespace brandor
