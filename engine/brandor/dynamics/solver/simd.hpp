#pragma once

// Four-lane single-precision arithmetic for the solver's hot loops, with lane-generic vector types.
//
// `SimdReal` holds four f32 lanes: SSE on x86-64, four plain floats elsewhere. Every operation is the
// IEEE single-precision operation applied lane by lane, so a lane of a four-lane computation gives the
// bit-identical result of the same computation done in `float` (the build disables fused multiply-adds).
// The free functions (`simd_min`, `select`, ...) are overloaded for `float` and `SimdReal`, and the
// `LaneVec3`, `LaneQuat` and `LaneSymMat3` templates work over either, so one template body serves as
// both the one-lane and the four-lane form of a constraint.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/brandor/data/prefetch.hpp"
#include "fendry3d/math.hpp"

// The build option BRANDOR_SIMD_SCALAR builds the portable form on x86-64 too; the sanitizer build
// uses it, so the tests run both forms.
#if !defined(BRANDOR_SIMD_SCALAR) && (defined(__SSE2__) || defined(__x86_64__) || defined(_M_X64))
#define BRANDOR_SIMD_SSE 1
#include <emmintrin.h>
#include <xmmintrin.h>
#else
#define BRANDOR_SIMD_SSE 0
#endif

// Asks the compiler to inline a small function of the solver's hot loops into its callers.
#define BRANDOR_ALWAYS_INLINE __attribute__((always_inline)) inline
// Starts a hot solver kernel on a cache line of its own, so that the alignment of its loops (and
// with it their speed, by a tenth or more) does not shift with every change of the code before it.
#define BRANDOR_HOT_KERNEL __attribute__((aligned(64)))

namespace brandor {

// Number of lanes of a `SimdReal`.
inline constexpr int SIMD_WIDTH = 4;

// Four lane masks: each lane is all ones (true) or all zeros (false).
struct SimdBool {
#if BRANDOR_SIMD_SSE
    __m128 v;
    SimdBool() : v(_mm_setzero_ps()) {}
    explicit SimdBool(__m128 m) : v(m) {}
    explicit SimdBool(bool b) : v(_mm_castsi128_ps(_mm_set1_epi32(b ? -1 : 0))) {}
    SimdBool(bool a, bool b, bool c, bool d)
        : v(_mm_castsi128_ps(_mm_setr_epi32(a ? -1 : 0, b ? -1 : 0, c ? -1 : 0, d ? -1 : 0))) {}
    SimdBool operator&(SimdBool o) const { return SimdBool(_mm_and_ps(v, o.v)); }
    SimdBool operator|(SimdBool o) const { return SimdBool(_mm_or_ps(v, o.v)); }
    SimdBool operator!() const { return SimdBool(_mm_xor_ps(v, _mm_castsi128_ps(_mm_set1_epi32(-1)))); }
    // One bit per lane, lane 0 in bit 0.
    int bitmask() const { return _mm_movemask_ps(v); }
#else
    std::uint32_t m[4] = {0, 0, 0, 0};
    SimdBool() = default;
    explicit SimdBool(bool b) : m{b ? ~0u : 0u, b ? ~0u : 0u, b ? ~0u : 0u, b ? ~0u : 0u} {}
    SimdBool(bool a, bool b, bool c, bool d) : m{a ? ~0u : 0u, b ? ~0u : 0u, c ? ~0u : 0u, d ? ~0u : 0u} {}
    SimdBool operator&(SimdBool o) const {
        SimdBool r;
        for (int i = 0; i < 4; ++i) r.m[i] = m[i] & o.m[i];
        return r;
    }
    SimdBool operator|(SimdBool o) const {
        SimdBool r;
        for (int i = 0; i < 4; ++i) r.m[i] = m[i] | o.m[i];
        return r;
    }
    SimdBool operator!() const {
        SimdBool r;
        for (int i = 0; i < 4; ++i) r.m[i] = ~m[i];
        return r;
    }
    int bitmask() const { return (m[0] & 1) | (m[1] & 1) << 1 | (m[2] & 1) << 2 | (m[3] & 1) << 3; }
#endif
    bool lane(int i) const { return (bitmask() >> i & 1) != 0; }
    bool any() const { return bitmask() != 0; }
    bool all() const { return bitmask() == 0xF; }
};

// Four f32 lanes.
struct SimdReal {
#if BRANDOR_SIMD_SSE
    __m128 v;
    SimdReal() : v(_mm_setzero_ps()) {}
    explicit SimdReal(__m128 x) : v(x) {}
    // Splat: the same value in every lane.
    SimdReal(float s) : v(_mm_set1_ps(s)) {}  // NOLINT: implicit on purpose, so constants mix freely
    SimdReal(float a, float b, float c, float d) : v(_mm_setr_ps(a, b, c, d)) {}
    static SimdReal load(const float* p) { return SimdReal(_mm_loadu_ps(p)); }
    void store(float* p) const { _mm_storeu_ps(p, v); }

    SimdReal operator+(SimdReal o) const { return SimdReal(_mm_add_ps(v, o.v)); }
    SimdReal operator-(SimdReal o) const { return SimdReal(_mm_sub_ps(v, o.v)); }
    SimdReal operator*(SimdReal o) const { return SimdReal(_mm_mul_ps(v, o.v)); }
    SimdReal operator/(SimdReal o) const { return SimdReal(_mm_div_ps(v, o.v)); }
    SimdReal operator-() const { return SimdReal(_mm_xor_ps(v, _mm_set1_ps(-0.0f))); }

    SimdBool operator<(SimdReal o) const { return SimdBool(_mm_cmplt_ps(v, o.v)); }
    SimdBool operator<=(SimdReal o) const { return SimdBool(_mm_cmple_ps(v, o.v)); }
    SimdBool operator>(SimdReal o) const { return SimdBool(_mm_cmpgt_ps(v, o.v)); }
    SimdBool operator>=(SimdReal o) const { return SimdBool(_mm_cmpge_ps(v, o.v)); }
    SimdBool operator==(SimdReal o) const { return SimdBool(_mm_cmpeq_ps(v, o.v)); }
    SimdBool operator!=(SimdReal o) const { return SimdBool(_mm_cmpneq_ps(v, o.v)); }
#else
    float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    SimdReal() = default;
    SimdReal(float s) : l{s, s, s, s} {}  // NOLINT: implicit on purpose, so constants mix freely
    SimdReal(float a, float b, float c, float d) : l{a, b, c, d} {}
    static SimdReal load(const float* p) { return {p[0], p[1], p[2], p[3]}; }
    void store(float* p) const { std::memcpy(p, l, sizeof l); }

    SimdReal operator+(SimdReal o) const { return {l[0] + o.l[0], l[1] + o.l[1], l[2] + o.l[2], l[3] + o.l[3]}; }
    SimdReal operator-(SimdReal o) const { return {l[0] - o.l[0], l[1] - o.l[1], l[2] - o.l[2], l[3] - o.l[3]}; }
    SimdReal operator*(SimdReal o) const { return {l[0] * o.l[0], l[1] * o.l[1], l[2] * o.l[2], l[3] * o.l[3]}; }
    SimdReal operator/(SimdReal o) const { return {l[0] / o.l[0], l[1] / o.l[1], l[2] / o.l[2], l[3] / o.l[3]}; }
    SimdReal operator-() const { return {-l[0], -l[1], -l[2], -l[3]}; }

    SimdBool operator<(SimdReal o) const { return {l[0] < o.l[0], l[1] < o.l[1], l[2] < o.l[2], l[3] < o.l[3]}; }
    SimdBool operator<=(SimdReal o) const { return {l[0] <= o.l[0], l[1] <= o.l[1], l[2] <= o.l[2], l[3] <= o.l[3]}; }
    SimdBool operator>(SimdReal o) const { return {l[0] > o.l[0], l[1] > o.l[1], l[2] > o.l[2], l[3] > o.l[3]}; }
    SimdBool operator>=(SimdReal o) const { return {l[0] >= o.l[0], l[1] >= o.l[1], l[2] >= o.l[2], l[3] >= o.l[3]}; }
    SimdBool operator==(SimdReal o) const { return {l[0] == o.l[0], l[1] == o.l[1], l[2] == o.l[2], l[3] == o.l[3]}; }
    SimdBool operator!=(SimdReal o) const { return {l[0] != o.l[0], l[1] != o.l[1], l[2] != o.l[2], l[3] != o.l[3]}; }
#endif
    static SimdReal zero() { return SimdReal(); }

    // Lane i (0 … 3).
    float lane(int i) const {
        float out[4];
        store(out);
        return out[i];
    }
    void set_lane(int i, float s) {
        float out[4];
        store(out);
        out[i] = s;
        *this = load(out);
    }

    SimdReal& operator+=(SimdReal o) { return *this = *this + o; }
    SimdReal& operator-=(SimdReal o) { return *this = *this - o; }
    SimdReal& operator*=(SimdReal o) { return *this = *this * o; }
    SimdReal& operator/=(SimdReal o) { return *this = *this / o; }
};

// Scalar (one-lane) forms of the lane operations, so templates over the lane type work with `float`.

// min(a, b) as `a < b ? a : b`: a NaN in either operand yields b, in every lane type.
inline float simd_min(float a, float b) { return a < b ? a : b; }
// max(a, b) as `a > b ? a : b`: a NaN in either operand yields b, in every lane type.
inline float simd_max(float a, float b) { return a > b ? a : b; }
inline float simd_sqrt(float a) { return std::sqrt(a); }
inline float simd_abs(float a) { return std::fabs(a); }
// The magnitude of `mag` with the sign bit of `sign`.
inline float simd_copysign(float mag, float sign) { return std::copysign(mag, sign); }
// `a` where the mask holds, `b` elsewhere.
inline float select(bool mask, float a, float b) { return mask ? a : b; }
inline bool is_nan(float a) { return a != a; }
inline bool any(bool b) { return b; }
inline bool all(bool b) { return b; }

#if BRANDOR_SIMD_SSE
inline SimdReal simd_min(SimdReal a, SimdReal b) { return SimdReal(_mm_min_ps(a.v, b.v)); }
inline SimdReal simd_max(SimdReal a, SimdReal b) { return SimdReal(_mm_max_ps(a.v, b.v)); }
inline SimdReal simd_sqrt(SimdReal a) { return SimdReal(_mm_sqrt_ps(a.v)); }
inline SimdReal simd_abs(SimdReal a) { return SimdReal(_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)); }
inline SimdReal simd_copysign(SimdReal mag, SimdReal sign) {
    const __m128 s = _mm_set1_ps(-0.0f);
    return SimdReal(_mm_or_ps(_mm_andnot_ps(s, mag.v), _mm_and_ps(s, sign.v)));
}
inline SimdReal select(SimdBool mask, SimdReal a, SimdReal b) {
    return SimdReal(_mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v)));
}
inline SimdBool is_nan(SimdReal a) { return SimdBool(_mm_cmpunord_ps(a.v, a.v)); }
#else
inline SimdReal simd_min(SimdReal a, SimdReal b) {
    return {simd_min(a.l[0], b.l[0]), simd_min(a.l[1], b.l[1]), simd_min(a.l[2], b.l[2]), simd_min(a.l[3], b.l[3])};
}
inline SimdReal simd_max(SimdReal a, SimdReal b) {
    return {simd_max(a.l[0], b.l[0]), simd_max(a.l[1], b.l[1]), simd_max(a.l[2], b.l[2]), simd_max(a.l[3], b.l[3])};
}
inline SimdReal simd_sqrt(SimdReal a) {
    return {std::sqrt(a.l[0]), std::sqrt(a.l[1]), std::sqrt(a.l[2]), std::sqrt(a.l[3])};
}
inline SimdReal simd_abs(SimdReal a) {
    return {std::fabs(a.l[0]), std::fabs(a.l[1]), std::fabs(a.l[2]), std::fabs(a.l[3])};
}
inline SimdReal simd_copysign(SimdReal mag, SimdReal sign) {
    return {std::copysign(mag.l[0], sign.l[0]), std::copysign(mag.l[1], sign.l[1]),
            std::copysign(mag.l[2], sign.l[2]), std::copysign(mag.l[3], sign.l[3])};
}
inline SimdReal select(SimdBool mask, SimdReal a, SimdReal b) {
    SimdReal r;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t ua, ub;
        std::memcpy(&ua, &a.l[i], 4);
        std::memcpy(&ub, &b.l[i], 4);
        const std::uint32_t u = (mask.m[i] & ua) | (~mask.m[i] & ub);
        std::memcpy(&r.l[i], &u, 4);
    }
    return r;
}
inline SimdBool is_nan(SimdReal a) {
    return {a.l[0] != a.l[0], a.l[1] != a.l[1], a.l[2] != a.l[2], a.l[3] != a.l[3]};
}
#endif
inline bool any(SimdBool b) { return b.any(); }
inline bool all(SimdBool b) { return b.all(); }

// Four rows of four floats, one row per lane, read as four lane values, one per column: lane k of
// `c[j]` is `rows[k][j]`. Gathers four bodies' records into lanes without a trip through memory.
inline void load_transposed(const float* const rows[4], SimdReal c[4]) {
#if BRANDOR_SIMD_SSE
    __m128 r0 = _mm_loadu_ps(rows[0]), r1 = _mm_loadu_ps(rows[1]);
    __m128 r2 = _mm_loadu_ps(rows[2]), r3 = _mm_loadu_ps(rows[3]);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    c[0] = SimdReal(r0);
    c[1] = SimdReal(r1);
    c[2] = SimdReal(r2);
    c[3] = SimdReal(r3);
#else
    for (int j = 0; j < 4; ++j) c[j] = SimdReal(rows[0][j], rows[1][j], rows[2][j], rows[3][j]);
#endif
}

// The inverse of `load_transposed`: lane k of the four lane values `c` is written as row `rows[k]`
// (four floats); a null row is skipped.
inline void store_transposed(const SimdReal c[4], float* const rows[4]) {
#if BRANDOR_SIMD_SSE
    __m128 r0 = c[0].v, r1 = c[1].v, r2 = c[2].v, r3 = c[3].v;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    if (rows[0] != nullptr) _mm_storeu_ps(rows[0], r0);
    if (rows[1] != nullptr) _mm_storeu_ps(rows[1], r1);
    if (rows[2] != nullptr) _mm_storeu_ps(rows[2], r2);
    if (rows[3] != nullptr) _mm_storeu_ps(rows[3], r3);
#else
    float lanes[4][4];
    for (int j = 0; j < 4; ++j) c[j].store(lanes[j]);
    for (int k = 0; k < 4; ++k) {
        if (rows[k] == nullptr) continue;
        for (int j = 0; j < 4; ++j) rows[k][j] = lanes[j][k];
    }
#endif
}

// The first two floats of four rows, as two lane values: lane k of `c0` is `rows[k][0]`, of `c1`
// `rows[k][1]`. Reads eight bytes of each row.
inline void load_transposed2(const float* row0, const float* row1, const float* row2, const float* row3,
                             SimdReal& c0, SimdReal& c1) {
#if BRANDOR_SIMD_SSE
    const __m128 a = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(row0)),
                                  reinterpret_cast<const __m64*>(row1));
    const __m128 b = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(row2)),
                                  reinterpret_cast<const __m64*>(row3));
    c0 = SimdReal(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    c1 = SimdReal(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    c0 = SimdReal(row0[0], row1[0], row2[0], row3[0]);
    c1 = SimdReal(row0[1], row1[1], row2[1], row3[1]);
#endif
}

// The inverse of `load_transposed2`: writes lane k of `c0` and `c1` as the first two floats of
// row k, and nothing else of the rows.
inline void store_transposed2(SimdReal c0, SimdReal c1, float* row0, float* row1, float* row2, float* row3) {
#if BRANDOR_SIMD_SSE
    const __m128 lo = _mm_unpacklo_ps(c0.v, c1.v);
    const __m128 hi = _mm_unpackhi_ps(c0.v, c1.v);
    _mm_storel_pi(reinterpret_cast<__m64*>(row0), lo);
    _mm_storeh_pi(reinterpret_cast<__m64*>(row1), lo);
    _mm_storel_pi(reinterpret_cast<__m64*>(row2), hi);
    _mm_storeh_pi(reinterpret_cast<__m64*>(row3), hi);
#else
    float a[4], b[4];
    c0.store(a);
    c1.store(b);
    float* const rows[4] = {row0, row1, row2, row3};
    for (int k = 0; k < 4; ++k) {
        rows[k][0] = a[k];
        rows[k][1] = b[k];
    }
#endif
}

// `store_transposed` to four rows that all exist, without a test per row.
inline void store_transposed_rows(const SimdReal c[4], float* row0, float* row1, float* row2, float* row3) {
#if BRANDOR_SIMD_SSE
    __m128 r0 = c[0].v, r1 = c[1].v, r2 = c[2].v, r3 = c[3].v;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(row0, r0);
    _mm_storeu_ps(row1, r1);
    _mm_storeu_ps(row2, r2);
    _mm_storeu_ps(row3, r3);
#else
    float* const rows[4] = {row0, row1, row2, row3};
    store_transposed(c, rows);
#endif
}

// Lane-type traits: the number of lanes and per-lane access, for `float` and `SimdReal`.
template <class R>
struct Lanes;
template <>
struct Lanes<float> {
    static constexpr int COUNT = 1;
    static float get(float r, int) { return r; }
    static void set(float& r, int, float s) { r = s; }
    // The lane value from COUNT consecutive floats, and back.
    static float load(const float* p) { return p[0]; }
    static void store(float r, float* p) { p[0] = r; }
};
template <>
struct Lanes<SimdReal> {
    static constexpr int COUNT = SIMD_WIDTH;
    static float get(const SimdReal& r, int i) { return r.lane(i); }
    static void set(SimdReal& r, int i, float s) { r.set_lane(i, s); }
    static SimdReal load(const float* p) { return SimdReal::load(p); }
    static void store(const SimdReal& r, float* p) { r.store(p); }
};

// A three-component vector whose components are lane values (one or four lanes).
template <class R>
struct LaneVec3 {
    R x{}, y{}, z{};

    LaneVec3() = default;
    LaneVec3(R x_, R y_, R z_) : x(x_), y(y_), z(z_) {}
    // The same vector in every lane.
    static LaneVec3 splat(const fendry3d::Vec3& v) { return {R(v.x), R(v.y), R(v.z)}; }
    static LaneVec3 zeros() { return {R(0.0f), R(0.0f), R(0.0f)}; }

    fendry3d::Vec3 lane(int i) const { return {Lanes<R>::get(x, i), Lanes<R>::get(y, i), Lanes<R>::get(z, i)}; }
    void set_lane(int i, const fendry3d::Vec3& v) {
        Lanes<R>::set(x, i, v.x);
        Lanes<R>::set(y, i, v.y);
        Lanes<R>::set(z, i, v.z);
    }

    LaneVec3 operator+(const LaneVec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    LaneVec3 operator-(const LaneVec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    LaneVec3 operator-() const { return {-x, -y, -z}; }
    LaneVec3 operator*(R s) const { return {x * s, y * s, z * s}; }
    LaneVec3 operator/(R s) const { return {x / s, y / s, z / s}; }
    LaneVec3& operator+=(const LaneVec3& o) { return *this = *this + o; }
    LaneVec3& operator-=(const LaneVec3& o) { return *this = *this - o; }

    R dot(const LaneVec3& o) const { return x * o.x + y * o.y + z * o.z; }
    LaneVec3 cross(const LaneVec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    LaneVec3 component_mul(const LaneVec3& o) const { return {x * o.x, y * o.y, z * o.z}; }
    R norm_squared() const { return dot(*this); }
    R norm() const { return simd_sqrt(norm_squared()); }
};

// A quaternion (x, y, z, w) of lane values.
template <class R>
struct LaneQuat {
    R x{}, y{}, z{}, w{};

    LaneQuat() = default;
    LaneQuat(R x_, R y_, R z_, R w_) : x(x_), y(y_), z(z_), w(w_) {}
    static LaneQuat identity() { return {R(0.0f), R(0.0f), R(0.0f), R(1.0f)}; }
    static LaneQuat splat(const fendry3d::Quat& q) { return {R(q.x), R(q.y), R(q.z), R(q.w)}; }

    fendry3d::Quat lane(int i) const {
        return {Lanes<R>::get(x, i), Lanes<R>::get(y, i), Lanes<R>::get(z, i), Lanes<R>::get(w, i)};
    }
    void set_lane(int i, const fendry3d::Quat& q) {
        Lanes<R>::set(x, i, q.x);
        Lanes<R>::set(y, i, q.y);
        Lanes<R>::set(z, i, q.z);
        Lanes<R>::set(w, i, q.w);
    }

    LaneVec3<R> imag() const { return {x, y, z}; }
    LaneQuat conjugate() const { return {-x, -y, -z, w}; }
    // Hamilton product: (self ⊗ o) applies o first, then self.
    LaneQuat operator*(const LaneQuat& o) const {
        return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y - x * o.z + y * o.w + z * o.x,
                w * o.z + x * o.y - y * o.x + z * o.w, w * o.w - x * o.x - y * o.y - z * o.z};
    }
    // Rotates v (unit quaternion): v + w·k + r × k with k = 2 (r × v).
    LaneVec3<R> rotate(const LaneVec3<R>& v) const {
        const LaneVec3<R> r = imag();
        const LaneVec3<R> k = r.cross(v) * R(2.0f);
        return v + k * w + r.cross(k);
    }
    // Rotates v by the inverse (conjugate) rotation.
    LaneVec3<R> inverse_rotate(const LaneVec3<R>& v) const { return conjugate().rotate(v); }
};

// A symmetric 3×3 matrix of lane values: m11, m12, m13, m22, m23, m33.
template <class R>
struct LaneSymMat3 {
    R m11{}, m12{}, m13{}, m22{}, m23{}, m33{};

    static LaneSymMat3 splat(const fendry3d::SymMat3& m) {
        return {R(m.m11), R(m.m12), R(m.m13), R(m.m22), R(m.m23), R(m.m33)};
    }
    fendry3d::SymMat3 lane(int i) const {
        return {Lanes<R>::get(m11, i), Lanes<R>::get(m12, i), Lanes<R>::get(m13, i),
                Lanes<R>::get(m22, i), Lanes<R>::get(m23, i), Lanes<R>::get(m33, i)};
    }
    void set_lane(int i, const fendry3d::SymMat3& m) {
        Lanes<R>::set(m11, i, m.m11);
        Lanes<R>::set(m12, i, m.m12);
        Lanes<R>::set(m13, i, m.m13);
        Lanes<R>::set(m22, i, m.m22);
        Lanes<R>::set(m23, i, m.m23);
        Lanes<R>::set(m33, i, m.m33);
    }
    LaneVec3<R> operator*(const LaneVec3<R>& v) const {
        return {m11 * v.x + m12 * v.y + m13 * v.z, m12 * v.x + m22 * v.y + m23 * v.z, m13 * v.x + m23 * v.y + m33 * v.z};
    }
};

using SimdVec3 = LaneVec3<SimdReal>;
using SimdQuat = LaneQuat<SimdReal>;
using SimdSymMat3 = LaneSymMat3<SimdReal>;

}  // namespace brandor
