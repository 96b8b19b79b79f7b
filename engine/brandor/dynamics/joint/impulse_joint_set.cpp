#include "engine/brandor/dynamics/joint/impulse_joint_set.hpp"

#include <tuple>

#include "fendry3d/panic.hpp"

namespace brandor {

ImpulseJointSet::ImpulseJointSet()
    : handles_(Arena<uint32_t>::with_capacity(4)), graph_(ImpulseJointGraph::with_capacity(10, 10)) {}

uint32_t ImpulseJointSet::ensure_node(RigidBodyHandle body) {
    // A body's entry is reset when it belonged to an earlier body of the same slot.
    uint32_t& node = body_nodes_.ensure_element_exists(body.id, NO_NODE);
    if (node == NO_NODE) node = graph_.add_node(body);
    return node;
}

ImpulseJointHandle ImpulseJointSet::insert(RigidBodyHandle body1, RigidBodyHandle body2, const GenericJoint& data) {
    const ImpulseJointHandle handle(handles_.insert(0));
    // Body 1 gets its node before body 2, so a joint between a body and itself is a self-loop.
    const uint32_t node1 = ensure_node(body1);
    const uint32_t node2 = ensure_node(body2);
    ImpulseJoint joint{data, body1, body2, {}, handle};
    const EdgeIndex storage_index = graph_.add_edge(node1, node2, std::move(joint));
    handles_.index_mut(handle.id) = storage_index;

    to_wake_up_.insert(body1);
    to_wake_up_.insert(body2);
    to_join_.insert({body1, body2});
    return handle;
}

const ImpulseJoint* ImpulseJointSet::get(ImpulseJointHandle handle) const {
    const uint32_t* storage_index = handles_.get(handle.id);
    if (storage_index == nullptr) return nullptr;
    return graph_.edge_weight(*storage_index);
}

ImpulseJoint* ImpulseJointSet::get_mut(ImpulseJointHandle handle, bool wake_up) {
    const uint32_t* storage_index = handles_.get(handle.id);
    if (storage_index == nullptr) return nullptr;
    ImpulseJoint* joint = graph_.edge_weight_mut(*storage_index);
    if (joint != nullptr && wake_up) {
        to_wake_up_.insert(joint->body1);
        to_wake_up_.insert(joint->body2);
    }
    return joint;
}

std::optional<ImpulseJoint> ImpulseJointSet::remove_edge_and_repoint(uint32_t storage_index) {
    std::optional<ImpulseJoint> removed = graph_.remove_edge(storage_index);
    // The last joint now sits in the hole: its handle must name the new index.
    if (const ImpulseJoint* moved = graph_.edge_weight(storage_index)) {
        handles_.index_mut(moved->handle.id) = storage_index;
    }
    return removed;
}

std::optional<ImpulseJoint> ImpulseJointSet::remove(ImpulseJointHandle handle, bool wake_up) {
    const std::optional<uint32_t> storage_index = handles_.remove(handle.id);
    if (!storage_index) return std::nullopt;
    const auto ends = graph_.edge_endpoints(*storage_index);
    if (!ends) return std::nullopt;
    if (wake_up) {
        if (const RigidBodyHandle* body = graph_.node_weight(ends->first)) to_wake_up_.insert(*body);
        if (const RigidBodyHandle* body = graph_.node_weight(ends->second)) to_wake_up_.insert(*body);
    }
    return remove_edge_and_repoint(*storage_index);
}

std::vector<ImpulseJointHandle> ImpulseJointSet::remove_joints_attached_to_rigid_body(RigidBodyHandle body) {
    std::vector<ImpulseJointHandle> removed;

    // A queued island join that names the body would meet a stale handle at the next step.
    to_join_.erase_if([&](const BodyPair& pair) { return pair.first == body || pair.second == body; });

    const std::optional<uint32_t> node = body_nodes_.remove(body.id, NO_NODE);
    if (!node || *node >= graph_.node_count()) return removed;

    // Collect first: removing an edge moves another one into its index, which would upset a walk
    // through the lists.
    std::vector<std::tuple<RigidBodyHandle, RigidBodyHandle, ImpulseJointHandle>> attached;
    for (const auto edge : graph_.edges(*node)) {
        attached.emplace_back(*graph_.node_weight(edge.source), *graph_.node_weight(edge.target), edge.weight->handle);
    }

    removed.reserve(attached.size());
    for (const auto& [first, second, handle] : attached) {
        removed.push_back(handle);
        const std::optional<uint32_t> storage_index = handles_.remove(handle.id);
        if (!storage_index) fendry3d::panic("inconsistent joint set: a joint of the body graph has no handle");
        remove_edge_and_repoint(*storage_index);
        to_wake_up_.insert(first);
        to_wake_up_.insert(second);
    }

    graph_.remove_node(*node);
    // The last node now sits in the removed node's index: its body must find it there.
    if (const RigidBodyHandle* moved = graph_.node_weight(*node)) {
        body_nodes_.insert(moved->id, *node, NO_NODE);
    }
    return removed;
}

const ImpulseJoint& ImpulseJointSet::joint_at(std::size_t storage_index) const {
    if (storage_index >= graph_.edge_count()) fendry3d::panic("No element at index");
    return graph_.raw_edges()[storage_index].weight;
}

ImpulseJoint& ImpulseJointSet::joint_at_mut(std::size_t storage_index) {
    if (storage_index >= graph_.edge_count()) fendry3d::panic("No element at index");
    return graph_.raw_edges_mut()[storage_index].weight;
}

}  // namespace brandor
