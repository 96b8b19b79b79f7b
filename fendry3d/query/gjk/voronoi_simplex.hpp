#pragma once

#include <array>

#include "fendry3d/math.hpp"
#include "fendry3d/query/gjk/cso_point.hpp"

namespace fendry3d {

// The simplex that GJK grows toward the origin and reduces to the smallest feature holding the
// origin's projection (Voronoi-region tests). It also remembers the simplex as it was before the
// last `add_point`, so that GJK can fall back on it when a step makes no progress.
struct VoronoiSimplex {
    std::array<CsoPoint, 4> vertices{};
    // Index of the last used slot: 0 for one point up to 3 for a tetrahedron.
    unsigned dim = 0;
    // Barycentric weights of the origin's projection on slots 0..dim (nothing kept for dim 3).
    std::array<float, 3> proj{};
    // The previous simplex: its i-th vertex is vertices[prev_vertices[i]] for i in 0..=prev_dim,
    // with weight prev_proj[i].
    std::array<unsigned, 4> prev_vertices{0, 1, 2, 3};
    unsigned prev_dim = 0;
    std::array<float, 3> prev_proj{};

    // Starts over from the single point `point`.
    void reset(const CsoPoint& point);

    // Adds `point` unless it is degenerate with the current simplex (too close to the point, the
    // segment's line or the triangle's plane); returns whether it was added. The previous state is
    // saved either way.
    bool add_point(const CsoPoint& point);

    // The point of the simplex closest to the origin; the simplex keeps only the smallest feature
    // that holds it, with its barycentric weights in `proj`.
    Vec3 project_origin_and_reduce();

    // Slot i's point, i in 0..=dim.
    const CsoPoint& point(unsigned i) const { return vertices[i]; }
    // Slot `prev_vertices[i]`'s point, i in 0..=prev_dim.
    const CsoPoint& prev_point(unsigned i) const { return vertices[prev_vertices[i]]; }

    // Moves every stored difference point by `shift` (the supports stay), as when the origin of a
    // ray cast advances.
    void translate_points(const Vec3& shift);

private:
    void swap_slots(unsigned i, unsigned j);
};

}  // namespace fendry3d
