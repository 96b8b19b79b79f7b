#pragma once

// The expanding-polytope algorithm: starting from the simplex that GJK ended with around the
// origin, it grows a polytope inside the Minkowski difference of two shapes until the face
// nearest the origin is found, which gives the penetration depth and the contact normal. Shape 1
// is the reference; pos12 places shape 2 in shape 1's frame.

#include <array>
#include <cstddef>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "fendry3d/math.hpp"
#include "fendry3d/query/gjk/cso_point.hpp"
#include "fendry3d/query/gjk/voronoi_simplex.hpp"
#include "fendry3d/shape/support_map.hpp"

namespace fendry3d {

namespace epa {

// The tolerance of the expansion on the face distance: one hundred times the f32 machine epsilon.
inline constexpr float EPS_TOL = 1.1920929e-5f;

// The target of the records written when the expansion meets a state it does not expect.
inline constexpr const char* LOG_TARGET = "fendry3d::query::epa::epa3";

// A triangular face of the polytope.
struct Face {
    // Indices into the polytope's vertices, counter-clockwise seen from outside.
    std::array<std::size_t, 3> corners{};
    // Indices into the polytope's faces; neighbour k shares the edge that starts at corner k.
    std::array<std::size_t, 3> neighbours{};
    // The unit normal of (P1 − P0) × (P2 − P0), or zero when that product is not normalizable.
    Vec3 normal;
    // Barycentric weights of the origin's projection on the face.
    std::array<float, 3> weights{};
    bool deleted = false;

    // A face with the origin's projection computed, and whether that projection lies inside the
    // face (or so close to the origin that the face may be the nearest one).
    static std::pair<Face, bool> make(const std::vector<CsoPoint>& vertices,
                                         const std::array<std::size_t, 3>& corners,
                                         const std::array<std::size_t, 3>& neighbours);
    // A face with the projection weights given.
    static Face make_with_proj(const std::vector<CsoPoint>& vertices, const std::array<float, 3>& weights,
                                  const std::array<std::size_t, 3>& corners,
                                  const std::array<std::size_t, 3>& neighbours);

    // The witness points on each shape (shape 1's frame) of the origin's projection.
    std::pair<Vec3, Vec3> closest_points(const std::vector<CsoPoint>& vertices) const;
    // The corner after vertex `id` going counter-clockwise: 1 when corner 0 is `id`, 2 when corner 1
    // is, else 0 (and a Debug record when corner 2 is not `id` either).
    unsigned next_ccw_pt_id(std::size_t id) const;
    // Whether the face is seen from vertex `point`, across the edge opposite corner `opposite`. A
    // degenerate face (zero normal) always is.
    bool can_be_seen_by(const std::vector<CsoPoint>& vertices, std::size_t point, unsigned opposite) const;
};

// A face queued for expansion, ordered by its distance from the origin.
struct FaceId {
    std::size_t face = 0;
    // Minus the face's distance from the origin.
    float negated_distance = 0.0f;

    // Nothing when the face lies more than 1.1920929e-6 behind the origin, which ends the query.
    static std::optional<FaceId> make(std::size_t face, float negated_distance);
};

// An edge of the silhouette seen from a new vertex: a face that stays and its corner opposite the
// shared edge.
struct SilhouetteEdge {
    std::size_t face = 0;
    unsigned opposite_corner = 0;
};

}  // namespace epa

// The polytope of one query. Each query builds its own; nothing is kept between queries.
class EPA {
public:
    // Max-heap on negated distance, so the face nearest the origin comes out first. A NaN distance
    // sorts below every number, which keeps the ordering strict and weak.
    struct FartherFirst {
        bool operator()(const epa::FaceId& x, const epa::FaceId& y) const {
            const bool xnan = x.negated_distance != x.negated_distance;
            const bool ynan = y.negated_distance != y.negated_distance;
            if (xnan || ynan) return xnan && !ynan;
            return x.negated_distance < y.negated_distance;
        }
    };

    std::vector<CsoPoint> vertices;
    std::vector<epa::Face> faces;
    std::vector<epa::SilhouetteEdge> silhouette;
    // Every face queued for expansion; deleted faces are skipped when they come out.
    std::priority_queue<epa::FaceId, std::vector<epa::FaceId>, FartherFirst> heap;

    // The closest points of the two overlapping shapes (both in shape 1's frame) and the unit
    // normal of the polytope's face nearest the origin, which points from shape 1 toward shape 2.
    // Starts from GJK's final simplex, which must enclose or touch the origin. Nothing when the
    // expansion meets a state it cannot go on from.
    std::optional<std::tuple<Vec3, Vec3, Vec3>> closest_points(const Pose& pos12, const SupportMap& shape1,
                                                               const SupportMap& shape2,
                                                               const VoronoiSimplex& simplex);

    // Deletes the faces seen from vertex `point`, starting at `face` entered across the edge
    // opposite `opposite`, and records the edges where the visible region ends.
    void compute_silhouette(std::size_t point, std::size_t face, unsigned opposite);

private:
    void reset();
    std::tuple<Vec3, Vec3, Vec3> answer_of(const epa::Face& face) const;
};

}  // namespace fendry3d
