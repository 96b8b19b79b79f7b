#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/brandor/data/prefetch.hpp"
#include "fendry3d/panic.hpp"

namespace brandor {

// Index of a node of a `Graph`; dense, and changed when the last node is moved into a hole.
using NodeIndex = uint32_t;
// Index of an edge of a `Graph`; dense, and changed when the last edge is moved into a hole.
using EdgeIndex = uint32_t;
// The index that names no node and no edge: the end of every edge list.
inline constexpr uint32_t INVALID_GRAPH_INDEX = 0xFFFFFFFFu;

// Which of a node's two edge lists to walk.
enum class Direction : int { Outgoing = 0, Incoming = 1 };

// A compact directed graph with dense node and edge arrays. Each node heads two singly linked lists
// (its outgoing and its incoming edges) threaded through the edges. Removal moves the last node or
// edge into the hole, so indices stay dense; callers that remember indices must follow the moves.
//
// The links of the lists live in an array of their own, beside the edges' weights: finding or
// unlinking an edge walks a node's lists, and with the links apart each step reads 16 bytes of a
// small array rather than a line of a large weight.
template <typename N, typename E>
class Graph {
public:
    // A node: its weight and the first edge of its outgoing and incoming lists.
    struct Node {
        N weight;
        std::array<EdgeIndex, 2> next;
    };
    // An edge: its weight and its source and target nodes.
    struct Edge {
        E weight;
        std::array<NodeIndex, 2> node;

        NodeIndex source() const { return node[0]; }
        NodeIndex target() const { return node[1]; }
    };

    // One edge met while walking a node's lists.
    template <bool Const>
    struct EdgeRef {
        EdgeIndex index;
        NodeIndex source;
        NodeIndex target;
        std::conditional_t<Const, const E*, E*> weight;
    };

    // Walks the edges of one node: its outgoing list, then (when `both`) its incoming list without
    // the self-loops already met among the outgoing edges.
    template <bool Const>
    class EdgeIter {
    public:
        using Owner = std::conditional_t<Const, const Graph, Graph>;
        using value_type = EdgeRef<Const>;
        using difference_type = std::ptrdiff_t;

        EdgeIter() = default;
        EdgeIter(Owner* graph, NodeIndex node, Direction first, bool both)
            : graph_(graph), node_(node), direction_(static_cast<int>(first)), both_(both) {
            if (node >= graph->nodes_.size()) {
                // No such node: start at the end.
                if (both_) direction_ = 1;
                return;
            }
            current_ = graph->nodes_[node].next[direction_];
            settle();
        }

        value_type operator*() const {
            auto& edge = graph_->edges_[current_];
            return {current_, edge.node[0], edge.node[1], &edge.weight};
        }
        EdgeIter& operator++() {
            current_ = graph_->links_[current_].next[direction_];
            settle();
            return *this;
        }
        bool operator==(const EdgeIter& o) const { return current_ == o.current_ && direction_ == o.direction_; }
        EdgeIter begin() const { return *this; }
        EdgeIter end() const {
            EdgeIter done = *this;
            done.current_ = INVALID_GRAPH_INDEX;
            done.direction_ = both_ ? 1 : direction_;
            return done;
        }

    private:
        // Moves on to the incoming list at the end of the outgoing one, and past incoming self-loops.
        void settle() {
            for (;;) {
                if (current_ == INVALID_GRAPH_INDEX) {
                    if (!both_ || direction_ == 1) return;
                    direction_ = 1;
                    current_ = graph_->nodes_[node_].next[1];
                    continue;
                }
                if (both_ && direction_ == 1 && graph_->links_[current_].node[0] == node_) {
                    current_ = graph_->links_[current_].next[1];
                    continue;
                }
                return;
            }
        }

        Owner* graph_ = nullptr;
        NodeIndex node_ = INVALID_GRAPH_INDEX;
        EdgeIndex current_ = INVALID_GRAPH_INDEX;
        int direction_ = 0;
        bool both_ = false;
    };

    Graph() = default;

    // An empty graph with room for the given numbers of nodes and edges.
    static Graph with_capacity(std::size_t nodes, std::size_t edges) {
        Graph graph;
        graph.nodes_.reserve(nodes);
        graph.edges_.reserve(edges);
        graph.links_.reserve(edges);
        return graph;
    }

    // Appends a node with both edge lists empty and returns its index.
    NodeIndex add_node(N weight) {
        if (nodes_.size() >= INVALID_GRAPH_INDEX) fendry3d::panic("Graph::add_node: node index overflow");
        const auto index = static_cast<NodeIndex>(nodes_.size());
        nodes_.push_back(Node{std::move(weight), {INVALID_GRAPH_INDEX, INVALID_GRAPH_INDEX}});
        return index;
    }

    // Adds an edge from `a` to `b`, at the front of a's outgoing and b's incoming lists.
    EdgeIndex add_edge(NodeIndex a, NodeIndex b, E weight) {
        if (edges_.size() >= INVALID_GRAPH_INDEX) fendry3d::panic("Graph::add_edge: edge index overflow");
        if (a >= nodes_.size() || b >= nodes_.size()) fendry3d::panic("Graph::add_edge: node indices out of bounds");
        const auto index = static_cast<EdgeIndex>(edges_.size());
        links_.push_back(EdgeLinks{{nodes_[a].next[0], nodes_[b].next[1]}, {a, b}});
        try {
            edges_.push_back(Edge{std::move(weight), {a, b}});
        } catch (...) {
            links_.pop_back();
            throw;
        }
        nodes_[a].next[0] = index;
        nodes_[b].next[1] = index;
        return index;
    }

    // The edge joining `a` and `b` in either direction: a's outgoing edges to b first, then a's
    // incoming edges from b, since the graph is used as an undirected one.
    std::optional<EdgeIndex> find_edge(NodeIndex a, NodeIndex b) const {
        if (a >= nodes_.size()) return std::nullopt;
        for (EdgeIndex e = nodes_[a].next[0]; e != INVALID_GRAPH_INDEX; e = links_[e].next[0])
            if (links_[e].node[1] == b) return e;
        for (EdgeIndex e = nodes_[a].next[1]; e != INVALID_GRAPH_INDEX; e = links_[e].next[1])
            if (links_[e].node[0] == b) return e;
        return std::nullopt;
    }

    // The edge joining `a` and `b` in either direction, for a graph that never joins two nodes by more
    // than one edge, where it gives what `find_edge` gives. The lists of `a` and of `b` are walked
    // side by side: an edge joining them is in both, so the walk ends with the shorter, and the loads
    // of the two walks overlap rather than wait on each other.
    std::optional<EdgeIndex> find_single_edge(NodeIndex a, NodeIndex b) const {
        if (a >= nodes_.size() || b >= nodes_.size()) return std::nullopt;
        SingleEdgeWalk walk = start_walk(a, b);
        for (;;) {
            const WalkStep taken = step(walk);
            if (taken == WalkStep::Found) return walk.ea;
            if (taken == WalkStep::Ended) return std::nullopt;
        }
    }

    // Most node pairs `prefetch_single_edges` takes at once.
    static constexpr std::size_t MAX_PREFETCHED_WALKS = 16;

    // Asks the caches for what `find_single_edge` reads for each of the first MAX_PREFETCHED_WALKS
    // node pairs of `pairs`, and for the edge it finds. The walks of the pairs take a step each in
    // turn, so that the loads of different walks are in flight together rather than one after the
    // other. A pair naming a missing node is passed over. A hint only: nothing changes.
    void prefetch_single_edges(std::span<const std::array<NodeIndex, 2>> pairs) const {
        std::array<SingleEdgeWalk, MAX_PREFETCHED_WALKS> walks{};
        std::size_t count = 0;
        for (const std::array<NodeIndex, 2>& pair : pairs.first(std::min(pairs.size(), MAX_PREFETCHED_WALKS))) {
            if (pair[0] < nodes_.size() && pair[1] < nodes_.size()) walks[count++] = start_walk(pair[0], pair[1]);
        }
        while (count > 0) {
            for (std::size_t k = 0; k < count;) {
                const WalkStep taken = step(walks[k]);
                if (taken == WalkStep::Going) {
                    ++k;
                    continue;
                }
                if (taken == WalkStep::Found) prefetch_bytes(&edges_[walks[k].ea], sizeof(Edge));
                walks[k] = walks[--count];
            }
        }
    }

    // Removes edge `e` and returns its weight; the last edge moves into index `e`.
    std::optional<E> remove_edge(EdgeIndex e) {
        if (e >= edges_.size()) return std::nullopt;
        const EdgeLinks removed = links_[e];
        replace_edge_links(removed.node, e, removed.next);

        std::optional<E> weight(std::move(edges_[e].weight));
        const auto moved = static_cast<EdgeIndex>(edges_.size() - 1);
        if (moved != e) {
            edges_[e] = std::move(edges_[moved]);
            links_[e] = links_[moved];
        }
        edges_.pop_back();
        links_.pop_back();
        // The former last edge now sits at `e`: every link that named it must name `e`.
        if (moved != e) replace_edge_links(links_[e].node, moved, {e, e});
        return weight;
    }

    // Removes node `n` with all its edges and returns its weight; the last node moves into index `n`
    // and its edges are re-pointed. Whoever remembers the moved node's old index must update it.
    std::optional<N> remove_node(NodeIndex n) {
        if (n >= nodes_.size()) return std::nullopt;
        for (int d = 0; d < 2; ++d) {
            // Re-read the head each time: removing an edge may move another one into its index.
            for (EdgeIndex e = nodes_[n].next[d]; e != INVALID_GRAPH_INDEX; e = nodes_[n].next[d]) remove_edge(e);
        }

        std::optional<N> weight(std::move(nodes_[n].weight));
        const auto moved = static_cast<NodeIndex>(nodes_.size() - 1);
        if (moved != n) nodes_[n] = std::move(nodes_[moved]);
        nodes_.pop_back();
        if (moved != n) {
            for (int d = 0; d < 2; ++d)
                for (EdgeIndex e = nodes_[n].next[d]; e != INVALID_GRAPH_INDEX; e = links_[e].next[d]) {
                    links_[e].node[d] = n;
                    edges_[e].node[d] = n;
                }
        }
        return weight;
    }

    // Every edge of `n` (outgoing, then incoming; a self-loop once).
    EdgeIter<true> edges(NodeIndex n) const { return EdgeIter<true>(this, n, Direction::Outgoing, true); }
    EdgeIter<false> edges_mut(NodeIndex n) { return EdgeIter<false>(this, n, Direction::Outgoing, true); }
    // The edges of one of `n`'s two lists.
    EdgeIter<true> edges_directed(NodeIndex n, Direction d) const { return EdgeIter<true>(this, n, d, false); }

    const N* node_weight(NodeIndex n) const { return n < nodes_.size() ? &nodes_[n].weight : nullptr; }
    N* node_weight_mut(NodeIndex n) { return n < nodes_.size() ? &nodes_[n].weight : nullptr; }
    const E* edge_weight(EdgeIndex e) const { return e < edges_.size() ? &edges_[e].weight : nullptr; }
    E* edge_weight_mut(EdgeIndex e) { return e < edges_.size() ? &edges_[e].weight : nullptr; }
    // Source and target of edge `e`.
    std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints(EdgeIndex e) const {
        if (e >= edges_.size()) return std::nullopt;
        return std::pair<NodeIndex, NodeIndex>(edges_[e].node[0], edges_[e].node[1]);
    }

    std::size_t node_count() const { return nodes_.size(); }
    std::size_t edge_count() const { return edges_.size(); }
    const std::vector<Edge>& raw_edges() const { return edges_; }
    // The edges for in-place changes of their weights (the links must not be touched).
    std::vector<Edge>& raw_edges_mut() { return edges_; }

private:
    // Where edge e sits in the lists: the next edge of its source's outgoing and its target's incoming
    // list, and its source and target nodes (the same as its `Edge`'s).
    struct EdgeLinks {
        std::array<EdgeIndex, 2> next;
        std::array<NodeIndex, 2> node;
    };

    // In the lists of the nodes `ends` (source's outgoing, target's incoming), makes the link that
    // names edge `e` name `replacement` instead.
    // The two lists are walked side by side (they are threaded through different links, so neither
    // change touches the other walk), and their loads overlap.
    void replace_edge_links(std::array<NodeIndex, 2> ends, EdgeIndex e, std::array<EdgeIndex, 2> replacement) {
        std::array<EdgeIndex*, 2> link{nullptr, nullptr};
        for (int d = 0; d < 2; ++d) {
            if (ends[d] < nodes_.size()) link[d] = &nodes_[ends[d]].next[d];
        }
        while (link[0] != nullptr || link[1] != nullptr) {
            for (int d = 0; d < 2; ++d) {
                if (link[d] == nullptr) continue;
                if (*link[d] == INVALID_GRAPH_INDEX) {
                    link[d] = nullptr;
                } else if (*link[d] == e) {
                    *link[d] = replacement[d];
                    link[d] = nullptr;
                } else {
                    link[d] = &links_[*link[d]].next[d];
                }
            }
        }
    }

    // A walk of the lists of `a` and `b` side by side: an edge joining them is in both, so the walk
    // ends with the shorter, and the loads of the two walks overlap rather than wait on each other.
    // `ea` and `eb` are the next edges of each walk, `da` and `db` the lists they are in.
    struct SingleEdgeWalk {
        NodeIndex a = INVALID_GRAPH_INDEX;
        NodeIndex b = INVALID_GRAPH_INDEX;
        EdgeIndex ea = INVALID_GRAPH_INDEX;
        EdgeIndex eb = INVALID_GRAPH_INDEX;
        int da = 0;
        int db = 0;
    };
    enum class WalkStep { Going, Found, Ended };

    // The walk for the existing nodes `a` and `b`, at the heads of their outgoing lists.
    SingleEdgeWalk start_walk(NodeIndex a, NodeIndex b) const {
        return SingleEdgeWalk{a, b, nodes_[a].next[0], nodes_[b].next[0], 0, 0};
    }

    // One step of `walk`: `Found` with the joining edge in `walk.ea`, `Ended` when one node's lists
    // are walked to their end without it.
    WalkStep step(SingleEdgeWalk& walk) const {
        // At the end of the outgoing list a walk goes on with the incoming one; at the end of that,
        // every edge of the node has been seen.
        if (walk.ea == INVALID_GRAPH_INDEX) {
            if (walk.da == 1) return WalkStep::Ended;
            walk.da = 1;
            walk.ea = nodes_[walk.a].next[1];
            if (walk.ea == INVALID_GRAPH_INDEX) return WalkStep::Ended;
        }
        if (walk.eb == INVALID_GRAPH_INDEX) {
            if (walk.db == 1) return WalkStep::Ended;
            walk.db = 1;
            walk.eb = nodes_[walk.b].next[1];
            if (walk.eb == INVALID_GRAPH_INDEX) return WalkStep::Ended;
        }
        const EdgeLinks& la = links_[walk.ea];
        const EdgeLinks& lb = links_[walk.eb];
        if (la.node[1 - walk.da] == walk.b) return WalkStep::Found;
        if (lb.node[1 - walk.db] == walk.a) {
            walk.ea = walk.eb;
            return WalkStep::Found;
        }
        walk.ea = la.next[walk.da];
        walk.eb = lb.next[walk.db];
        return WalkStep::Going;
    }

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    // Per edge, in the order of `edges_`.
    std::vector<EdgeLinks> links_;
};

}  // namespace brandor
