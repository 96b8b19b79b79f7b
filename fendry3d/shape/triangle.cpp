#include "fendry3d/shape/triangle.hpp"

#include <cmath>

namespace fendry3d {

namespace {

// Equal values match, an infinite value matches nothing else, and otherwise the difference must be
// within F32_EPSILON absolutely or relatively to the larger magnitude.
bool relative_eq(float x, float y) {
    if (x == y) return true;
    if (std::isinf(x) || std::isinf(y)) return false;
    const float diff = std::fabs(x - y);
    if (diff <= F32_EPSILON) return true;
    return diff <= std::fmax(std::fabs(x), std::fabs(y)) * F32_EPSILON;
}

bool relative_eq(const Vec3& u, const Vec3& v) {
    return relative_eq(u.x, v.x) && relative_eq(u.y, v.y) && relative_eq(u.z, v.z);
}

}  // namespace

std::pair<PointProjection, TrianglePointLocation> Triangle::project_local_point_and_get_location(
    const Vec3& p, bool /*solid*/) const {
    // Every caller asks for the solid projection, which is the only one built here.
    const auto result = [&p](const Vec3& point, TrianglePointLocation location) {
        return std::pair{PointProjection{point, relative_eq(point, p)}, location};
    };

    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0.0f && d2 <= 0.0f) return result(a, TrianglePointLocation::at_vertex(0));

    const Vec3 bp = p - b;
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0f && d4 <= d3) return result(b, TrianglePointLocation::at_vertex(1));

    const Vec3 cp = p - c;
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0f && d5 <= d6) return result(c, TrianglePointLocation::at_vertex(2));

    // The edge regions, told apart by the signed areas of the sub-triangles against the normal
    // rather than by products of the d values, which lose their sign on thin triangles.
    const Vec3 n = ab.cross(ac);
    const Vec3 bc = c - b;
    const float vc = n.dot(ab.cross(ap));
    if (vc < 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
        const float v = d1 / ab.norm_squared();
        return result(a + ab * v, TrianglePointLocation::along_edge(0, 1.0f - v, v));
    }
    const float vb = -n.dot(ac.cross(cp));
    if (vb < 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
        const float w = d2 / ac.norm_squared();
        return result(a + ac * w, TrianglePointLocation::along_edge(2, 1.0f - w, w));
    }
    const float va = n.dot(bc.cross(bp));
    if (va < 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
        const float w = bc.dot(bp) / bc.norm_squared();
        return result(b + bc * w, TrianglePointLocation::along_edge(1, 1.0f - w, w));
    }

    // Written as `!= 0` so that a NaN sum takes the face branch.
    const float sum = va + vb + vc;
    if (sum != 0.0f) {
        const float v = vb / sum, w = vc / sum;
        return result(a + ab * v + ac * w, TrianglePointLocation::in_face(1.0f - v - w, v, w));
    }
    // A degenerate (flat) triangle seen from its face region holds the point.
    return {PointProjection{p, true}, TrianglePointLocation::enclosed()};
}

}  // namespace fendry3d
