#pragma once

#include <array>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/point_query.hpp"

namespace fendry3d {

// Where the projection of a point on a triangle (a, b, c) fell, with the barycentric weights of
// the projected point. Edge 0 is (a, b), edge 1 is (b, c), edge 2 is (a, c); an edge's two weights
// belong to its two vertices in that order.
struct TrianglePointLocation {
    enum class Kind : unsigned char { AtVertex, AlongEdge, InFace, Enclosed };

    Kind kind = Kind::Enclosed;
    // The vertex (AtVertex) or edge (AlongEdge) index.
    unsigned index = 0;
    // AlongEdge: the two weights of the edge's vertices; InFace: the weights of a, b and c.
    std::array<float, 3> weights{};

    static TrianglePointLocation at_vertex(unsigned i) { return {Kind::AtVertex, i, {1.0f, 0.0f, 0.0f}}; }
    static TrianglePointLocation along_edge(unsigned i, float u, float v) { return {Kind::AlongEdge, i, {u, v, 0.0f}}; }
    static TrianglePointLocation in_face(float wa, float wb, float wc) { return {Kind::InFace, 0, {wa, wb, wc}}; }
    static TrianglePointLocation enclosed() { return {Kind::Enclosed, 0, {}}; }
};

// A triangle given by its three corners, metres.
struct Triangle {
    Vec3 a;
    Vec3 b;
    Vec3 c;

    // Projects `p` on the triangle. With `solid` set (the only way the library asks), a point that
    // projects into the face keeps its barycentric weights there; a degenerate triangle seen from
    // its face region answers `Enclosed` with `p` itself. The vertex regions are tested first, then
    // the edges through the signs of the sub-triangle areas (stable for thin triangles), then the
    // face.
    std::pair<PointProjection, TrianglePointLocation> project_local_point_and_get_location(const Vec3& p,
                                                                                            bool solid) const;
};

}  // namespace fendry3d
