#pragma once

#include <array>
#include <utility>

#include "fendry3d/math.hpp"
#include "fendry3d/query/point_query.hpp"

namespace fendry3d {

// Where the projection of the origin on a tetrahedron (a, b, c, d) fell, with the barycentric
// weights of the projected point. Edges: 0 = (a, b), 1 = (a, c), 2 = (a, d), 3 = (b, c),
// 4 = (b, d), 5 = (c, d). Faces: 0 = (a, b, c), 1 = (a, b, d), 2 = (a, c, d), 3 = (b, c, d). The
// weights follow the vertex order of the edge or face.
struct TetrahedronPointLocation {
    enum class Kind : unsigned char { AtVertex, AlongEdge, InFace, Enclosed };

    Kind kind = Kind::Enclosed;
    // The vertex, edge or face index.
    unsigned index = 0;
    std::array<float, 3> weights{};

    static TetrahedronPointLocation at_vertex(unsigned i) { return {Kind::AtVertex, i, {1.0f, 0.0f, 0.0f}}; }
    static TetrahedronPointLocation along_edge(unsigned i, float u, float v) {
        return {Kind::AlongEdge, i, {u, v, 0.0f}};
    }
    static TetrahedronPointLocation in_face(unsigned i, float w0, float w1, float w2) {
        return {Kind::InFace, i, {w0, w1, w2}};
    }
    static TetrahedronPointLocation enclosed() { return {Kind::Enclosed, 0, {}}; }
};

// A tetrahedron given by its four corners, metres.
struct Tetrahedron {
    Vec3 a;
    Vec3 b;
    Vec3 c;
    Vec3 d;

    // Projects the origin on the solid tetrahedron: vertex regions first, then the six edges, then
    // the four faces; an origin inside answers `Enclosed` with the origin itself (`inside` set, the
    // only case that sets it). A face whose normal does not normalize, or whose barycentric
    // denominator rounds to zero or below, is skipped.
    std::pair<PointProjection, TetrahedronPointLocation> project_local_point_and_get_location() const;
};

}  // namespace fendry3d
