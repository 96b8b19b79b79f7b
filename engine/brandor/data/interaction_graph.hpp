#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/brandor/data/graph.hpp"

namespace brandor {

// A graph of pairwise interactions between objects (colliders in the contact and intersection
// graphs): nodes carry the objects' handles and edges the pair records, at most one edge per pair
// of objects (the owner looks before it adds). The node index of each object is kept by the owner,
// which must follow the node moves that `remove_node` reports.
template <typename N, typename E>
class InteractionGraph {
public:
    // One interaction: the weights of the edge's source and target nodes, and the pair record.
    template <bool Const>
    struct Interaction {
        const N* node1;
        const N* node2;
        std::conditional_t<Const, const E*, E*> weight;
    };

    InteractionGraph() = default;

    // An empty graph with room for the given numbers of nodes and edges.
    static InteractionGraph with_capacity(std::size_t nodes, std::size_t edges) {
        InteractionGraph graph;
        graph.graph = Graph<N, E>::with_capacity(nodes, edges);
        return graph;
    }

    NodeIndex add_node(N weight) { return graph.add_node(std::move(weight)); }
    EdgeIndex add_edge(NodeIndex a, NodeIndex b, E weight) { return graph.add_edge(a, b, std::move(weight)); }
    // Removes the node with all its interactions; the last node moves into its index.
    std::optional<N> remove_node(NodeIndex n) { return graph.remove_node(n); }
    // Removes the interaction between `a` and `b` (in either direction), if any.
    std::optional<E> remove_edge(NodeIndex a, NodeIndex b) {
        const std::optional<EdgeIndex> e = graph.find_single_edge(a, b);
        if (!e) return std::nullopt;
        return graph.remove_edge(*e);
    }

    // The interaction joining the nodes `id1` and `id2`, or none when either node does not exist or
    // no edge joins them.
    std::optional<Interaction<true>> interaction_pair(NodeIndex id1, NodeIndex id2) const {
        const std::optional<EdgeIndex> e = find(id1, id2);
        if (!e) return std::nullopt;
        const auto& edge = graph.raw_edges()[*e];
        return Interaction<true>{graph.node_weight(edge.source()), graph.node_weight(edge.target()), &edge.weight};
    }
    std::optional<Interaction<false>> interaction_pair_mut(NodeIndex id1, NodeIndex id2) {
        const std::optional<EdgeIndex> e = find(id1, id2);
        if (!e) return std::nullopt;
        auto& edge = graph.raw_edges_mut()[*e];
        return Interaction<false>{graph.node_weight(edge.source()), graph.node_weight(edge.target()), &edge.weight};
    }

    // Calls f(source weight, target weight, pair record) for every interaction of node `n`
    // (outgoing edges, then incoming ones; a self-loop once).
    template <typename F>
    void for_each_interaction_with(NodeIndex n, F&& f) const {
        for (auto edge : graph.edges(n))
            f(*graph.node_weight(edge.source), *graph.node_weight(edge.target), *edge.weight);
    }

    // The underlying graph: its edge array is the list of all interactions.
    Graph<N, E> graph;

private:
    std::optional<EdgeIndex> find(NodeIndex id1, NodeIndex id2) const {
        return graph.find_single_edge(id1, id2);
    }
};

}  // namespace brandor
