#include "fendry3d/shape/cuboid.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fendry3d/panic.hpp"

namespace fendry3d {

// The cuboid's conversions are defined with the cuboid, so the shape interface needs no cuboid.
// `Cuboid` is final and the only shape that reports `ShapeType::Cuboid`, so the tag settles the type.
const Cuboid* Shape::as_cuboid() const {
    return shape_type() == ShapeType::Cuboid ? static_cast<const Cuboid*>(this) : nullptr;
}

SharedShape SharedShape::cuboid(float hx, float hy, float hz) { return make(Cuboid(Vec3(hx, hy, hz))); }

namespace {

using Codes = std::array<std::uint32_t, 4>;

// Vertex and edge codes of the four corners and edges of each face, indexed [axis][side], side 0
// being the negative face. Each vertex code is twice a 3-bit corner pattern of its face and each
// edge code is 0b11000000 | (larger pattern << 3) | smaller pattern of its two ends, so the codes
// of one face stay stable while the same face is picked in successive steps.
constexpr std::array<std::array<Codes, 2>, 3> FACE_VERTEX_CODES{{
    {{{0, 4, 6, 2}, {8, 12, 14, 10}}},
    {{{0, 8, 10, 2}, {4, 12, 14, 6}}},
    {{{0, 4, 12, 8}, {2, 6, 14, 10}}},
}};
constexpr std::array<std::array<Codes, 2>, 3> FACE_EDGE_CODES{{
    {{{208, 218, 217, 200}, {244, 254, 253, 236}}},
    {{{224, 236, 233, 200}, {242, 254, 251, 218}}},
    {{{208, 242, 244, 224}, {217, 251, 253, 233}}},
}};

// The packed identifiers of those codes, [axis][side] like them, and of the six faces: made once,
// so that picking a face copies them instead of checking each code again.
constexpr bool codes_have_no_kind_bits(const std::array<std::array<Codes, 2>, 3>& table) {
    for (const auto& axis : table) {
        for (const Codes& side : axis) {
            for (const std::uint32_t code : side) {
                if ((code & PackedFeatureId::HEADER_MASK) != 0) return false;
            }
        }
    }
    return true;
}
static_assert(codes_have_no_kind_bits(FACE_VERTEX_CODES) && codes_have_no_kind_bits(FACE_EDGE_CODES));

using PackedIds = std::array<PackedFeatureId, 4>;
constexpr std::array<std::array<PackedIds, 2>, 3> packed(const std::array<std::array<Codes, 2>, 3>& table,
                                                         std::uint32_t header) {
    std::array<std::array<PackedIds, 2>, 3> out{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (std::size_t side = 0; side < 2; ++side) {
            for (std::size_t k = 0; k < 4; ++k) out[axis][side][k].value = table[axis][side][k] | header;
        }
    }
    return out;
}
constexpr std::array<std::array<PackedIds, 2>, 3> FACE_VERTEX_IDS =
    packed(FACE_VERTEX_CODES, PackedFeatureId::HEADER_VERTEX);
constexpr std::array<std::array<PackedIds, 2>, 3> FACE_EDGE_IDS = packed(FACE_EDGE_CODES, PackedFeatureId::HEADER_EDGE);
// Face code 10 + axis + 3·side.
constexpr std::array<std::array<PackedFeatureId, 2>, 3> FACE_IDS{{
    {{{10 | PackedFeatureId::HEADER_FACE}, {13 | PackedFeatureId::HEADER_FACE}}},
    {{{11 | PackedFeatureId::HEADER_FACE}, {14 | PackedFeatureId::HEADER_FACE}}},
    {{{12 | PackedFeatureId::HEADER_FACE}, {15 | PackedFeatureId::HEADER_FACE}}},
}};

// 1/√2 and 1/√3, the components of unit edge and vertex normals of a box.
constexpr float FRAC_1_SQRT_2 = 0.70710677f;
constexpr float FRAC_1_SQRT_3 = 0.57735026f;

// Sign bits of a point relative to the box centre: bit k set when component k is negative (strict).
std::uint32_t negative_bits(const Vec3& p) {
    return (p.x < 0.0f ? 1u : 0u) | (p.y < 0.0f ? 2u : 0u) | (p.z < 0.0f ? 4u : 0u);
}

// The face (0 … 5) whose outward normal is `normal`, on the axis that the clip side names. The
// side's own sign only decides when the normal is zero (a solid ray starting inside); side 0
// names no face.
FeatureId face_of_hit(int side, const Vec3& normal) {
    if (side == 0) return FeatureId::unknown();
    const int axis = (side > 0 ? side : -side) - 1;
    const float n = normal[axis];
    const bool positive = n != 0.0f ? n > 0.0f : side > 0;
    return FeatureId::face(static_cast<std::uint32_t>(positive ? axis : axis + 3));
}

}  // namespace

PolygonalFeature Cuboid::support_face(const Vec3& dir) const {
    const Vec3 a = dir.abs();
    // fmax ignores a NaN operand, so a NaN component never wins the axis.
    int axis = 0;
    if (a.z > std::fmax(a.x, a.y)) {
        axis = 2;
    } else if (a.y > a.x) {
        axis = 1;
    }
    const float s = std::copysign(1.0f, dir[axis]);
    const int side = s < 0.0f ? 0 : 1;
    const Vec3& h = half_extents;

    PolygonalFeature face;
    switch (axis) {
        case 0:
            face.vertices = {Vec3(s * h.x, h.y, h.z), Vec3(s * h.x, -h.y, h.z), Vec3(s * h.x, -h.y, -h.z),
                             Vec3(s * h.x, h.y, -h.z)};
            break;
        case 1:
            face.vertices = {Vec3(h.x, s * h.y, h.z), Vec3(-h.x, s * h.y, h.z), Vec3(-h.x, s * h.y, -h.z),
                             Vec3(h.x, s * h.y, -h.z)};
            break;
        default:
            face.vertices = {Vec3(h.x, h.y, s * h.z), Vec3(h.x, -h.y, s * h.z), Vec3(-h.x, -h.y, s * h.z),
                             Vec3(-h.x, h.y, s * h.z)};
            break;
    }
    face.vertex_ids = FACE_VERTEX_IDS[axis][side];
    face.edge_ids = FACE_EDGE_IDS[axis][side];
    face.face_id = FACE_IDS[axis][side];
    face.vertex_count = 4;
    return face;
}

std::optional<Vec3> Cuboid::feature_normal(const FeatureId& feature) {
    switch (feature.kind) {
        case FeatureId::Kind::Face: {
            if (feature.id > 5) panic("index out of bounds");
            Vec3 n;
            n[static_cast<int>(feature.id % 3)] = feature.id < 3 ? 1.0f : -1.0f;
            return n;
        }
        case FeatureId::Kind::Edge: {
            // The direction axis's own sign bit is ignored; a direction code of 3 wraps like 0.
            const std::uint32_t axis = feature.id & 3;
            const std::uint32_t signs = feature.id >> 2;
            const int u = static_cast<int>((axis + 1) % 3);
            const int v = static_cast<int>((axis + 2) % 3);
            Vec3 n;
            n[u] = (signs >> u) & 1 ? -FRAC_1_SQRT_2 : FRAC_1_SQRT_2;
            n[v] = (signs >> v) & 1 ? -FRAC_1_SQRT_2 : FRAC_1_SQRT_2;
            return n;
        }
        case FeatureId::Kind::Vertex: {
            const std::uint32_t bits = feature.id;
            return Vec3(bits & 1 ? -FRAC_1_SQRT_3 : FRAC_1_SQRT_3, bits & 2 ? -FRAC_1_SQRT_3 : FRAC_1_SQRT_3,
                        bits & 4 ? -FRAC_1_SQRT_3 : FRAC_1_SQRT_3);
        }
        case FeatureId::Kind::Unknown: break;
    }
    return std::nullopt;
}

Segment Cuboid::local_support_edge_segment(const Vec3& dir) const {
    const Vec3 a = dir.abs();
    int axis = 0;
    if (a.z < std::fmin(a.x, a.y)) {
        axis = 2;
    } else if (a.y < a.x && a.y <= a.z) {
        axis = 1;
    }
    Vec3 p = local_support_point(dir);
    p[axis] = half_extents[axis];
    Vec3 q = p;
    q[axis] = -half_extents[axis];
    return {p, q};
}

std::optional<float> Cuboid::cast_local_ray(const Ray& ray, float max_time, bool solid) const {
    return local_aabb().cast_local_ray(ray, max_time, solid);
}

std::optional<RayIntersection> Cuboid::cast_local_ray_and_get_normal(const Ray& ray, float max_time,
                                                                     bool solid) const {
    const auto hit = ray_aabb(local_aabb(), ray, max_time, solid);
    if (!hit) return std::nullopt;
    // The feature is the face the reported normal points out of, so that feature_normal(feature)
    // agrees with the normal: entering through the −x face names face 3, not face 0.
    return RayIntersection{hit->time, hit->normal, face_of_hit(hit->side, hit->normal)};
}

PointProjection Cuboid::project_local_point(const Vec3& point, bool solid) const {
    const AabbProjection proj = local_aabb().do_project_local_point(point, solid);
    return {proj.point, proj.inside};
}

std::pair<PointProjection, FeatureId> Cuboid::project_local_point_and_get_feature(const Vec3& point) const {
    const AabbProjection proj = local_aabb().do_project_local_point(point, false);
    const Vec3& q = proj.point;
    const Vec3& h = half_extents;
    const PointProjection projection{q, proj.inside};

    int zeros = 0;
    int last_zero = 0;
    int last_nonzero = 0;
    for (int i = 0; i < 3; ++i) {
        if (proj.shift[i] == 0.0f) {
            ++zeros;
            last_zero = i;
        } else {
            last_nonzero = i;
        }
    }

    switch (zeros) {
        case 3: {
            // On the boundary. The tolerance scales with each half extent: a fixed machine epsilon
            // vanishes next to half extents of 4 and more (h − ε rounds back to h).
            auto tolerance = [](float half) { return F32_EPSILON * std::fmax(1.0f, std::fabs(half)); };
            const Vec3 eps(tolerance(h.x), tolerance(h.y), tolerance(h.z));
            if (q.x > h.x - eps.x) return {projection, FeatureId::face(0)};
            if (q.x <= eps.x - h.x) return {projection, FeatureId::face(3)};
            if (q.y > h.y - eps.y) return {projection, FeatureId::face(1)};
            if (q.y <= eps.y - h.y) return {projection, FeatureId::face(4)};
            if (q.z > h.z - eps.z) return {projection, FeatureId::face(2)};
            if (q.z <= eps.z - h.z) return {projection, FeatureId::face(5)};
            return {projection, FeatureId::unknown()};
        }
        case 2: {
            const int k = last_nonzero;
            const auto face = static_cast<std::uint32_t>(q[k] < 0.0f ? k + 3 : k);
            return {projection, FeatureId::face(face)};
        }
        case 1:
            return {projection, FeatureId::edge(negative_bits(q) * 4 + static_cast<std::uint32_t>(last_zero))};
        default:
            return {projection, FeatureId::vertex(negative_bits(q))};
    }
}

float Cuboid::distance_to_local_point(const Vec3& point, bool solid) const {
    Vec3 gap;
    for (int i = 0; i < 3; ++i) {
        // fmax drops a NaN operand, so a NaN coordinate yields no gap.
        gap[i] = std::fmax(std::fmax(-half_extents[i] - point[i], point[i] - half_extents[i]), 0.0f);
    }
    if (solid || gap.x != 0.0f || gap.y != 0.0f || gap.z != 0.0f) return gap.norm();
    // Inside a hollow box: the negated distance to the nearest face.
    const Vec3 q = local_aabb().do_project_local_point(point, false).point;
    return -(point - q).norm();
}

bool Cuboid::contains_local_point(const Vec3& p) const {
    const Vec3& h = half_extents;
    return p.x >= -h.x && p.x <= h.x && p.y >= -h.y && p.y <= h.y && p.z >= -h.z && p.z <= h.z;
}

BoundingSphere Cuboid::compute_local_bounding_sphere() const { return {Vec3::zeros(), half_extents.norm()}; }

Aabb Cuboid::compute_aabb(const Pose& pose) const {
    // e_i = Σ_j |R_ij| h_j: the box's half extents spread by the absolute rotation matrix.
    const Mat3 r = pose.rotation.to_matrix();
    const Vec3& h = half_extents;
    const Vec3 e = r.c0.abs() * h.x + r.c1.abs() * h.y + r.c2.abs() * h.z;
    return {pose.translation - e, pose.translation + e};
}

BoundingSphere Cuboid::compute_bounding_sphere(const Pose& pose) const {
    return {pose.translation, half_extents.norm()};
}

MassProperties Cuboid::mass_properties(float density) const {
    const Vec3& h = half_extents;
    // Full extents 2h, so each m·(b² + c²)/12 becomes m·(hb²/3 + hc²/3).
    const float mass = h.z * (h.y * h.x) * 8.0f * density;
    const float x2 = h.x * h.x / 3.0f;
    const float y2 = h.y * h.y / 3.0f;
    const float z2 = h.z * h.z / 3.0f;
    const Vec3 inertia(mass * (y2 + z2), mass * (z2 + x2), mass * (y2 + x2));
    return MassProperties::create(Vec3::zeros(), mass, inertia);
}

float Cuboid::ccd_thickness() const {
    return std::fmin(half_extents.x, std::fmin(half_extents.y, half_extents.z));
}

}  // namespace fendry3d
