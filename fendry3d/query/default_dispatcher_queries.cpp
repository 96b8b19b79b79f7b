#include "fendry3d/query/default_dispatcher_queries.hpp"

#include <array>
#include <cmath>

#include "fendry3d/query/cast_shapes_support_map_support_map.hpp"
#include "fendry3d/query/closest_points_segment_segment.hpp"
#include "fendry3d/query/closest_points_support_map_support_map.hpp"
#include "fendry3d/query/compute_toi.hpp"
#include "fendry3d/query/contact_support_map_support_map.hpp"
#include "fendry3d/query/sat.hpp"

namespace fendry3d {

namespace {

// The twelve edges of a box spanning −h … h: corner i takes +h on axis k when bit k of i is set,
// and an edge joins two corners that differ in one bit.
std::array<Segment, 12> box_edges(const Vec3& h) {
    std::array<Vec3, 8> corners{};
    for (int i = 0; i < 8; ++i) corners[i] = {(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z};
    std::array<Segment, 12> edges{};
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        for (int bit = 1; bit < 8; bit <<= 1) {
            if ((i & bit) == 0) edges[n++] = {corners[i], corners[i | bit]};
        }
    }
    return edges;
}

// The smallest distance from a corner of box `a` (placed by `pos_ab` in box b's frame) to box b.
float corners_to_box(const Pose& pos_ab, const Cuboid& a, const Cuboid& b) {
    const Aabb box_b = b.local_aabb();
    float best = F32_MAX;
    for (const Vec3& corner : a.local_aabb().vertices()) {
        const Vec3 p = pos_ab.transform_point(corner);
        const float d = (box_b.do_project_local_point(p, true).point - p).norm();
        if (d < best) best = d;
    }
    return best;
}

// The two support maps of a pair, or null when either shape has none.
struct SupportPair {
    const SupportMap* first = nullptr;
    const SupportMap* second = nullptr;
    explicit operator bool() const { return first != nullptr && second != nullptr; }
};

SupportPair support_maps(const Shape& shape1, const Shape& shape2) {
    return {shape1.as_support_map(), shape2.as_support_map()};
}

// The default dispatcher's own answers, as the time-of-impact search asks them.
struct DefaultOneShotQueries {
    QueryResult<ClosestPoints> closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                              float max_dist) const {
        return default_closest_points(pos12, shape1, shape2, max_dist);
    }
    QueryResult<std::optional<Contact>> contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                float prediction) const {
        return default_contact(pos12, shape1, shape2, prediction);
    }
};

}  // namespace

float distance_cuboid_cuboid(const Pose& pos12, const Cuboid& cube1, const Cuboid& cube2) {
    // With an unbounded margin only an infinite separation counts as out of range.
    const float s1 = cuboid_cuboid_find_local_separating_normal_oneway(cube1, cube2, pos12).separation;
    if (s1 > F32_MAX) return 0.0f;
    const Pose pos21 = pos12.inverse();
    const float s2 = cuboid_cuboid_find_local_separating_normal_oneway(cube2, cube1, pos21).separation;
    if (s2 > F32_MAX) return 0.0f;
    const float se = cuboid_cuboid_find_local_separating_edge_twoway(cube1, cube2, pos12).separation;
    if (se > F32_MAX) return 0.0f;
    if (s1 <= 0.0f && s2 <= 0.0f && se <= 0.0f) return 0.0f;

    // Apart: the closest points of two convex polyhedra lie at a corner of one against the other,
    // or on an edge of each (two faces or an edge and a face facing each other always have a
    // closest pair on such features).
    float best = std::fmin(corners_to_box(pos12, cube2, cube1), corners_to_box(pos21, cube1, cube2));
    const std::array<Segment, 12> edges1 = box_edges(cube1.half_extents);
    const std::array<Segment, 12> edges2 = box_edges(cube2.half_extents);
    for (const Segment& e1 : edges1) {
        for (const Segment& e2 : edges2) {
            const ClosestPoints cp = closest_points_segment_segment(pos12, e1, e2, F32_MAX);
            if (cp.kind != ClosestPoints::Kind::InRange) continue;
            const float d = (cp.point1 - pos12.transform_point(cp.point2)).norm();
            if (d < best) best = d;
        }
    }
    return best;
}

QueryResult<float> default_dispatcher_distance(const Pose& pos12, const Shape& shape1, const Shape& shape2) {
    const Cuboid* cube1 = shape1.as_cuboid();
    const Cuboid* cube2 = shape2.as_cuboid();
    if (cube1 != nullptr && cube2 != nullptr) return distance_cuboid_cuboid(pos12, *cube1, *cube2);
    return Unsupported{};
}

QueryResult<ClosestPoints> default_closest_points(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                  float max_dist) {
    const SupportPair sm = support_maps(shape1, shape2);
    if (!sm) return Unsupported{};
    return closest_points_support_map_support_map(pos12, *sm.first, *sm.second, max_dist);
}

QueryResult<std::optional<Contact>> default_contact(const Pose& pos12, const Shape& shape1, const Shape& shape2,
                                                    float prediction) {
    const SupportPair sm = support_maps(shape1, shape2);
    if (!sm) return Unsupported{};
    return contact_support_map_support_map(pos12, *sm.first, *sm.second, prediction);
}

QueryResult<std::optional<ShapeCastHit>> default_cast_shapes(const Pose& pos12, const Vec3& vel12, const Shape& shape1,
                                                             const Shape& shape2, const CastOptions& options) {
    const SupportPair sm = support_maps(shape1, shape2);
    if (!sm) return Unsupported{};
    return cast_shapes_support_map_support_map(pos12, vel12, *sm.first, *sm.second, options);
}

QueryResult<std::optional<ShapeCastHit>> default_cast_shapes_nonlinear(const NonlinearRigidMotion& motion1,
                                                                       const Shape& shape1,
                                                                       const NonlinearRigidMotion& motion2,
                                                                       const Shape& shape2, float start, float end,
                                                                       bool stop_at_penetration) {
    const SupportPair sm = support_maps(shape1, shape2);
    if (!sm) return Unsupported{};

    // fmax ignores a NaN angular thickness.
    const CastMode mode =
        stop_at_penetration
            ? CastMode::stop_on_penetration()
            : CastMode::thickness_aware(shape1.ccd_thickness() + shape2.ccd_thickness(),
                                        std::fmax(shape1.ccd_angular_thickness(), shape2.ccd_angular_thickness()));

    const DefaultOneShotQueries queries;
    const float r1 = shape1.compute_local_bounding_sphere().radius;
    const float r2 = shape2.compute_local_bounding_sphere().radius;
    if (r1 >= r2) {
        return compute_toi(queries, motion1, *sm.first, shape1, motion2, *sm.second, shape2, start, end, mode);
    }
    // Searched from the larger shape (or with a NaN radius), then turned back.
    const std::optional<ShapeCastHit> hit =
        compute_toi(queries, motion2, *sm.second, shape2, motion1, *sm.first, shape1, start, end, mode);
    if (!hit) return std::optional<ShapeCastHit>{};
    return std::optional<ShapeCastHit>{hit->swapped()};
}

}  // namespace fendry3d
