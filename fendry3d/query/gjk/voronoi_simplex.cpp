/*
 * Holds one to four difference points for GJK and finds the point of their hull nearest the
 * origin. After `reset`, each round adds a point with `add_point` and then calls
 * `project_origin_and_reduce`, which moves the vertices of the nearest feature into the lowest
 * slots and lowers `dim` to match. The current and the previous simplex share the same four slots,
 * so a reduction permutes vertices and never erases one. The weights a reduction leaves in `proj`
 * are what the next `add_point` saves as the previous ones.
 */
#include "fendry3d/query/gjk/voronoi_simplex.hpp"

#include <cmath>
#include <utility>

#include "fendry3d/panic.hpp"
#include "fendry3d/query/gjk/gjk_tolerance.hpp"
#include "fendry3d/shape/tetrahedron.hpp"
#include "fendry3d/shape/triangle.hpp"

namespace fendry3d {

// Only slot 0 is written; slots past `dim` keep old points that nothing may read as current. The
// weights stay zero until the first projection.
void VoronoiSimplex::reset(const CsoPoint& point) {
    vertices[0] = point;
    dim = 0;
    prev_dim = 0;
    prev_vertices = {0, 1, 2, 3};
    proj = {};
    prev_proj = {};
}

// The save has to come before `dim` grows. After a refusal the current simplex is unchanged, so
// previous and current are then the same.
bool VoronoiSimplex::add_point(const CsoPoint& point) {
    prev_dim = dim;
    prev_proj = proj;
    prev_vertices = {0, 1, 2, 3};

    const Vec3& p0 = vertices[0].point;
    const Vec3& q = point.point;
    switch (dim) {
        case 0:
            if ((p0 - q).norm_squared() < gjk::EPS_TOL) return false;
            break;
        case 1:
            // The cross product's length is segment length times distance from the line, so the
            // cutoff distance shrinks as the segment grows. With length 2 and offset 0.0005 the
            // square is 1e-6, and the point is refused.
            if ((vertices[1].point - p0).cross(q - p0).norm_squared() < gjk::EPS_TOL) return false;
            break;
        case 2: {
            // Plain division, no test: a degenerate triangle gives NaN, which rejects nothing.
            const Vec3 n = (vertices[1].point - p0).cross(vertices[2].point - p0).normalize();
            // With a unit normal this is a plain distance to the plane, not a squared one as in
            // the cases above.
            if (std::fabs(n.dot(q - p0)) < gjk::EPS_TOL) return false;
            break;
        }
        default:
            // A full simplex takes no more points. GJK stops as soon as the simplex is a
            // tetrahedron, so it never asks.
            return false;
    }
    dim += 1;
    // The new slot lies just past the previous simplex's last one, so that simplex stays readable.
    vertices[dim] = point;
    return true;
}

// Swapping both arrays keeps `vertices[prev_vertices[k]]` on the same point. This holds when
// `prev_vertices` starts as the identity and the swaps of one reduction share no slot.
void VoronoiSimplex::swap_slots(unsigned i, unsigned j) {
    std::swap(vertices[i], vertices[j]);
    std::swap(prev_vertices[i], prev_vertices[j]);
}

void VoronoiSimplex::translate_points(const Vec3& shift) {
    // All four slots: the previous simplex may still refer to slots past `dim`.
    for (CsoPoint& v : vertices) v = v.translated(shift);
}

Vec3 VoronoiSimplex::project_origin_and_reduce() {
    switch (dim) {
        case 0:
            proj[0] = 1.0f;
            return vertices[0].point;

        case 1: {
            const Vec3 a = vertices[0].point;
            const Vec3 ab = vertices[1].point - a;
            // The nearest point of the line is a + ab · t / sqnab. For a = (-1, 1, 0) and b = (3,
            // 1, 0), t = 4 and sqnab = 16, so u = 0.25, the weights are 0.75 and 0.25, and the
            // result is (0, 1, 0).
            const float t = ab.dot(-a);
            const float sqnab = ab.norm_squared();
            if (t <= 0.0f) {
                // Weights past the new `dim` are left stale, so readers must stop at `dim`.
                proj[0] = 1.0f;
                dim = 0;
                return a;
            }
            if (t >= sqnab) {
                swap_slots(0, 1);
                proj[0] = 1.0f;
                dim = 0;
                return vertices[0].point;
            }
            if (sqnab == 0.0f) panic("assertion failed: sqnab != 0.0");
            const float u = t / sqnab;
            proj[0] = 1.0f - u;
            proj[1] = u;
            return a + ab * u;
        }

        case 2: {
            const Triangle tri{vertices[0].point, vertices[1].point, vertices[2].point};
            const auto [projection, location] = tri.project_local_point_and_get_location(Vec3::zeros(), true);
            const auto& w = location.weights;
            switch (location.kind) {
                case TrianglePointLocation::Kind::AtVertex:
                    swap_slots(0, location.index);
                    proj[0] = 1.0f;
                    dim = 0;
                    break;
                case TrianglePointLocation::Kind::AlongEdge:
                    if (location.index == 0) {
                        proj[0] = w[0];
                        proj[1] = w[1];
                    } else if (location.index == 1) {
                        // Edge (b, c): c moves to slot 0.
                        swap_slots(0, 2);
                        // Slot 0 now holds c and slot 1 still holds b, so the weights cross over:
                        // 0.3 for b and 0.7 for c are stored as {0.7, 0.3}.
                        proj[0] = w[1];
                        proj[1] = w[0];
                    } else {
                        // Edge (a, c): c moves to slot 1.
                        swap_slots(1, 2);
                        proj[0] = w[0];
                        proj[1] = w[1];
                    }
                    dim = 1;
                    break;
                case TrianglePointLocation::Kind::InFace:
                    proj = w;
                    dim = 2;
                    break;
                case TrianglePointLocation::Kind::Enclosed:
                    dim = 2;
                    break;
            }
            return projection.point;
        }

        case 3: {
            const Tetrahedron tetra{vertices[0].point, vertices[1].point, vertices[2].point, vertices[3].point};
            const auto [projection, location] = tetra.project_local_point_and_get_location();
            const auto& c = location.weights;
            switch (location.kind) {
                case TetrahedronPointLocation::Kind::AtVertex:
                    swap_slots(0, location.index);
                    proj[0] = 1.0f;
                    dim = 0;
                    break;
                case TetrahedronPointLocation::Kind::AlongEdge:
                    // Edges 0 to 5 are ab, ac, ad, bc, bd and cd; each swap brings the edge's two
                    // ends into slots 0 and 1.
                    switch (location.index) {
                        case 0: break;
                        case 1: swap_slots(1, 2); break;
                        case 2: swap_slots(1, 3); break;
                        case 3: swap_slots(0, 2); break;
                        case 4: swap_slots(0, 3); break;
                        default:
                            swap_slots(0, 2);
                            swap_slots(1, 3);
                            break;
                    }
                    // Edges (b, c) and (b, d) end with their second vertex in slot 0.
                    if (location.index == 3 || location.index == 4) {
                        proj[0] = c[1];
                        proj[1] = c[0];
                    } else {
                        proj[0] = c[0];
                        proj[1] = c[1];
                    }
                    dim = 1;
                    break;
                case TetrahedronPointLocation::Kind::InFace:
                    // The dropped vertex is swapped out to slot 3 rather than overwritten, so the
                    // previous simplex (which may still name that slot) stays intact.
                    switch (location.index) {
                        case 0:
                            proj = {c[0], c[1], c[2]};
                            break;
                        case 1:
                            swap_slots(2, 3);
                            proj = {c[0], c[1], c[2]};
                            break;
                        case 2:
                            swap_slots(1, 3);
                            // Face (a, c, d) now sits in the slots as a, d, c, so weights {0.2,
                            // 0.3, 0.5} are stored as {0.2, 0.5, 0.3}.
                            proj = {c[0], c[2], c[1]};
                            break;
                        default:
                            swap_slots(0, 3);
                            // Face (b, c, d) now sits in the slots as d, b, c, so d's weight comes
                            // first.
                            proj = {c[2], c[0], c[1]};
                            break;
                    }
                    dim = 2;
                    break;
                case TetrahedronPointLocation::Kind::Enclosed:
                    // `proj` has no room for a fourth weight and is left alone; `dim` staying at 3
                    // marks the origin as enclosed.
                    dim = 3;
                    break;
            }
            return projection.point;
        }

        default:
            panic("assertion failed: self.dim == 3");
    }
}

}  // namespace fendry3d
