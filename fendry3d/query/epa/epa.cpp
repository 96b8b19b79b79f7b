/*
 * Computes how deep two overlapping shapes penetrate by growing a polytope of Minkowski-difference
 * points around the origin. A query clears the shared arrays, builds starting faces from the given
 * simplex, then repeatedly pops the nearest queued face, adds the support point along its normal,
 * cuts away the faces that point sees and closes the hole with a fan of new ones. Faces and
 * vertices refer to each other by index, so both arrays are append-only during a query and removed
 * faces are just flagged. The loop ends when the bounds on the depth meet, when precision runs
 * out, or after a fixed number of expansions.
 */
#include "fendry3d/query/epa/epa.hpp"

#include <cmath>
#include <string>

#include "fendry3d/log.hpp"
#include "fendry3d/query/gjk/gjk.hpp"
#include "fendry3d/shape/triangle.hpp"

namespace fendry3d {

namespace epa {

namespace {

// The square of the expansion tolerance: below it a projected point counts as the origin, and a
// triangle as flat.
constexpr float EPS_TOL_SQUARED = 1.4210855e-10f;

// The winding of the corners decides which way the normal points. A flat triangle yields zero,
// which later makes the visibility test count it as seen.
Vec3 face_normal(const std::vector<CsoPoint>& vertices, const std::array<std::size_t, 3>& corners) {
    const Vec3& p0 = vertices[corners[0]].point;
    const Vec3 n = (vertices[corners[1]].point - p0).cross(vertices[corners[2]].point - p0);
    return gjk::try_unit(n).value_or(Vec3::zeros());
}

}  // namespace

Face Face::make_with_proj(const std::vector<CsoPoint>& vertices, const std::array<float, 3>& weights,
                          const std::array<std::size_t, 3>& corners, const std::array<std::size_t, 3>& neighbours) {
    return {corners, neighbours, face_normal(vertices, corners), weights, false};
}

std::pair<Face, bool> Face::make(const std::vector<CsoPoint>& vertices, const std::array<std::size_t, 3>& corners,
                                 const std::array<std::size_t, 3>& neighbours) {
    const Triangle tri{vertices[corners[0]].point, vertices[corners[1]].point, vertices[corners[2]].point};
    const auto [projection, location] = tri.project_local_point_and_get_location(Vec3::zeros(), true);
    std::array<float, 3> weights{};
    bool inside = false;
    const auto& w = location.weights;
    switch (location.kind) {
        case TrianglePointLocation::Kind::AtVertex:
            weights[location.index] = 1.0f;
            // A projection on the border normally rules the face out, but when the origin
            // practically lies on that border the face must stay a candidate, or a touching start
            // could queue nothing.
            inside = projection.inside || projection.point.norm_squared() < EPS_TOL_SQUARED;
            break;
        case TrianglePointLocation::Kind::AlongEdge:
            if (location.index == 0) {
                weights = {w[0], w[1], 0.0f};
            } else if (location.index == 1) {
                weights = {0.0f, w[0], w[1]};
            } else {
                weights = {w[0], 0.0f, w[1]};
            }
            inside = projection.inside || projection.point.norm_squared() < EPS_TOL_SQUARED;
            break;
        case TrianglePointLocation::Kind::InFace:
            weights = w;
            inside = true;
            break;
        case TrianglePointLocation::Kind::Enclosed:
            inside = false;
            break;
    }
    return {make_with_proj(vertices, weights, corners, neighbours), inside};
}

// Since each vertex is support1 minus support2, applying the same weights to both supports gives
// two points whose difference is the origin's projection on the face.
std::pair<Vec3, Vec3> Face::closest_points(const std::vector<CsoPoint>& vertices) const {
    Vec3 p1, p2;
    for (unsigned k = 0; k < 3; ++k) {
        p1 += vertices[corners[k]].support1 * weights[k];
        p2 += vertices[corners[k]].support2 * weights[k];
    }
    return {p1, p2};
}

unsigned Face::next_ccw_pt_id(std::size_t id) const {
    if (corners[0] == id) return 1;
    if (corners[1] == id) return 2;
    if (corners[2] != id) {
        log_lazy(LogLevel::Debug, LOG_TARGET, [&] {
            return "Hit unexpected state in EPA: found index " + std::to_string(id) +
                   ", expected: " + std::to_string(corners[2]) + ".";
        });
    }
    return 0;
}

bool Face::can_be_seen_by(const std::vector<CsoPoint>& vertices, std::size_t point, unsigned opposite) const {
    const Vec3& a = vertices[corners[opposite]].point;
    const Vec3& b = vertices[corners[(opposite + 1) % 3]].point;
    const Vec3& c = vertices[corners[(opposite + 2) % 3]].point;
    const Vec3& q = vertices[point].point;
    // The small slack makes a point level with the face count as seeing it, and a zero normal
    // gives a dot product of 0, which passes too.
    if ((q - a).dot(normal) >= -gjk::EPS_TOL) return true;
    // A new face (b, c, q) would be flat: treat the face as seen so that none is built.
    const float s = (c - b).cross(q - b).norm_squared();
    return s == 0.0f || (std::isfinite(s) && s <= EPS_TOL_SQUARED);
}

std::optional<FaceId> FaceId::make(std::size_t face, float negated_distance) {
    // A face at distance 0.3 arrives here as -0.3 and passes; rounding may put it slightly behind
    // the origin. A NaN fails the comparison and is therefore kept, to be ordered last by the
    // heap.
    if (negated_distance > gjk::EPS_TOL) return std::nullopt;
    return FaceId{face, negated_distance};
}

}  // namespace epa

void EPA::reset() {
    vertices.clear();
    faces.clear();
    silhouette.clear();
    heap = {};
}

std::tuple<Vec3, Vec3, Vec3> EPA::answer_of(const epa::Face& face) const {
    const auto [p1, p2] = face.closest_points(vertices);
    return {p1, p2, face.normal};
}

// Flood fill over neighbouring faces. It stops at faces already deleted and at faces the point
// cannot see; the latter are recorded as the rim of the hole.
void EPA::compute_silhouette(std::size_t point, std::size_t face, unsigned opposite) {
    if (faces[face].deleted) return;
    if (!faces[face].can_be_seen_by(vertices, point, opposite)) {
        silhouette.push_back({face, opposite});
        return;
    }
    // Flagged before recursing, so that the walk cannot come back into this face and loop forever.
    faces[face].deleted = true;
    const unsigned i = (opposite + 2) % 3;
    const unsigned j = opposite;
    const epa::Face f = faces[face];
    const std::size_t f1 = f.neighbours[i];
    const std::size_t f2 = f.neighbours[j];
    const unsigned c1 = faces[f1].next_ccw_pt_id(f.corners[i]);
    const unsigned c2 = faces[f2].next_ccw_pt_id(f.corners[j]);
    // The order of these two calls matters: the edge starting at corner opposite + 2 comes first,
    // then the one starting at opposite. This lists the rim edges in sequence around the hole,
    // which the fan's id + 1 and id - 1 links rely on.
    compute_silhouette(point, f1, c1);
    compute_silhouette(point, f2, c2);
}

std::optional<std::tuple<Vec3, Vec3, Vec3>> EPA::closest_points(const Pose& pos12, const SupportMap& shape1,
                                                                const SupportMap& shape2,
                                                                const VoronoiSimplex& simplex) {
    reset();
    // A simplex of dimension n has n + 1 points, hence the inclusive bound.
    for (unsigned i = 0; i <= simplex.dim; ++i) vertices.push_back(simplex.point(i));

    if (simplex.dim == 0) return std::tuple{Vec3::zeros(), Vec3::zeros(), Vec3::y_axis()};

    if (simplex.dim == 3) {
        const Vec3 d1 = vertices[1].point - vertices[0].point;
        const Vec3 d2 = vertices[2].point - vertices[0].point;
        const Vec3 d3 = vertices[3].point - vertices[0].point;
        // Orients the tetrahedron so that every face below is counter-clockwise from outside.
        if (d1.cross(d2).dot(d3) > 0.0f) std::swap(vertices[1], vertices[2]);

        // Neighbour k lies across the edge from corner k to the next one. Face 0 has edge 0 to 1,
        // and face 3, {0, 3, 1}, holds the same edge reversed, so NEIGHBOURS[0] starts with 3.
        constexpr std::array<std::size_t, 3> CORNERS[4] = {{0, 1, 2}, {1, 3, 2}, {0, 2, 3}, {0, 3, 1}};
        constexpr std::array<std::size_t, 3> NEIGHBOURS[4] = {{3, 1, 2}, {3, 2, 0}, {0, 1, 3}, {2, 1, 0}};
        bool inside[4] = {};
        for (std::size_t k = 0; k < 4; ++k) {
            auto [face, in] = epa::Face::make(vertices, CORNERS[k], NEIGHBOURS[k]);
            faces.push_back(face);
            inside[k] = in;
        }
        bool any = false;
        for (std::size_t k = 0; k < 4; ++k) {
            // A face whose plane is nearest the origin outside its own borders is not queued, yet
            // it stays in the array because its neighbours refer to it.
            if (!inside[k]) continue;
            any = true;
            // Face k holds vertex k, whatever the exchange above did.
            const float dist = faces[k].normal.dot(vertices[k].point);
            const std::optional<epa::FaceId> id = epa::FaceId::make(k, -dist);
            if (!id) return std::nullopt;
            heap.push(*id);
        }
        if (!any) {
            log_record(LogLevel::Debug, epa::LOG_TARGET,
                       "Hit unexpected state in EPA: failed to project the origin on the initial simplex.");
            return std::nullopt;
        }
    } else {
        if (simplex.dim == 1) {
            // A segment through the origin: a third vertex off its line makes a flat start.
            const Vec3 d = gjk::try_unit(vertices[1].point - vertices[0].point).value_or(Vec3::zeros());
            // Perpendicular to d, with the branch picked so that a unit d never gives a zero
            // vector: d = (0, 1, 0) yields (0, 0, 1).
            const Vec3 a = std::fabs(d.x) > std::fabs(d.z) ? Vec3(-d.y, d.x, 0.0f) : Vec3(0.0f, -d.z, d.y);
            vertices.push_back(CsoPoint::from_shapes(pos12, shape1, shape2, a / a.norm()));
        }
        // A triangle through the origin, as two faces back to back.
        faces.push_back(epa::Face::make(vertices, {0, 1, 2}, {1, 1, 1}).first);
        faces.push_back(epa::Face::make(vertices, {0, 2, 1}, {0, 0, 0}).first);
        // Both faces contain the origin, so they start at distance 0 and the search can grow to
        // either side.
        heap.push({0, 0.0f});
        heap.push({1, 0.0f});
    }

    if (heap.empty()) return std::nullopt;
    epa::FaceId best = heap.top();
    float max_dist = F32_MAX;

    for (unsigned expansions = 0; !heap.empty();) {
        const epa::FaceId entry = heap.top();
        heap.pop();
        // A copy: the faces array grows below.
        const epa::Face face = faces[entry.face];
        // The heap cannot drop entries from its middle, so faces removed since they were queued
        // are discarded here.
        if (face.deleted) continue;

        const CsoPoint q = CsoPoint::from_shapes(pos12, shape1, shape2, face.normal);
        const std::size_t q_id = vertices.size();
        vertices.push_back(q);

        const float candidate = q.point.dot(face.normal);
        // The support plane along a unit normal bounds the depth from above. The smallest bound so
        // far is kept with its face, which need not be the one being expanded.
        if (candidate < max_dist) {
            best = entry;
            max_dist = candidate;
        }
        const float curr = -entry.negated_distance;
        // The expanded face's distance is the lower bound. With an upper bound of 0.500005 and a
        // face at 0.5, the gap of about 0.000005 is under the tolerance and the search ends.
        if (max_dist - curr < epa::EPS_TOL) return answer_of(faces[best.face]);

        faces[entry.face].deleted = true;
        unsigned opposite[3];
        // The neighbour runs the shared edge backwards, so the corner following corners[k] there
        // is the one opposite that edge. For face {0, 1, 2} and k = 0, neighbour {0, 3, 1} returns
        // 1, which is vertex 3.
        for (unsigned k = 0; k < 3; ++k) opposite[k] = faces[face.neighbours[k]].next_ccw_pt_id(face.corners[k]);
        for (unsigned k = 0; k < 3; ++k) compute_silhouette(q_id, face.neighbours[k], opposite[k]);

        if (silhouette.empty()) return std::nullopt;
        const std::size_t first = faces.size();

        for (std::size_t s = 0; s < silhouette.size(); ++s) {
            const epa::SilhouetteEdge edge = silhouette[s];
            // A face recorded across one edge may have been deleted later when reached across
            // another, because the flatness check depends on the edge.
            if (faces[edge.face].deleted) continue;
            const std::size_t id = faces.size();
            const epa::Face& kept = faces[edge.face];
            const std::array<std::size_t, 3> corners{kept.corners[(edge.opposite_corner + 2) % 3],
                                                     kept.corners[(edge.opposite_corner + 1) % 3], q_id};
            // The fan's first and last faces are joined once the whole fan is built.
            const std::array<std::size_t, 3> neighbours{edge.face, id + 1, id - 1};
            const auto [new_face, inside] = epa::Face::make(vertices, corners, neighbours);
            // The kept face's link across the rim still names a deleted face and must be pointed
            // at the new one, or later walks would stop there.
            faces[edge.face].neighbours[(edge.opposite_corner + 1) % 3] = id;
            faces.push_back(new_face);
            if (inside) {
                const float dist = new_face.normal.dot(vertices[corners[0]].point);
                // A face nearer than the one expanded: the support function is not exact enough to
                // refine further, so the expanded face is the answer.
                if (dist < curr) return answer_of(face);
                const std::optional<epa::FaceId> fid = epa::FaceId::make(id, -dist);
                if (!fid) return std::nullopt;
                heap.push(*fid);
            }
        }

        if (faces.size() == first) return std::nullopt;
        const std::size_t last = faces.size() - 1;
        // Closes the ring: these two links held id - 1 and id + 1, which name no face of this fan.
        faces[first].neighbours[2] = last;
        faces[last].neighbours[1] = first;

        silhouette.clear();
        // Tested before the increment, so the loop ends after the 101st completed expansion;
        // skipped deleted entries do not count.
        if (expansions == 100) break;
        expansions += 1;
    }

    // The best face may be flagged as deleted by now, but its corners, weights and normal are
    // still in the array.
    return answer_of(faces[best.face]);
}

}  // namespace fendry3d
