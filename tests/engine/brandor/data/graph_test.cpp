#include "engine/brandor/data/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/brandor/data/handles.hpp"
#include "engine/brandor/data/interaction_graph.hpp"

namespace brandor {
namespace {

using TestGraph = Graph<std::string, int>;

// A small linear congruential sequence, so that the random graph tests are the same on every run.
struct Lcg {
    uint32_t state;
    uint32_t operator()() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    }
};

// The edge weights met walking the edges of `n` (outgoing, then incoming).
std::vector<int> edge_weights(const TestGraph& g, NodeIndex n) {
    std::vector<int> out;
    for (auto e : g.edges(n)) out.push_back(*e.weight);
    return out;
}

// Checks that every link of the graph is consistent: each edge is in exactly its source's outgoing
// and its target's incoming list, and every list names only existing edges.
void expect_consistent(const TestGraph& g) {
    // Counts how often each edge turns up in an outgoing and in an incoming list. A count of 0
    // means an edge was unlinked but still exists; 2 or more means it is linked twice.
    std::vector<int> in_out(g.edge_count(), 0), in_in(g.edge_count(), 0);
    for (NodeIndex n = 0; n < g.node_count(); ++n) {
        for (auto e : g.edges_directed(n, Direction::Outgoing)) {
            // Guards the counter access below. A failed ASSERT leaves only this helper, not the
            // test that called it.
            ASSERT_LT(e.index, g.edge_count());
            EXPECT_EQ(e.source, n);
            ++in_out[e.index];
        }
        for (auto e : g.edges_directed(n, Direction::Incoming)) {
            ASSERT_LT(e.index, g.edge_count());
            EXPECT_EQ(e.target, n);
            ++in_in[e.index];
        }
    }
    for (std::size_t e = 0; e < g.edge_count(); ++e) {
        EXPECT_EQ(in_out[e], 1) << "edge " << e;
        EXPECT_EQ(in_in[e], 1) << "edge " << e;
        // Catches an edge that still names the old index of a node that was removed or moved.
        EXPECT_LT(g.raw_edges()[e].source(), g.node_count());
        EXPECT_LT(g.raw_edges()[e].target(), g.node_count());
    }
}

TEST(Graph, AddEdgePushesAtTheFrontOfBothLists) {
    TestGraph g = TestGraph::with_capacity(10, 10);
    const NodeIndex a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(g.add_edge(a, b, 1), 0u);
    EXPECT_EQ(g.add_edge(a, c, 2), 1u);
    EXPECT_EQ(g.add_edge(c, a, 3), 2u);
    // Newest first in each list: outgoing 2, 1; then incoming 3.
    EXPECT_EQ(edge_weights(g, a), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(edge_weights(g, b), std::vector<int>{1});
    EXPECT_EQ(edge_weights(g, c), (std::vector<int>{3, 2}));
    // The endpoints come back as source then target, so edge 2 gives (c, a) and not (a, c).
    EXPECT_EQ(g.edge_endpoints(2), std::make_optional(std::pair<NodeIndex, NodeIndex>(c, a)));
    EXPECT_FALSE(g.edge_endpoints(3));
    expect_consistent(g);
}

TEST(Graph, AddEdgeRefusesMissingNodes) {
    TestGraph g;
    const NodeIndex a = g.add_node("a");
    // With only node 0 present, the pairs cover a missing target, a missing source and both
    // missing.
    for (const auto& [from, to] : {std::pair<NodeIndex, NodeIndex>{a, 1}, {1, a}, {5, 6}}) {
        try {
            g.add_edge(from, to, 0);
            FAIL() << "an edge to a missing node must fail";
        } catch (const fendry3d::Panic& e) {
            EXPECT_STREQ(e.what(), "Graph::add_edge: node indices out of bounds");
        }
    }
    EXPECT_EQ(g.edge_count(), 0u);
}

// A lookup finds the edge whichever endpoint is named first, and gives an empty result both for
// unconnected nodes and for node indices that don't exist.
TEST(Graph, FindEdgeIgnoresDirection) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
    const EdgeIndex ab = g.add_edge(a, b, 1);
    EXPECT_EQ(g.find_edge(a, b), std::optional<EdgeIndex>(ab));
    EXPECT_EQ(g.find_edge(b, a), std::optional<EdgeIndex>(ab));
    EXPECT_EQ(g.find_edge(a, c), std::nullopt);
    EXPECT_EQ(g.find_edge(c, a), std::nullopt);
    EXPECT_EQ(g.find_edge(7, a), std::nullopt);
    EXPECT_EQ(g.find_edge(a, 7), std::nullopt);
}

TEST(Graph, RemoveEdgeMovesTheLastEdgeIntoTheHole) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
    g.add_edge(a, b, 10);  // 0
    g.add_edge(b, c, 11);  // 1
    g.add_edge(c, a, 12);  // 2
    g.add_edge(a, c, 13);  // 3

    EXPECT_EQ(g.remove_edge(0), std::optional<int>(10));
    ASSERT_EQ(g.edge_count(), 3u);
    // Edge (a, c, 13) now lives at index 0 and every list names it there.
    EXPECT_EQ(*g.edge_weight(0), 13);
    EXPECT_EQ(g.find_edge(a, c), std::optional<EdgeIndex>(0));
    EXPECT_EQ(g.find_edge(a, b), std::nullopt);
    // Edge 13 leaves a and edge 12 enters it, so 13 comes first. The move to index 0 must not
    // disturb that order.
    EXPECT_EQ(edge_weights(g, a), (std::vector<int>{13, 12}));
    expect_consistent(g);

    // Removing the last edge moves nothing; out-of-range removal is refused.
    EXPECT_EQ(g.remove_edge(2), std::optional<int>(12));
    EXPECT_EQ(g.remove_edge(2), std::nullopt);
    EXPECT_EQ(g.edge_count(), 2u);
    expect_consistent(g);
}

TEST(Graph, RemoveEdgeFromTheMiddleOfAList) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b");
    // Parallel edges between the same two nodes are allowed. Each weight equals the edge's initial
    // index, which makes later moves easy to follow.
    for (int w = 0; w < 5; ++w) g.add_edge(a, b, w);
    // a's outgoing list is 4, 3, 2, 1, 0: remove 2 from its middle; edge 4 moves into index 2 and
    // keeps its place in the lists.
    EXPECT_EQ(g.remove_edge(2), std::optional<int>(2));
    EXPECT_EQ(edge_weights(g, a), (std::vector<int>{4, 3, 1, 0}));
    expect_consistent(g);
    // Now remove the head of the list.
    const EdgeIndex head = (*g.edges(a).begin()).index;
    // The edge of weight 4 still heads the list but sits at index 2, where the previous removal
    // put it.
    EXPECT_EQ(head, 2u);
    EXPECT_EQ(g.remove_edge(head), std::optional<int>(4));
    EXPECT_EQ(edge_weights(g, a), (std::vector<int>{3, 1, 0}));
    // All these edges enter b, so its incoming list must lose the same entries in the same order.
    EXPECT_EQ(edge_weights(g, b), (std::vector<int>{3, 1, 0}));
    expect_consistent(g);
}

TEST(Graph, RemoveNodeRepointsTheMovedNodesEdges) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c"), d = g.add_node("d");
    g.add_edge(a, b, 1);
    g.add_edge(d, b, 2);
    g.add_edge(c, d, 3);
    g.add_edge(d, d, 4);  // self-loop of the node that will move
    g.add_edge(b, a, 5);

    // Node a touches edges 1 and 5, so three of the five go with it. The last node, d, then moves
    // from index 3 to 0, while b and c keep their indices.
    EXPECT_EQ(g.remove_node(a), std::optional<std::string>("a"));
    ASSERT_EQ(g.node_count(), 3u);
    EXPECT_EQ(*g.node_weight(0), "d");
    EXPECT_EQ(g.edge_count(), 3u);
    // d's edges now name index 0.
    EXPECT_TRUE(g.find_edge(0, b));
    EXPECT_TRUE(g.find_edge(c, 0));
    EXPECT_TRUE(g.find_edge(0, 0));
    EXPECT_FALSE(g.find_edge(b, c));
    // Index 3 was d's place before the move, so no edge may name it any more.
    for (const auto& edge : g.raw_edges()) {
        EXPECT_NE(edge.source(), 3u);
        EXPECT_NE(edge.target(), 3u);
    }
    expect_consistent(g);

    EXPECT_EQ(g.remove_node(9), std::nullopt);
}

// A self-loop is linked into both lists of its node, so removal meets the same edge from two sides
// and must drop it a single time.
TEST(Graph, RemovingANodeWithASelfLoopRemovesTheLoopOnce) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b");
    g.add_edge(a, a, 1);
    g.add_edge(a, b, 2);
    g.add_edge(b, a, 3);
    // The self-loop is walked once among the edges of a.
    EXPECT_EQ(edge_weights(g, a), (std::vector<int>{2, 1, 3}));
    g.remove_node(a);
    EXPECT_EQ(g.edge_count(), 0u);
    ASSERT_EQ(g.node_count(), 1u);
    EXPECT_EQ(*g.node_weight(0), "b");
    EXPECT_TRUE(edge_weights(g, 0).empty());
}

TEST(Graph, RandomRemovalsKeepTheListsConsistent) {
    // A deterministic sequence of insertions and removals, checked against a plain edge list.
    TestGraph g;
    for (int n = 0; n < 8; ++n) g.add_node(std::to_string(n));
    Lcg next{7};
    int weight = 0;
    for (int round = 0; round < 300; ++round) {
        if (g.edge_count() < 12 || next() % 3 != 0) {
            g.add_edge(next() % g.node_count(), next() % g.node_count(), weight++);
        } else if (next() % 5 == 0 && g.node_count() > 2) {
            g.remove_node(next() % g.node_count());
            g.add_node("new");
        } else {
            g.remove_edge(next() % g.edge_count());
        }
        expect_consistent(g);
        if (HasFailure()) return;
    }
}

TEST(Graph, RandomChangesKeepTheOrderOfEveryList) {
    // The order of a node's lists is seen by whoever walks them (the narrow phase's events, the
    // islands' contact partners). A plain model: each list as an array of edge weights, a new edge
    // first; a removed edge leaves its place, and the last edge keeps its places in its lists while
    // it moves into the hole. Self-loops included.
    TestGraph g;
    constexpr NodeIndex NODES = 6;
    for (NodeIndex n = 0; n < NODES; ++n) g.add_node(std::to_string(n));
    std::vector<std::array<std::vector<int>, 2>> lists(NODES);
    const auto erase = [](std::vector<int>& list, int w) { list.erase(std::find(list.begin(), list.end(), w)); };
    Lcg next{23};
    int weight = 0;
    for (int round = 0; round < 600; ++round) {
        if (g.edge_count() < 10 || next() % 2 == 0) {
            const NodeIndex a = next() % NODES, b = next() % NODES;
            g.add_edge(a, b, weight);
            lists[a][0].insert(lists[a][0].begin(), weight);
            lists[b][1].insert(lists[b][1].begin(), weight);
            ++weight;
        } else {
            const EdgeIndex e = next() % g.edge_count();
            const auto& edge = g.raw_edges()[e];
            const int w = edge.weight;
            erase(lists[edge.source()][0], w);
            erase(lists[edge.target()][1], w);
            ASSERT_EQ(g.remove_edge(e), std::optional<int>(w));
        }
        for (NodeIndex n = 0; n < NODES; ++n) {
            for (int d = 0; d < 2; ++d) {
                std::vector<int> walked;
                for (auto e : g.edges_directed(n, static_cast<Direction>(d))) walked.push_back(*e.weight);
                ASSERT_EQ(walked, lists[n][d]) << "round " << round << ", node " << n << ", list " << d;
            }
        }
        expect_consistent(g);
        if (HasFailure()) return;
    }
}

TEST(Graph, FindSingleEdgeAgreesWithFindEdgeWhenNodesShareAtMostOneEdge) {
    // Random graphs of the narrow phase's kind (at most one edge per pair of nodes, either way round,
    // self-loops included), changed by insertions and removals of edges and nodes: every query, of
    // existing nodes and of missing ones, must name the edge `find_edge` names.
    TestGraph g;
    for (int n = 0; n < 10; ++n) g.add_node(std::to_string(n));
    Lcg next{11};
    int weight = 0;
    for (int round = 0; round < 400; ++round) {
        const uint32_t choice = next() % 8;
        if (choice < 5) {
            const NodeIndex a = next() % g.node_count(), b = next() % g.node_count();
            if (!g.find_edge(a, b)) g.add_edge(a, b, weight++);
        } else if (choice < 7 && g.edge_count() > 0) {
            g.remove_edge(next() % g.edge_count());
        } else if (g.node_count() > 3) {
            g.remove_node(next() % g.node_count());
            g.add_node("new");
        }
        // The queries are also answered in batches (missing nodes among them) as the narrow phase
        // asks them: in batches of 5, fewer than the walks kept going at once, and all at once.
        std::vector<std::array<NodeIndex, 2>> queries;
        for (NodeIndex a = 0; a < g.node_count() + 2; ++a) {
            for (NodeIndex b = 0; b < g.node_count() + 2; ++b) queries.push_back({a, b});
        }
        std::vector<EdgeIndex> in_fives(queries.size(), 0), at_once(queries.size(), 0);
        for (std::size_t q = 0; q < queries.size(); q += 5) {
            const std::size_t n = std::min<std::size_t>(5, queries.size() - q);
            g.find_single_edges(std::span(queries).subspan(q, n), std::span(in_fives).subspan(q, n));
        }
        g.find_single_edges(queries, at_once);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const auto [a, b] = queries[q];
            const std::optional<EdgeIndex> expected = g.find_edge(a, b);
            ASSERT_EQ(g.find_single_edge(a, b), expected) << "round " << round << ": " << a << ", " << b;
            const EdgeIndex expected_index = expected.value_or(INVALID_GRAPH_INDEX);
            ASSERT_EQ(in_fives[q], expected_index) << "round " << round << ": " << a << ", " << b;
            ASSERT_EQ(at_once[q], expected_index) << "round " << round << ": " << a << ", " << b;
        }
        expect_consistent(g);
        if (HasFailure()) return;
    }
}

TEST(Graph, EdgeWeightsChangeInPlace) {
    TestGraph g;
    const NodeIndex a = g.add_node("a"), b = g.add_node("b");
    g.add_edge(a, b, 1);
    // Node b is only the target, so this also shows that the mutable walk reaches incoming edges.
    for (auto e : g.edges_mut(b)) *e.weight = 9;
    EXPECT_EQ(*g.edge_weight(0), 9);
    *g.edge_weight_mut(0) = 4;
    // Adds to the 4 written just before, giving 5 and showing that both routes reach the same
    // stored weight.
    g.raw_edges_mut()[0].weight += 1;
    EXPECT_EQ(*g.edge_weight(0), 5);
    *g.node_weight_mut(a) = "z";
    EXPECT_EQ(*g.node_weight(a), "z");
    EXPECT_EQ(g.node_weight(2), nullptr);
    EXPECT_EQ(g.edge_weight(1), nullptr);
}

TEST(InteractionGraph, InteractionPairNamesSourceThenTarget) {
    InteractionGraph<ColliderHandle, int> g = InteractionGraph<ColliderHandle, int>::with_capacity(10, 10);
    const auto h1 = ColliderHandle::from_raw_parts(4, 0), h2 = ColliderHandle::from_raw_parts(7, 2);
    const NodeIndex n1 = g.add_node(h1), n2 = g.add_node(h2), n3 = g.add_node(ColliderHandle::from_raw_parts(1, 1));
    g.add_edge(n1, n2, 42);

    for (const auto& [x, y] : {std::pair<NodeIndex, NodeIndex>{n1, n2}, {n2, n1}}) {
        const auto pair = g.interaction_pair(x, y);
        ASSERT_TRUE(pair);
        EXPECT_EQ(*pair->node1, h1);
        EXPECT_EQ(*pair->node2, h2);
        EXPECT_EQ(*pair->weight, 42);
    }
    // n3 exists but has no edge to n1, while 17 is no node at all; both give an empty result.
    EXPECT_FALSE(g.interaction_pair(n1, n3));
    EXPECT_FALSE(g.interaction_pair(n1, 17));
    EXPECT_FALSE(g.interaction_pair(17, n1));

    *g.interaction_pair_mut(n2, n1)->weight = 43;
    EXPECT_EQ(*g.interaction_pair(n1, n2)->weight, 43);

    int count = 0;
    // n2 is the edge's target, yet the callback still receives the source's handle first.
    g.for_each_interaction_with(n2, [&](const ColliderHandle& a, const ColliderHandle& b, const int& w) {
        EXPECT_EQ(a, h1);
        EXPECT_EQ(b, h2);
        EXPECT_EQ(w, 43);
        ++count;
    });
    EXPECT_EQ(count, 1);

    EXPECT_EQ(g.remove_edge(n2, n1), std::optional<int>(43));
    EXPECT_EQ(g.remove_edge(n2, n1), std::nullopt);
    EXPECT_FALSE(g.interaction_pair(n1, n2));

    // Removing a node reports the moved node through its new index.
    g.add_edge(n3, n1, 5);
    EXPECT_EQ(g.remove_node(n1), std::optional<ColliderHandle>(h1));
    // n3 was the last node, so it moved into n1's index. That index now yields n3's handle, and
    // n3's own old index is stale.
    EXPECT_EQ(*g.graph.node_weight(n1), ColliderHandle::from_raw_parts(1, 1));
    EXPECT_EQ(g.graph.edge_count(), 0u);
}

}  // namespace
}  // namespace brandor
