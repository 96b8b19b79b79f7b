#include "fendry3d/shape/tetrahedron.hpp"

#include <cmath>

namespace fendry3d {

namespace {

// The vertex indices of the six edges and of the four faces.
constexpr unsigned EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
constexpr unsigned FACES[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};

// The edge index of the vertex pair {i, j}.
constexpr unsigned edge_index(unsigned i, unsigned j) {
    for (unsigned e = 0; e < 6; ++e) {
        if ((EDGES[e][0] == i && EDGES[e][1] == j) || (EDGES[e][0] == j && EDGES[e][1] == i)) return e;
    }
    return 6;
}

}  // namespace

std::pair<PointProjection, TetrahedronPointLocation> Tetrahedron::project_local_point_and_get_location() const {
    const Vec3 v[4] = {a, b, c, d};
    const Vec3 p = Vec3::zeros();

    // Vertex regions: every edge leaving the vertex points away from the origin.
    for (unsigned i = 0; i < 4; ++i) {
        const Vec3 ip = p - v[i];
        bool at_vertex = true;
        for (unsigned j = 0; j < 4 && at_vertex; ++j) {
            if (j != i && !(ip.dot(v[j] - v[i]) <= 0.0f)) at_vertex = false;
        }
        if (at_vertex) return {PointProjection{v[i], false}, TetrahedronPointLocation::at_vertex(i)};
    }

    // The edge value of edge (x, y) against the third vertex z of a face holding it: positive when
    // the origin lies on the far side of the edge from z, within the face's plane. It does not
    // depend on the edge's orientation, so each (edge, z) pair is computed once and reused by the
    // face tests.
    float edge_value[6][4] = {};
    for (unsigned e = 0; e < 6; ++e) {
        const unsigned x = EDGES[e][0], y = EDGES[e][1];
        const Vec3 xp = p - v[x], xy = v[y] - v[x];
        for (unsigned z = 0; z < 4; ++z) {
            if (z == x || z == y) continue;
            edge_value[e][z] = xp.cross(xy).dot(xy.cross(v[z] - v[x]));
        }
    }

    for (unsigned e = 0; e < 6; ++e) {
        const unsigned x = EDGES[e][0], y = EDGES[e][1];
        const Vec3 xp = p - v[x], yp = p - v[y], xy = v[y] - v[x];
        const float t = xp.dot(xy);
        const float len2 = t - yp.dot(xy);
        bool faces_ok = true;
        for (unsigned z = 0; z < 4; ++z) {
            if (z != x && z != y && !(edge_value[e][z] >= 0.0f)) faces_ok = false;
        }
        if (len2 != 0.0f && faces_ok && t >= 0.0f && t <= len2) {
            const float u = t / len2;
            return {PointProjection{v[x] + xy * u, false}, TetrahedronPointLocation::along_edge(e, 1.0f - u, u)};
        }
    }

    for (unsigned f = 0; f < 4; ++f) {
        const unsigned x = FACES[f][0], y = FACES[f][1], z = FACES[f][2];
        const unsigned w = 6 - x - y - z;
        const bool inside_edges = edge_value[edge_index(x, y)][z] < 0.0f && edge_value[edge_index(y, z)][x] < 0.0f &&
                                  edge_value[edge_index(x, z)][y] < 0.0f;
        if (!inside_edges) continue;
        const Vec3 xp = p - v[x], yp = p - v[y], zp = p - v[z];
        const Vec3 n0 = (v[y] - v[x]).cross(v[z] - v[x]);
        // The origin and the fourth vertex lie on opposite sides of the face's plane.
        if (!(n0.dot(v[w] - v[x]) * n0.dot(xp) < 0.0f)) continue;
        const float r = 1.0f / n0.norm();
        if (!(std::isfinite(r) && r > 0.0f)) continue;
        const Vec3 n = n0 * r;
        const float vc = n.dot(xp.cross(yp));
        const float va = n.dot(yp.cross(zp));
        const float vb = n.dot(zp.cross(xp));
        // The three values sum to the length of xy × xz, which is positive; a sum that rounding
        // left at zero or below (far from the origin, a sliver face's values cancel) gives no
        // weights worth having, so such a face is skipped like one without a normal.
        const float denom = va + vb + vc;
        if (!(denom > 0.0f)) continue;
        const float w0 = va / denom, w1 = vb / denom, w2 = vc / denom;
        return {PointProjection{v[x] * w0 + v[y] * w1 + v[z] * w2, false},
                TetrahedronPointLocation::in_face(f, w0, w1, w2)};
    }

    return {PointProjection{p, true}, TetrahedronPointLocation::enclosed()};
}

}  // namespace fendry3d
