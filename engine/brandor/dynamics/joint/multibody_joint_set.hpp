#pragma once

// The set of multibody joints (reduced-coordinate joint chains). The library never creates one: the
// set exists so the pipeline, the island manager and the solver can ask it the questions a
// multibody-capable engine asks, and every answer is "nothing". It is created empty and stays so.

#include <optional>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"

namespace brandor {

// Where a body sits inside a multibody; never produced, since no multibody exists.
struct MultibodyLinkId {
    std::size_t multibody = 0;
    std::size_t link = 0;
};

// The (always empty) multibody joint set.
class MultibodyJointSet {
public:
    MultibodyJointSet() = default;

    // Number of joints: always 0.
    std::size_t len() const { return 0; }
    bool is_empty() const { return true; }

    // The multibody link of `body`: none, no body is ever a link.
    std::optional<MultibodyLinkId> rigid_body_link(RigidBodyHandle) const { return std::nullopt; }
    bool is_link(RigidBodyHandle body) const { return rigid_body_link(body).has_value(); }

    // The bodies the next step must wake: always none.
    std::vector<RigidBodyHandle> take_to_wake_up() { return {}; }
    // The body pairs whose islands the next step must join: always none.
    std::vector<BodyPair> take_to_join() { return {}; }

    // Removes the joints attached to `body`: there are none.
    void remove_joints_attached_to_rigid_body(RigidBodyHandle) {}

    // Calls `f(body)` for the other body of every joint attached to `body`: never calls it.
    template <typename F>
    void for_each_linked_body(RigidBodyHandle, F&&) const {}
    // Calls `f` for every joint between the two bodies: never calls it.
    template <typename F>
    void for_each_joint_between(RigidBodyHandle, RigidBodyHandle, F&&) const {}
};

}  // namespace brandor
