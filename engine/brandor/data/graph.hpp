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
// The links of the lists live in an array of their own, beside the edges' weights: finding an edge
// walks a node's lists, and with the links apart each step reads 16 bytes of a small array rather
// than a line of a large weight. Each edge also knows the edge before it in both its lists (in a
// third array, so that the walks' array stays small): removing an edge, or moving the last one into
// its hole, re-points its neighbours directly instead of walking the lists to find them.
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

        // The weight made in place from `args`.
        template <typename... Args>
        explicit Edge(std::array<NodeIndex, 2> nodes, Args&&... args)
            : weight(std::forward<Args>(args)...), node(nodes) {}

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
        graph.prev_.reserve(edges);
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
    EdgeIndex add_edge(NodeIndex a, NodeIndex b, E weight) { return emplace_edge(a, b, std::move(weight)); }

    // `add_edge` with the weight made in place from `args`.
    template <typename... Args>
    EdgeIndex emplace_edge(NodeIndex a, NodeIndex b, Args&&... args) {
        if (edges_.size() >= INVALID_GRAPH_INDEX) fendry3d::panic("Graph::add_edge: edge index overflow");
        if (a >= nodes_.size() || b >= nodes_.size()) fendry3d::panic("Graph::add_edge: node indices out of bounds");
        const auto index = static_cast<EdgeIndex>(edges_.size());
        const std::array<EdgeIndex, 2> heads{nodes_[a].next[0], nodes_[b].next[1]};
        links_.push_back(EdgeLinks{heads, {a, b}});
        try {
            prev_.push_back({INVALID_GRAPH_INDEX, INVALID_GRAPH_INDEX});
            try {
                edges_.emplace_back(std::array<NodeIndex, 2>{a, b}, std::forward<Args>(args)...);
            } catch (...) {
                prev_.pop_back();
                throw;
            }
        } catch (...) {
            links_.pop_back();
            throw;
        }
        for (int d = 0; d < 2; ++d) {
            if (heads[d] != INVALID_GRAPH_INDEX) prev_[heads[d]][d] = index;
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

    // Most walks `find_single_edges` keeps going at once.
    static constexpr std::size_t MAX_PARALLEL_WALKS = 16;

    // What `find_single_edge` answers for each node pair of `pairs`, into the same place of `found`
    // (INVALID_GRAPH_INDEX for none; `found` is at least as long as `pairs`). Up to
    // MAX_PARALLEL_WALKS walks take a step each in turn, so that the loads of different walks are
    // in flight together rather than one after the other.
    void find_single_edges(std::span<const std::array<NodeIndex, 2>> pairs, std::span<EdgeIndex> found) const {
        std::array<SingleEdgeWalk, MAX_PARALLEL_WALKS> walks{};
        std::array<std::size_t, MAX_PARALLEL_WALKS> slots{};
        std::size_t count = 0;
        std::size_t next_pair = 0;
        for (;;) {
            // Start walks until all MAX_PARALLEL_WALKS are going or the pairs run out.
            while (count < MAX_PARALLEL_WALKS && next_pair < pairs.size()) {
                const std::array<NodeIndex, 2>& pair = pairs[next_pair];
                found[next_pair] = INVALID_GRAPH_INDEX;
                if (pair[0] < nodes_.size() && pair[1] < nodes_.size()) {
                    walks[count] = start_walk(pair[0], pair[1]);
                    slots[count++] = next_pair;
                }
                ++next_pair;
            }
            if (count == 0) return;
            for (std::size_t k = 0; k < count;) {
                const WalkStep taken = step(walks[k]);
                if (taken == WalkStep::Going) {
                    ++k;
                    continue;
                }
                if (taken == WalkStep::Found) found[slots[k]] = walks[k].ea;
                walks[k] = walks[--count];
                slots[k] = slots[count];
            }
        }
    }

    // Removes edge `e` and returns its weight; the last edge moves into index `e`.
    std::optional<E> remove_edge(EdgeIndex e) {
        std::optional<E> weight;
        remove_edge_with(e, [&](E& removed) { weight.emplace(std::move(removed)); });
        return weight;
    }

    // Removes edge `e` as `remove_edge` does, handing its weight to `take` (as an `E&` to move from)
    // before the last edge moves into its index; returns whether there was such an edge. Where the
    // weight goes straight into its new home, it is not moved through a temporary on the way.
    template <typename F>
    bool remove_edge_with(EdgeIndex e, F&& take) {
        if (e >= edges_.size()) return false;
        // Out of both lists first: when the last edge is a neighbour of `e`, its links are then
        // already the ones it keeps at its new index.
        for (int d = 0; d < 2; ++d) unlink(d, e);

        take(edges_[e].weight);
        const auto moved = static_cast<EdgeIndex>(edges_.size() - 1);
        if (moved != e) {
            edges_[e] = std::move(edges_[moved]);
            links_[e] = links_[moved];
            prev_[e] = prev_[moved];
            // The former last edge now sits at `e`: its neighbours must name `e`.
            for (int d = 0; d < 2; ++d) relink(d, e);
        }
        edges_.pop_back();
        links_.pop_back();
        prev_.pop_back();
        return true;
    }

    // Asks the caches for what `remove_edge(e)` reads of edge `e`: the edge, its links and the links
    // before it; with `neighbours`, instead what those name: the edges (or node heads) before and
    // after it in its lists, which the removal rewrites. A hint only: nothing changes, and an index
    // past the end asks for nothing.
    void prefetch_removal(EdgeIndex e, bool neighbours) const {
        if (e >= edges_.size()) return;
        if (!neighbours) {
            prefetch_bytes(&edges_[e], sizeof(Edge));
            prefetch_bytes(&links_[e], sizeof(EdgeLinks));
            prefetch_bytes(&prev_[e], sizeof(prev_[e]));
            return;
        }
        for (int d = 0; d < 2; ++d) {
            const EdgeIndex before = prev_[e][d];
            const EdgeIndex after = links_[e].next[d];
            if (before < links_.size()) {
                prefetch_bytes(&links_[before], sizeof(EdgeLinks));
            } else if (links_[e].node[d] < nodes_.size()) {
                prefetch_bytes(&nodes_[links_[e].node[d]], sizeof(Node));
            }
            if (after < prev_.size()) prefetch_bytes(&prev_[after], sizeof(prev_[after]));
        }
    }

    // Asks the caches for what `add_edge(a, b, ...)` rewrites: the two nodes; with `neighbours`,
    // instead the edges now first in their lists. A hint only, as `prefetch_removal`.
    void prefetch_addition(NodeIndex a, NodeIndex b, bool neighbours) const {
        if (a >= nodes_.size() || b >= nodes_.size()) return;
        if (!neighbours) {
            prefetch_bytes(&nodes_[a], sizeof(Node));
            prefetch_bytes(&nodes_[b], sizeof(Node));
            return;
        }
        const std::array<EdgeIndex, 2> heads{nodes_[a].next[0], nodes_[b].next[1]};
        for (const EdgeIndex head : heads) {
            if (head < prev_.size()) prefetch_bytes(&prev_[head], sizeof(prev_[head]));
        }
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

    // Takes edge `e` out of its list `d` (its source's outgoing list for 0, its target's incoming
    // list for 1): the link before it (or the node's head) names the edge after it, and that edge
    // names the one before as its predecessor.
    void unlink(int d, EdgeIndex e) { point_neighbours(d, e, links_[e].next[d], prev_[e][d]); }
    // Makes the neighbours of edge `e` in its list `d` name `e`: after an edge has moved to index
    // `e` with its links, the lists still name its old index.
    void relink(int d, EdgeIndex e) { point_neighbours(d, e, e, e); }
    // Makes the link before edge `e` in its list `d` (or the node's head) name `forward`, and the
    // edge after it name `backward` as its predecessor.
    void point_neighbours(int d, EdgeIndex e, EdgeIndex forward, EdgeIndex backward) {
        const EdgeIndex before = prev_[e][d];
        const EdgeIndex after = links_[e].next[d];
        if (before == INVALID_GRAPH_INDEX) {
            nodes_[links_[e].node[d]].next[d] = forward;
        } else {
            links_[before].next[d] = forward;
        }
        if (after != INVALID_GRAPH_INDEX) prev_[after][d] = backward;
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
    // Per edge, the edge before it in its source's outgoing list (0) and its target's incoming list
    // (1); INVALID_GRAPH_INDEX at the head of a list.
    std::vector<std::array<EdgeIndex, 2>> prev_;
};

}  // namespace brandor
