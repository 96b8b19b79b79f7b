#include "engine/brandor/dynamics/solver/joint_constraint/joint_constraint.hpp"

#include <string>

#include "fendry3d/panic.hpp"

namespace brandor {

namespace joint_constraint_detail {

void check_index(std::size_t index, std::size_t len) {
    if (index >= len) fendry3d::panic_index_out_of_bounds(len, index);
}

void check_row_range(std::size_t first, std::size_t len, std::size_t total) {
    if (first > total) {
        fendry3d::panic("range start index " + std::to_string(first) + " out of range for slice of length " +
                        std::to_string(total));
    }
    if (len > total - first) {
        fendry3d::panic("range end index " + std::to_string(first + len) + " out of range for slice of length " +
                        std::to_string(total));
    }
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
