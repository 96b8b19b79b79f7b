#pragma once

// The library's single-precision vector math: small value types the compiler keeps in registers.
// Every comparison that picks a winner is strict, so ties keep the first candidate and NaN never wins.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace fendry3d {

// The largest finite f32.
inline constexpr float F32_MAX = std::numeric_limits<float>::max();
inline constexpr float F32_EPSILON = std::numeric_limits<float>::epsilon();
inline constexpr float PI = 3.14159265358979323846f;

// 1/x for x != 0, else 0: how every inverse mass and inertia, and the inverse of a time step, is
// formed (NaN stays NaN).
inline float inv(float x) { return x != 0.0f ? 1.0f / x : 0.0f; }

// Magnitude at or below which a denominator counts as zero where a near-zero one would blow up: a
// motor's softness, a speed, a time step that only scales a velocity.
inline constexpr float TINY_DENOMINATOR = 1.0e-20f;

// 1/x, or 0 when |x| is at most `TINY_DENOMINATOR` (NaN stays NaN).
inline float inv_unless_tiny(float x) { return std::fabs(x) <= TINY_DENOMINATOR ? 0.0f : 1.0f / x; }

// f32 to u32 by truncation toward zero with explicit saturation: NaN and negatives give 0, values
// beyond the range give 0xFFFFFFFF. (A plain cast of an out-of-range float is undefined behaviour.)
constexpr std::uint32_t saturating_f32_to_u32(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(value);
}

// A two-component vector (used by the planar feature clipping).
struct Vec2 {
    float x = 0.0f, y = 0.0f;

    constexpr Vec2() = default;
    constexpr Vec2(float x_, float y_) : x(x_), y(y_) {}

    constexpr Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
    constexpr Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
    constexpr Vec2 operator-() const { return {-x, -y}; }
    constexpr Vec2 operator*(float s) const { return {x * s, y * s}; }
    constexpr Vec2 operator/(float s) const { return {x / s, y / s}; }
    constexpr bool operator==(const Vec2&) const = default;
    constexpr float dot(Vec2 o) const { return x * o.x + y * o.y; }
    // z-component of the 3-D cross product of (x, y, 0) and (o.x, o.y, 0).
    constexpr float perp(Vec2 o) const { return x * o.y - y * o.x; }
    constexpr float norm_squared() const { return dot(*this); }
    float norm() const { return std::sqrt(norm_squared()); }
};

// A three-component vector of f32.
struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr Vec3() = default;
    constexpr Vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    static constexpr Vec3 zeros() { return {0.0f, 0.0f, 0.0f}; }
    static constexpr Vec3 repeat(float v) { return {v, v, v}; }
    static constexpr Vec3 x_axis() { return {1.0f, 0.0f, 0.0f}; }
    static constexpr Vec3 y_axis() { return {0.0f, 1.0f, 0.0f}; }
    static constexpr Vec3 z_axis() { return {0.0f, 0.0f, 1.0f}; }
    // The unit vector of axis i (0, 1 or 2).
    static constexpr Vec3 axis(int i) { return {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f}; }

    constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
    constexpr Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr Vec3& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
    constexpr Vec3& operator/=(float s) { x /= s; y /= s; z /= s; return *this; }
    constexpr bool operator==(const Vec3&) const = default;

    constexpr float dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vec3 cross(const Vec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    constexpr Vec3 component_mul(const Vec3& o) const { return {x * o.x, y * o.y, z * o.z}; }
    constexpr float norm_squared() const { return dot(*this); }
    float norm() const { return std::sqrt(norm_squared()); }
    // This vector scaled to unit length (NaN components for the zero vector).
    Vec3 normalize() const { return *this / norm(); }
    // Unit vector and length, or nothing (returns false) when the length is at most `eps`.
    bool try_normalize(float eps, Vec3& unit, float& length) const {
        length = norm();
        if (!(length > eps)) return false;
        unit = *this / length;
        return true;
    }
    Vec3 abs() const { return {std::fabs(x), std::fabs(y), std::fabs(z)}; }
    // The vector scaled down to length `max` when it is longer; unchanged otherwise.
    Vec3 cap_magnitude(float max) const {
        const float n = norm();
        return n > max ? *this * (max / n) : *this;
    }
    // Component-wise minimum and maximum, written so a NaN in `o` never replaces a number here.
    constexpr Vec3 inf(const Vec3& o) const { return {o.x < x ? o.x : x, o.y < y ? o.y : y, o.z < z ? o.z : z}; }
    constexpr Vec3 sup(const Vec3& o) const { return {o.x > x ? o.x : x, o.y > y ? o.y : y, o.z > z ? o.z : z}; }
    constexpr Vec3 map(float (*f)(float)) const { return {f(x), f(y), f(z)}; }
    constexpr float min_component() const { return std::min(x, std::min(y, z)); }
    // Index of the largest component; strict comparison keeps the first on ties.
    constexpr int imax() const {
        int best = 0;
        if (y > (*this)[best]) best = 1;
        if (z > (*this)[best]) best = 2;
        return best;
    }
    // Index of the smallest component; strict comparison keeps the first on ties.
    constexpr int imin() const {
        int best = 0;
        if (y < (*this)[best]) best = 1;
        if (z < (*this)[best]) best = 2;
        return best;
    }
    // Index of the component of largest magnitude (first on ties).
    int iamax() const { return abs().imax(); }
    // Index of the component of smallest magnitude (first on ties).
    int iamin() const { return abs().imin(); }
    bool is_finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
    // Some unit vector orthogonal to this unit vector.
    Vec3 any_orthonormal() const;
};

constexpr Vec3 operator*(float s, const Vec3& v) { return v * s; }

// A 3×3 matrix of f32 stored by columns.
struct Mat3 {
    Vec3 c0{1, 0, 0}, c1{0, 1, 0}, c2{0, 0, 1};

    constexpr Mat3() = default;
    constexpr Mat3(const Vec3& a, const Vec3& b, const Vec3& c) : c0(a), c1(b), c2(c) {}
    static constexpr Mat3 identity() { return {}; }
    static constexpr Mat3 zeros() { return {Vec3::zeros(), Vec3::zeros(), Vec3::zeros()}; }
    static constexpr Mat3 from_diagonal(const Vec3& d) { return {{d.x, 0, 0}, {0, d.y, 0}, {0, 0, d.z}}; }
    static constexpr Mat3 from_rows(const Vec3& r0, const Vec3& r1, const Vec3& r2) {
        return {{r0.x, r1.x, r2.x}, {r0.y, r1.y, r2.y}, {r0.z, r1.z, r2.z}};
    }
    // The matrix of v ↦ a × v.
    static constexpr Mat3 cross_matrix(const Vec3& a) { return {{0, a.z, -a.y}, {-a.z, 0, a.x}, {a.y, -a.x, 0}}; }
    // The outer product a bᵀ.
    static constexpr Mat3 outer(const Vec3& a, const Vec3& b) { return {a * b.x, a * b.y, a * b.z}; }

    constexpr const Vec3& col(int j) const { return j == 0 ? c0 : (j == 1 ? c1 : c2); }
    constexpr Vec3& col(int j) { return j == 0 ? c0 : (j == 1 ? c1 : c2); }
    constexpr Vec3 row(int i) const { return {c0[i], c1[i], c2[i]}; }
    // Element of row i, column j.
    constexpr float operator()(int i, int j) const { return col(j)[i]; }
    constexpr float& operator()(int i, int j) { return col(j)[i]; }

    constexpr Vec3 operator*(const Vec3& v) const { return c0 * v.x + c1 * v.y + c2 * v.z; }
    constexpr Mat3 operator*(const Mat3& o) const { return {*this * o.c0, *this * o.c1, *this * o.c2}; }
    constexpr Mat3 operator*(float s) const { return {c0 * s, c1 * s, c2 * s}; }
    constexpr Mat3 operator+(const Mat3& o) const { return {c0 + o.c0, c1 + o.c1, c2 + o.c2}; }
    constexpr Mat3 operator-(const Mat3& o) const { return {c0 - o.c0, c1 - o.c1, c2 - o.c2}; }
    constexpr Mat3& operator+=(const Mat3& o) { c0 += o.c0; c1 += o.c1; c2 += o.c2; return *this; }
    constexpr bool operator==(const Mat3&) const = default;
    constexpr Mat3 transpose() const { return from_rows(c0, c1, c2); }
    // Mᵀ v without forming the transpose.
    constexpr Vec3 tr_mul(const Vec3& v) const { return {c0.dot(v), c1.dot(v), c2.dot(v)}; }
    constexpr float determinant() const { return c0.dot(c1.cross(c2)); }
    constexpr Vec3 diagonal() const { return {c0.x, c1.y, c2.z}; }
    // The inverse, or false when the matrix is singular (determinant 0).
    bool try_inverse(Mat3& out) const {
        const float det = determinant();
        if (det == 0.0f) return false;
        const Vec3 r0 = c1.cross(c2), r1 = c2.cross(c0), r2 = c0.cross(c1);
        out = from_rows(r0, r1, r2) * (1.0f / det);
        return true;
    }
};

// A symmetric 3×3 matrix: the six entries on and above the diagonal.
struct SymMat3 {
    float m11 = 0, m12 = 0, m13 = 0, m22 = 0, m23 = 0, m33 = 0;

    static constexpr SymMat3 zeros() { return {}; }
    static constexpr SymMat3 identity() { return {1, 0, 0, 1, 0, 1}; }
    static constexpr SymMat3 from_diagonal(const Vec3& d) { return {d.x, 0, 0, d.y, 0, d.z}; }
    // The upper triangle of `m` (which is taken to be symmetric).
    static constexpr SymMat3 from_mat3(const Mat3& m) { return {m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2)}; }
    constexpr Mat3 to_mat3() const { return {{m11, m12, m13}, {m12, m22, m23}, {m13, m23, m33}}; }
    constexpr Vec3 operator*(const Vec3& v) const {
        return {m11 * v.x + m12 * v.y + m13 * v.z, m12 * v.x + m22 * v.y + m23 * v.z, m13 * v.x + m23 * v.y + m33 * v.z};
    }
    constexpr SymMat3 operator+(const SymMat3& o) const {
        return {m11 + o.m11, m12 + o.m12, m13 + o.m13, m22 + o.m22, m23 + o.m23, m33 + o.m33};
    }
    constexpr SymMat3 operator*(float s) const { return {m11 * s, m12 * s, m13 * s, m22 * s, m23 * s, m33 * s}; }
    constexpr bool operator==(const SymMat3&) const = default;
    constexpr Vec3 diagonal() const { return {m11, m22, m33}; }
    // R · diag(d) · Rᵀ for a rotation (or any) matrix R.
    static constexpr SymMat3 congruence(const Mat3& r, const Vec3& d) {
        const Mat3 rd{r.c0 * d.x, r.c1 * d.y, r.c2 * d.z};
        return from_mat3(rd * r.transpose());
    }
};

// Eigen-decomposition of a symmetric matrix: eigenvalues in ascending order and the matching unit
// eigenvectors as the columns of `vectors`, the third column being the cross product of the first two.
struct SymmetricEigen {
    Vec3 values;
    Mat3 vectors;
};
SymmetricEigen symmetric_eigen(const Mat3& m);

// A unit quaternion (x, y, z, w) representing a rotation.
struct Quat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    constexpr Quat() = default;
    constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    static constexpr Quat identity() { return {}; }
    // Rotation by |v| radians about v/|v| (the identity for the zero vector).
    static Quat from_scaled_axis(const Vec3& v);
    // Rotation by `angle` radians about the unit vector `axis`.
    static Quat from_axis_angle(const Vec3& axis, float angle);
    // The unit quaternion of a rotation matrix (branching on the trace and diagonal), normalised.
    static Quat from_matrix(const Mat3& m);
    // The shortest-arc rotation carrying unit vector a onto unit vector b (a half-turn when opposite).
    static Quat rotation_between(const Vec3& a, const Vec3& b);

    constexpr Vec3 imag() const { return {x, y, z}; }
    constexpr bool operator==(const Quat&) const = default;
    // Hamilton product: (self ⊗ o) applies o first, then self.
    constexpr Quat operator*(const Quat& o) const {
        return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y - x * o.z + y * o.w + z * o.x,
                w * o.z + x * o.y - y * o.x + z * o.w, w * o.w - x * o.x - y * o.y - z * o.z};
    }
    constexpr Quat conjugate() const { return {-x, -y, -z, w}; }
    // Inverse of a unit quaternion.
    constexpr Quat inverse() const { return conjugate(); }
    constexpr float dot(const Quat& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    constexpr float norm_squared() const { return dot(*this); }
    float norm() const { return std::sqrt(norm_squared()); }
    Quat normalize() const {
        const float n = norm();
        return {x / n, y / n, z / n, w / n};
    }
    // Rotates v (for a unit quaternion).
    constexpr Vec3 rotate(const Vec3& v) const {
        const Vec3 q = imag();
        const Vec3 t = q.cross(v) * 2.0f;
        return v + t * w + q.cross(t);
    }
    // Rotates v by the inverse rotation.
    constexpr Vec3 inverse_rotate(const Vec3& v) const { return conjugate().rotate(v); }
    // The rotation matrix.
    constexpr Mat3 to_matrix() const {
        const float xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z, wx = w * x, wy = w * y,
                    wz = w * z;
        return {{1 - 2 * (yy + zz), 2 * (xy + wz), 2 * (xz - wy)},
                {2 * (xy - wz), 1 - 2 * (xx + zz), 2 * (yz + wx)},
                {2 * (xz + wy), 2 * (yz - wx), 1 - 2 * (xx + yy)}};
    }
    // Rotation angle in [0, π].
    float angle() const;
    // Axis times angle (the zero vector for the identity).
    Vec3 scaled_axis() const;
    bool is_finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w); }
};

// A rigid transform: maps p to rotation(p) + translation.
struct Pose {
    Quat rotation;
    Vec3 translation;

    constexpr Pose() = default;
    constexpr Pose(const Quat& r, const Vec3& t) : rotation(r), translation(t) {}
    static constexpr Pose identity() { return {}; }
    static constexpr Pose from_translation(const Vec3& t) { return {Quat::identity(), t}; }
    static constexpr Pose from_rotation(const Quat& r) { return {r, Vec3::zeros()}; }

    constexpr bool operator==(const Pose&) const = default;
    constexpr Vec3 transform_point(const Vec3& p) const { return rotation.rotate(p) + translation; }
    constexpr Vec3 transform_vector(const Vec3& v) const { return rotation.rotate(v); }
    constexpr Vec3 inverse_transform_point(const Vec3& p) const { return rotation.inverse_rotate(p - translation); }
    constexpr Vec3 inverse_transform_vector(const Vec3& v) const { return rotation.inverse_rotate(v); }
    // (self * o)(p) = self(o(p)).
    constexpr Pose operator*(const Pose& o) const {
        return {rotation * o.rotation, rotation.rotate(o.translation) + translation};
    }
    constexpr Pose inverse() const {
        const Quat r = rotation.inverse();
        return {r, -r.rotate(translation)};
    }
    // self⁻¹ * o, without forming the inverse pose first.
    constexpr Pose inv_mul(const Pose& o) const {
        const Quat r = rotation.inverse();
        return {r * o.rotation, r.rotate(o.translation - translation)};
    }
    bool is_finite() const { return rotation.is_finite() && translation.is_finite(); }
};

}  // namespace fendry3d
