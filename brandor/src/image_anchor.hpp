#pragma once

// The record that ties an image collider to the body it follows, kept in the side state.

#include "engine/brandor/data/handles.hpp"
#include "fendry3d/math.hpp"

namespace vlx_brandor {

// The tie of one image collider to the body it follows.
struct ImageAnchor {
    // The offset rotation S, unit length.
    fendry3d::Quat rotation;
    // The offset translation S, metres.
    fendry3d::Vec3 shift;
    // The body the image follows.
    brandor::RigidBodyHandle anchor_body = brandor::RigidBodyHandle::invalid();
    // True: the prefix is the anchor pose followed by the offset (the image moves rigidly with the
    // anchor). False: the offset followed by the inverse of the anchor pose.
    bool follow_anchor = false;
};

}  // namespace vlx_brandor
