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

// Whether 2-D point q lies inside (or on the boundary of) the convex polygon poly[0 … m−1]. The
// first non-zero turn sets the orientation, so either winding works.
bool polygon_contains(const std::array<Vec2, 4>& poly, std::size_t m, const Vec2& q) {
    float sign = (poly[0] - poly[m - 1]).perp(q - poly[m - 1]);
    for (std::size_t k = 1; k < m; ++k) {
        const float d = (poly[k] - poly[k - 1]).perp(q - poly[k - 1]);
        if (sign == 0.0f) {
            sign = d;
        } else if (sign * d < 0.0f) {
            return false;
        }
    }
    return true;
}

// Appends one contact, swapping the two sides when the caller clipped the features the other way
// round.
void push_contact(FeatureContacts& out, const Vec3& point1, const Vec3& point2, float dist, PackedFeatureId id1,
                  PackedFeatureId id2, bool flipped) {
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
    const auto project = [&](const Vec3& p) { return Vec2{p.dot(u), p.dot(v)}; };

    // Both features in shape 1's frame (x, w) and in the plane (p1, p2).
    std::array<Vec3, 4> x{};
    std::array<Vec3, 4> w{};
    std::array<Vec2, 4> p1{};
    std::array<Vec2, 4> p2{};
    for (std::size_t i = 0; i < 4; ++i) {
        x[i] = feature1.vertices[i];
        w[i] = pos12.transform_point(feature2.vertices[i]);
        p1[i] = project(x[i]);
        p2[i] = project(w[i]);
    }

    // Vertices of feature 1 inside feature 2, lifted along n onto feature 2's plane.
    if (c2 >= 3) {
        const Vec3 normal2 = (w[2] - w[1]).cross(w[0] - w[1]);
        const float denom = normal2.dot(n);
        // Skipped when feature 2's plane contains n: the lift would not meet it.
        if (std::fabs(denom) > F32_EPSILON) {
            for (std::size_t i = 0; i < c1; ++i) {
                if (!polygon_contains(p2, c2, p1[i])) continue;
                const float dist = (w[0] - x[i]).dot(normal2) / denom;
                const Vec3 on2 = pos12.inverse_transform_point(x[i] + n * dist);
                push_contact(out, x[i], on2, dist, feature1.vertex_ids[i], feature2.face_id, flipped);
            }
        }
    }

    // Vertices of feature 2 inside feature 1, dropped along n onto feature 1's plane.
    if (c1 >= 3) {
        const Vec3 normal1 = (x[2] - x[1]).cross(x[0] - x[1]);
        const float denom = normal1.dot(n);
        if (std::fabs(denom) > F32_EPSILON) {
            for (std::size_t j = 0; j < c2; ++j) {
                if (!polygon_contains(p1, c1, p2[j])) continue;
                const float dist = (x[0] - w[j]).dot(normal1) / -denom;
                const Vec3 on1 = w[j] - n * dist;
                push_contact(out, on1, pos12.inverse_transform_point(w[j]), dist, feature1.face_id,
                             feature2.vertex_ids[j], flipped);
            }
        }
    }

    // Edge crossings strictly inside both edges; crossings at a vertex were found above. Each
    // edge's direction and squared length serve all its crossings. With four edges on feature 1
    // (every cuboid face) the four crossings of one edge of feature 2 are screened side by side,
    // through the operations of `line_parameters` in its order; only the lanes that pass go on to
    // the divisions, one at a time.
    std::array<Vec2, 4> d1{};
    std::array<float, 4> length1{};
    for (std::size_t i = 0; i < c1; ++i) {
        d1[i] = p1[(i + 1) % c1] - p1[i];
        length1[i] = d1[i].dot(d1[i]);
    }
    const auto push_crossing = [&](std::size_t i, std::size_t j, const LineParameters& st) {
        if (!(st.s > 0.0f && st.s < 1.0f && st.t > 0.0f && st.t < 1.0f)) return;
        const std::size_t i1 = (i + 1) % c1;
        const std::size_t j1 = (j + 1) % c2;
        const Vec3 on1 = x[i] * (1.0f - st.s) + x[i1] * st.s;
        const Vec3 on2 = w[j] * (1.0f - st.t) + w[j1] * st.t;
        const float dist = (on2 - on1).dot(n);
        push_contact(out, on1, pos12.inverse_transform_point(on2), dist, feature1.edge_ids[i], feature2.edge_ids[j],
                     flipped);
    };
    const Lanes a1x = {p1[0].x, p1[1].x, p1[2].x, p1[3].x};
    const Lanes a1y = {p1[0].y, p1[1].y, p1[2].y, p1[3].y};
    const Lanes d1x = {d1[0].x, d1[1].x, d1[2].x, d1[3].x};
    const Lanes d1y = {d1[0].y, d1[1].y, d1[2].y, d1[3].y};
    const Lanes a4 = {length1[0], length1[1], length1[2], length1[3]};
    for (std::size_t j = 0; j < c2; ++j) {
        const Vec2 d2 = p2[(j + 1) % c2] - p2[j];
        const float e = d2.dot(d2);
        if (c1 != 4) {
            for (std::size_t i = 0; i < c1; ++i) {
                const std::optional<LineParameters> st = line_parameters<true>(p1[i], d1[i], length1[i], p2[j], d2, e);
                if (st) push_crossing(i, j, *st);
            }
            continue;
        }
        // Degenerate segments give no crossing strictly inside them.
        if (e <= F32_EPSILON) continue;
        const Lanes rx4 = a1x - splat(p2[j].x);
        const Lanes ry4 = a1y - splat(p2[j].y);
        const Lanes f4 = splat(d2.x) * rx4 + splat(d2.y) * ry4;
        const Lanes c4 = d1x * rx4 + d1y * ry4;
        const Lanes b4 = d1x * splat(d2.x) + d1y * splat(d2.y);
        const Lanes ae4 = a4 * splat(e);
        const Lanes bb4 = b4 * b4;
        const Lanes denom4 = ae4 - bb4;
        const Lanes s_numerator4 = b4 * f4 - c4 * splat(e);
        const LaneBits candidate = (a4 > splat(F32_EPSILON)) & ~(denom4 <= splat(F32_EPSILON) * ae4) &
                                   (s_numerator4 > splat(0.0f)) & (s_numerator4 < denom4);
        for (std::size_t i = 0; i < 4; ++i) {
            if (candidate[i] == 0) continue;
            const std::optional<LineParameters> st =
                finish_line_parameters(ae4[i], bb4[i], denom4[i], s_numerator4[i], b4[i], f4[i], e);
            if (st) push_crossing(i, j, *st);
        }
    }
    return out;
}

}  // namespace fendry3d
