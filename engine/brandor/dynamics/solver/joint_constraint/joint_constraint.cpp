#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"

#include "fendry3d/panic.hpp"

namespace brandor {

namespace joint_constraint_detail {

void check_index(std::size_t index, std::size_t len) {
    if (index >= len) fendry3d::panic_index_out_of_bounds(len, index);
}

void store_impulse(JointStorage& joints, uint64_t joint_index, JointRowKind kind, uint64_t axis, float impulse) {
    check_index(joint_index, joints.size());
    check_index(axis, JOINT_AXIS_COUNT);
    ImpulseJoint& joint = joints[joint_index].weight;
    switch (kind) {
        case JointRowKind::Axis:
            joint.impulses[axis] = impulse;
            break;
        case JointRowKind::Limit:
            joint.data.limits[axis].impulse = impulse;
            break;
        case JointRowKind::Motor:
            joint.data.motors[axis].impulse = impulse;
            break;
    }
}

}  // namespace joint_constraint_detail

}  // namespace brandor
