#pragma once

// Every joint of the world, kept as the edges of a graph whose nodes are bodies, so that the joints of
// a body are found (and removed with it) without a search.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/brandor/data/arena.hpp"
#include "engine/brandor/data/coarena.hpp"
#include "engine/brandor/data/graph.hpp"
#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/dynamics/joint/generic_joint.hpp"
#include "engine/brandor/dynamics/joint/impulse_joint.hpp"

namespace brandor {

// A set that remembers the order in which its entries arrived. Whoever drains it meets the entries
// in that order, so a step does not depend on the standard library's hash-table layout (which
// differs between platforms).
template <typename T, typename Hash = std::hash<T>>
class InsertionOrderedSet {
public:
    // Adds `value` unless it is already there; true when it was added.
    bool insert(const T& value) {
        if (!members_.insert(value).second) return false;
        items_.push_back(value);
        return true;
    }
    bool contains(const T& value) const { return members_.count(value) != 0; }
    // Removes every entry for which `pred` holds, keeping the order of the others.
    template <typename Pred>
    void erase_if(Pred pred) {
        std::erase_if(items_, [&](const T& value) {
            if (!pred(value)) return false;
            members_.erase(value);
            return true;
        });
    }
    // All entries in arrival order, leaving the set empty.
    std::vector<T> take() {
        members_.clear();
        return std::exchange(items_, {});
    }
    const std::vector<T>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }

private:
    std::vector<T> items_;
    std::unordered_set<T, Hash> members_;
};

// An ordered pair of body handles: the two bodies of a joint, first body first.
using BodyPair = std::pair<RigidBodyHandle, RigidBodyHandle>;

// Hash of a BodyPair from all four of its numbers.
struct BodyPairHash {
    std::size_t operator()(const BodyPair& p) const noexcept {
        const std::size_t a = hash_index(p.first.id);
        const std::size_t b = hash_index(p.second.id);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

// The body graph of the joint set: body handles on the nodes, joints on the edges. The edge array is
// the joint storage, and an edge's index is its joint's storage index.
using ImpulseJointGraph = Graph<RigidBodyHandle, ImpulseJoint>;

// Every joint of the world, addressed by handle from outside and by storage index inside a step, with
// the bodies that the next step must wake and the body pairs whose islands it must join.
class ImpulseJointSet {
public:
    // Node index of a body without a node.
    static constexpr uint32_t NO_NODE = INVALID_GRAPH_INDEX;

    // An empty set; its first four joints take handle slots 0, 1, 2, 3.
    ImpulseJointSet();

    // Adds a joint from `body1` to `body2` (the same body may be given twice) and queues both bodies
    // for waking and the pair for island joining.
    ImpulseJointHandle insert(RigidBodyHandle body1, RigidBodyHandle body2, const GenericJoint& data);

    // The joint named by `handle`, or null.
    const ImpulseJoint* get(ImpulseJointHandle handle) const;
    // The joint named by `handle` for change, or null; with `wake_up`, its bodies are queued for
    // waking whether or not anything is changed afterwards.
    ImpulseJoint* get_mut(ImpulseJointHandle handle, bool wake_up);
    bool contains(ImpulseJointHandle handle) const { return handles_.contains(handle.id); }

    // Removes the joint named by `handle`; with `wake_up`, its bodies are queued for waking. The last
    // joint moves into the freed storage index. A handle that names no joint changes nothing.
    std::optional<ImpulseJoint> remove(ImpulseJointHandle handle, bool wake_up);

    // Removes every joint attached to `body` and the body's node, queues the joints' bodies for
    // waking and forgets the queued island joins that name `body`. Returns the removed joints'
    // handles: those where the body is first, then those where it is second.
    std::vector<ImpulseJointHandle> remove_joints_attached_to_rigid_body(RigidBodyHandle body);

    // Number of joints.
    std::size_t len() const { return graph_.edge_count(); }
    bool is_empty() const { return len() == 0; }

    // The joint at `storage_index` (valid until the next removal); stops with "No element at index"
    // outside the storage.
    const ImpulseJoint& joint_at(std::size_t storage_index) const;
    ImpulseJoint& joint_at_mut(std::size_t storage_index);

    // The joint storage in storage order: element i holds the joint of storage index i in `weight`.
    // The solver reads and writes the joints through it; the links must be left alone.
    const std::vector<ImpulseJointGraph::Edge>& joint_storage() const { return graph_.raw_edges(); }
    std::vector<ImpulseJointGraph::Edge>& joint_storage_mut() { return graph_.raw_edges_mut(); }

    // Calls `f(joint)` for every joint in storage order.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& edge : graph_.raw_edges()) f(edge.weight);
    }
    template <typename F>
    void for_each_mut(F&& f) {
        for (auto& edge : graph_.raw_edges_mut()) f(edge.weight);
    }

    // Calls `f(joint)` for every joint attached to `body`: those where it is first, then those where
    // it is second; a joint between the body and itself once.
    template <typename F>
    void for_each_attached_joint(RigidBodyHandle body, F&& f) const {
        const uint32_t node = node_of(body);
        if (node == NO_NODE) return;
        for (const auto edge : graph_.edges(node)) f(*edge.weight);
    }
    template <typename F>
    void for_each_attached_joint_mut(RigidBodyHandle body, F&& f) {
        const uint32_t node = node_of(body);
        if (node == NO_NODE) return;
        for (const auto edge : graph_.edges_mut(node)) f(*edge.weight);
    }

    // Calls `f(joint)` for every joint between `body1` and `body2`, in either direction.
    template <typename F>
    void for_each_joint_between(RigidBodyHandle body1, RigidBodyHandle body2, F&& f) const {
        const uint32_t node1 = node_of(body1);
        const uint32_t node2 = node_of(body2);
        if (node1 == NO_NODE || node2 == NO_NODE) return;
        for (const auto edge : graph_.edges(node1)) {
            if ((edge.source == node1 && edge.target == node2) || (edge.source == node2 && edge.target == node1))
                f(*edge.weight);
        }
    }

    // Bodies that the next step must wake, in the order they were queued.
    const InsertionOrderedSet<RigidBodyHandle>& to_wake_up() const { return to_wake_up_; }
    // Body pairs whose islands the next step must join, in the order they were queued.
    const InsertionOrderedSet<BodyPair, BodyPairHash>& to_join() const { return to_join_; }
    // The queued bodies to wake, leaving the queue empty.
    std::vector<RigidBodyHandle> take_to_wake_up() { return to_wake_up_.take(); }
    // The queued pairs to join, leaving the queue empty.
    std::vector<BodyPair> take_to_join() { return to_join_.take(); }

    // For each body slot, the body's node in the graph.
    const Coarena<uint32_t>& body_nodes() const { return body_nodes_; }
    // For each joint handle, the joint's storage index.
    const Arena<uint32_t>& handles() const { return handles_; }
    const ImpulseJointGraph& graph() const { return graph_; }

private:
    // The node of `body`, or NO_NODE.
    uint32_t node_of(RigidBodyHandle body) const {
        const uint32_t* node = body_nodes_.get(body.id);
        return node != nullptr && *node < graph_.node_count() ? *node : NO_NODE;
    }
    // The node of `body`, added to the graph when it has none.
    uint32_t ensure_node(RigidBodyHandle body);
    // Removes the edge at `storage_index` and points the handle of the joint moved into that index at
    // it.
    std::optional<ImpulseJoint> remove_edge_and_repoint(uint32_t storage_index);

    Coarena<uint32_t> body_nodes_;
    Arena<uint32_t> handles_;
    ImpulseJointGraph graph_;
    InsertionOrderedSet<RigidBodyHandle> to_wake_up_;
    InsertionOrderedSet<BodyPair, BodyPairHash> to_join_;
};

}  // namespace brandor
