#include "fendry3d/query/clip.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "fendry3d/query/lanes.hpp"

namespace fendry3d {

namespace {

// The last step of `line_parameters`, from its intermediate values: nothing when A·E and B² are a
// few units in the last place apart (their difference is rounding noise), else (s, t).
std::optional<LineParameters> finish_line_parameters(float ae, float bb, float denom, float s_numerator, float b,
                                                     float f, float e) {
    if (std::signbit(ae) == std::signbit(bb)) {
        const std::int64_t ulps = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(ae)) -
                                  static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(bb));
        if (ulps >= -4 && ulps <= 4) return std::nullopt;
    }
    const float s = s_numerator / denom;
    const float t = (b * s + f) / e;
    return LineParameters{s, t};
}

// The closest points of the lines a1 + s·d1 and a2 + t·d2, with A = d1·d1 and E = d2·d2 given by
// the caller (the clipping computes them once per edge). With `InsideOnly` the caller wants only
// parameters strictly inside (0, 1) and gets nothing in every other case, which lets the
// degenerate segments and most non-crossing edges go without a division; whatever parameters it
// does return are the ones computed without the flag.
template <bool InsideOnly>
std::optional<LineParameters> line_parameters(const Vec2& a1, const Vec2& d1, float a, const Vec2& a2, const Vec2& d2,
                                              float e) {
    const Vec2 r = a1 - a2;
    const float f = d2.dot(r);

    if (a <= F32_EPSILON) {
        // The first segment is a point: project it on the second line.
        if (InsideOnly) return std::nullopt;  // s = 0
        return LineParameters{0.0f, e <= F32_EPSILON ? 0.0f : f / e};
    }
    const float c = d1.dot(r);
    if (e <= F32_EPSILON) {
        if (InsideOnly) return std::nullopt;  // t = 0
        return LineParameters{-c / a, 0.0f};
    }

    const float b = d1.dot(d2);
    const float ae = a * e;
    const float bb = b * b;
    const float denom = ae - bb;
    // Parallel lines. The test is relative (sin² of the angle between the lines at most ε), so two
    // short edges that do cross are not mistaken for parallel ones.
    if (denom <= F32_EPSILON * ae) return std::nullopt;
    const float s_numerator = b * f - c * e;
    // denom > 0 here, so s = s_numerator / denom is at most 0 (or NaN) unless the numerator is
    // positive, and at least 1 when the numerator is at least denom.
    if (InsideOnly && !(s_numerator > 0.0f && s_numerator < denom)) return std::nullopt;
    return finish_line_parameters(ae, bb, denom, s_numerator, b, f, e);
}

}  // namespace

std::optional<LineParameters> closest_points_line2d(const Vec2& a1, const Vec2& b1, const Vec2& a2, const Vec2& b2) {
    const Vec2 d1 = b1 - a1;
    const Vec2 d2 = b2 - a2;
    return line_parameters<false>(a1, d1, d1.dot(d1), a2, d2, d2.dot(d2));
}

namespace {

// Whether each lane's 2-D point (qx, qy) lies inside (or on the boundary of) the convex polygon
// poly[0 … m−1]: all ones in the lanes inside. The first non-zero turn of each point sets its
// orientation, so either winding works. Every lane runs the sequential test in its order, so it
// answers as the one-point test would; a lane stays outside once a turn disagreed.
[[gnu::always_inline]] inline LaneBits polygon_contains_lanes(const std::array<Vec2, 4>& poly, std::size_t m,
                                                              Lanes qx, Lanes qy) {
    const auto turn = [&](std::size_t from, std::size_t to) {
        const Vec2 edge = poly[to] - poly[from];
        return splat(edge.x) * (qy - splat(poly[from].y)) - splat(edge.y) * (qx - splat(poly[from].x));
    };
    Lanes sign = turn(m - 1, 0);
    LaneBits outside = {0, 0, 0, 0};
    for (std::size_t k = 1; k < m; ++k) {
        const Lanes d = turn(k - 1, k);
        const LaneBits unset = sign == splat(0.0f);
        outside |= ~unset & (sign * d < splat(0.0f));
        sign = select_lanes(unset, d, sign);
    }
    return ~outside;
}

// Appends one contact, swapping the two sides when the caller clipped the features the other way
// round.
[[gnu::always_inline]] inline void push_contact(FeatureContacts& out, const Vec3& point1, const Vec3& point2,
                                                float dist, PackedFeatureId id1, PackedFeatureId id2, bool flipped) {
    FeatureContact& c = out.push();
    c.dist = dist;
    if (flipped) {
        c.point1 = point2;
        c.point2 = point1;
        c.feature1 = id2;
        c.feature2 = id1;
    } else {
        c.point1 = point1;
        c.point2 = point2;
        c.feature1 = id1;
        c.feature2 = id2;
    }
}

}  // namespace

FeatureContacts clip_polygonal_features(const Pose& pos12, const Vec3& n, const PolygonalFeature& feature1,
                                        const PolygonalFeature& feature2, bool flipped) {
    FeatureContacts out;
    const std::size_t c1 = std::min<std::size_t>(feature1.vertex_count, 4);
    const std::size_t c2 = std::min<std::size_t>(feature2.vertex_count, 4);
    // Two segments would need their own closest-point path; no shape of this library has them.
    if (c1 == 2 && c2 == 2) return out;

    // An orthonormal basis (u, v) of the plane perpendicular to n, continuous except where n.z
    // changes sign.
    const float sz = std::copysign(1.0f, n.z);
    const float a = -1.0f / (sz + n.z);
    const float b = n.x * n.y * a;
    const Vec3 u{1.0f + sz * n.x * n.x * a, sz * b, -sz * n.x};
    const Vec3 v{b, sz + n.y * n.y * a, -n.y};

    // Both features in shape 1's frame (x, w) and in the plane (p1, p2), four vertices side by
    // side; each lane goes through the operations of the one-vertex transform and dot products.
    const auto vertex_lanes = [](const PolygonalFeature& f) {
        const auto& q = f.vertices;
        return Lanes3{{q[0].x, q[1].x, q[2].x, q[3].x}, {q[0].y, q[1].y, q[2].y, q[3].y},
                      {q[0].z, q[1].z, q[2].z, q[3].z}};
    };
    const auto project = [&](const Lanes3& p, Lanes& px, Lanes& py) {
        px = p.x * splat(u.x) + p.y * splat(u.y) + p.z * splat(u.z);
        py = p.x * splat(v.x) + p.y * splat(v.y) + p.z * splat(v.z);
    };
    const Lanes3 x4 = vertex_lanes(feature1);
    const Lanes3 w4 = transform_point_lanes(pos12, vertex_lanes(feature2));
    Lanes p1x, p1y, p2x, p2y;
    project(x4, p1x, p1y);
    project(w4, p2x, p2y);
    std::array<Vec3, 4> x{};
    std::array<Vec3, 4> w{};
    std::array<Vec2, 4> p1{};
    std::array<Vec2, 4> p2{};
    for (int i = 0; i < 4; ++i) {
        x[i] = lane_vec3(x4, i);
        w[i] = lane_vec3(w4, i);
        p1[i] = {p1x[i], p1y[i]};
        p2[i] = {p2x[i], p2y[i]};
    }
    const Lanes nx = splat(n.x), ny = splat(n.y), nz = splat(n.z);

    // Vertices of feature 1 inside feature 2, lifted along n onto feature 2's plane. The four
    // vertices are tested and lifted side by side; the contained ones are kept in order.
    if (c2 >= 3) {
        const Vec3 normal2 = (w[2] - w[1]).cross(w[0] - w[1]);
        const float denom = normal2.dot(n);
        // Skipped when feature 2's plane contains n: the lift would not meet it.
        if (std::fabs(denom) > F32_EPSILON) {
            const LaneBits inside = polygon_contains_lanes(p2, c2, p1x, p1y);
            const Lanes dist = ((splat(w[0].x) - x4.x) * splat(normal2.x) + (splat(w[0].y) - x4.y) * splat(normal2.y) +
                                (splat(w[0].z) - x4.z) * splat(normal2.z)) /
                               splat(denom);
            const Lanes3 on2 =
                inverse_transform_point_lanes(pos12, {x4.x + nx * dist, x4.y + ny * dist, x4.z + nz * dist});
            for (std::size_t i = 0; i < c1; ++i) {
                if (inside[i] == 0) continue;
                push_contact(out, x[i], lane_vec3(on2, static_cast<int>(i)), dist[i], feature1.vertex_ids[i],
                             feature2.face_id, flipped);
            }
        }
    }

    // Vertices of feature 2 inside feature 1, dropped along n onto feature 1's plane.
    if (c1 >= 3) {
        const Vec3 normal1 = (x[2] - x[1]).cross(x[0] - x[1]);
        const float denom = normal1.dot(n);
        if (std::fabs(denom) > F32_EPSILON) {
            const LaneBits inside = polygon_contains_lanes(p1, c1, p2x, p2y);
            const Lanes dist = ((splat(x[0].x) - w4.x) * splat(normal1.x) + (splat(x[0].y) - w4.y) * splat(normal1.y) +
                                (splat(x[0].z) - w4.z) * splat(normal1.z)) /
                               splat(-denom);
            const Lanes3 on2 = inverse_transform_point_lanes(pos12, w4);
            for (std::size_t j = 0; j < c2; ++j) {
                if (inside[j] == 0) continue;
                const int lane = static_cast<int>(j);
                const Vec3 on1{w4.x[lane] - nx[lane] * dist[lane], w4.y[lane] - ny[lane] * dist[lane],
                               w4.z[lane] - nz[lane] * dist[lane]};
                push_contact(out, on1, lane_vec3(on2, lane), dist[lane], feature1.face_id, feature2.vertex_ids[j],
                             flipped);
            }
        }
    }

    // Edge crossings strictly inside both edges; crossings at a vertex were found above. Each
    // edge's direction and squared length serve all its crossings.
    if (c1 != 4) {
        std::array<Vec2, 4> d1{};
        std::array<float, 4> length1{};
        for (std::size_t i = 0; i < c1; ++i) {
            d1[i] = p1[(i + 1) % c1] - p1[i];
            length1[i] = d1[i].dot(d1[i]);
        }
        for (std::size_t j = 0; j < c2; ++j) {
            const std::size_t j1 = (j + 1) % c2;
            const Vec2 d2 = p2[j1] - p2[j];
            const float e = d2.dot(d2);
            for (std::size_t i = 0; i < c1; ++i) {
                const std::optional<LineParameters> st = line_parameters<true>(p1[i], d1[i], length1[i], p2[j], d2, e);
                if (!st || !(st->s > 0.0f && st->s < 1.0f && st->t > 0.0f && st->t < 1.0f)) continue;
                const std::size_t i1 = (i + 1) % c1;
                const Vec3 on1 = x[i] * (1.0f - st->s) + x[i1] * st->s;
                const Vec3 on2 = w[j] * (1.0f - st->t) + w[j1] * st->t;
                const float dist = (on2 - on1).dot(n);
                push_contact(out, on1, pos12.inverse_transform_point(on2), dist, feature1.edge_ids[i],
                             feature2.edge_ids[j], flipped);
            }
        }
        return out;
    }

    // Four edges on feature 1 (every cuboid face): the four crossings of one edge j of feature 2
    // run side by side, lane i for edge i of feature 1, through the operations of
    // `line_parameters` and `finish_line_parameters` in their order. All edges of feature 2 are
    // solved before any is kept, every s before any t, so that no division waits on another; the
    // divisions of lanes that fail do no harm (a skipped edge keeps e = 1 and no crossing).
    const Lanes d1x = next_lane(p1x) - p1x;
    const Lanes d1y = next_lane(p1y) - p1y;
    const Lanes a4 = d1x * d1x + d1y * d1y;
    std::array<LaneBits, 4> crossing{};
    std::array<Lanes, 4> s_of{};
    std::array<Lanes, 4> t_of{};
    std::array<Lanes, 4> b_of{};
    std::array<Lanes, 4> f_of{};
    std::array<float, 4> e_of{1.0f, 1.0f, 1.0f, 1.0f};
    for (std::size_t j = 0; j < c2; ++j) {
        const Vec2 d2 = p2[(j + 1) % c2] - p2[j];
        const float e = d2.dot(d2);
        // Degenerate segments give no crossing strictly inside them.
        if (e <= F32_EPSILON) continue;
        const Lanes rx4 = p1x - splat(p2[j].x);
        const Lanes ry4 = p1y - splat(p2[j].y);
        const Lanes f4 = splat(d2.x) * rx4 + splat(d2.y) * ry4;
        const Lanes c4 = d1x * rx4 + d1y * ry4;
        const Lanes b4 = d1x * splat(d2.x) + d1y * splat(d2.y);
        const Lanes ae4 = a4 * splat(e);
        const Lanes bb4 = b4 * b4;
        const Lanes denom4 = ae4 - bb4;
        const Lanes s_numerator4 = b4 * f4 - c4 * splat(e);
        // Not a point, not parallel, and s strictly inside (0, 1) by the sign of its numerator.
        const LaneBits candidate = (a4 > splat(F32_EPSILON)) & ~(denom4 <= splat(F32_EPSILON) * ae4) &
                                   (s_numerator4 > splat(0.0f)) & (s_numerator4 < denom4);
        // A·E and B² a few units in the last place apart: their difference is rounding noise.
        const LaneBits ae_bits = reinterpret_cast<LaneBits>(ae4);
        const LaneBits bb_bits = reinterpret_cast<LaneBits>(bb4);
        const LaneBits ulps = reinterpret_cast<LaneBits>(reinterpret_cast<LaneWords>(ae_bits) -
                                                         reinterpret_cast<LaneWords>(bb_bits));
        const LaneBits rounding_noise = ((ae_bits ^ bb_bits) >= 0) & (ulps >= -4) & (ulps <= 4);
        s_of[j] = s_numerator4 / denom4;
        crossing[j] = candidate & ~rounding_noise;
        b_of[j] = b4;
        f_of[j] = f4;
        e_of[j] = e;
    }
    for (std::size_t j = 0; j < c2; ++j) {
        const Lanes s4 = s_of[j];
        const Lanes t4 = (b_of[j] * s4 + f_of[j]) / splat(e_of[j]);
        crossing[j] &= (s4 > splat(0.0f)) & (s4 < splat(1.0f)) & (t4 > splat(0.0f)) & (t4 < splat(1.0f));
        t_of[j] = t4;
    }
    for (std::size_t j = 0; j < c2; ++j) {
        const LaneBits& found = crossing[j];
        if ((found[0] | found[1] | found[2] | found[3]) == 0) continue;
        // Lane i interpolates edge i of feature 1, from x_i to x_{i+1}, and edge j of feature 2.
        const std::size_t j1 = (j + 1) % c2;
        const Lanes s4 = s_of[j];
        const Lanes t4 = t_of[j];
        const Lanes one_minus_s = splat(1.0f) - s4;
        const Lanes one_minus_t = splat(1.0f) - t4;
        const Lanes3 on1 = {x4.x * one_minus_s + next_lane(x4.x) * s4, x4.y * one_minus_s + next_lane(x4.y) * s4,
                            x4.z * one_minus_s + next_lane(x4.z) * s4};
        const Lanes3 on2 = {splat(w[j].x) * one_minus_t + splat(w[j1].x) * t4,
                            splat(w[j].y) * one_minus_t + splat(w[j1].y) * t4,
                            splat(w[j].z) * one_minus_t + splat(w[j1].z) * t4};
        const Lanes dist = (on2.x - on1.x) * nx + (on2.y - on1.y) * ny + (on2.z - on1.z) * nz;
        const Lanes3 on2_in_2 = inverse_transform_point_lanes(pos12, on2);
        for (int i = 0; i < 4; ++i) {
            if (found[i] == 0) continue;
            push_contact(out, lane_vec3(on1, i), lane_vec3(on2_in_2, i), dist[i], feature1.edge_ids[i],
                         feature2.edge_ids[j], flipped);
        }
    }
    return out;
}

}  // namespace fendry3d
