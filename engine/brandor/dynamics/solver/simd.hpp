#pragma once

// Four-lane single-precision arithmetic for the solver's hot loops, with lane-generic vector types.
//
// `SimdReal` holds four f32 lanes: SSE on x86-64, four plain floats elsewhere. Every operation is the
// IEEE single-precision operation applied lane by lane, so a lane of a four-lane computation gives the
// bit-identical result of the same computation done in `float` (the build disables fused multiply-adds).
// The free functions (`simd_min`, `select`, ...) are overloaded for `float` and `SimdReal`, and the
// `LaneVec3`, `LaneQuat` and `LaneSymMat3` templates work over either, so one template body serves as
// both the one-lane and the four-lane form of a constraint.

#include <atomic>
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

// Eight-lane arithmetic (`SimdReal8`, two four-lane values side by side) for kernels that work on two
// four-lane constraints at once, on x86-64 processors with AVX. The library is built for the x86-64
// baseline, so only the kernels over eight lanes are compiled for AVX, function by function; they
// run only after `wide_lanes_enabled()` said yes, and the four-lane form stays for every other
// processor. AVX has no fused multiply-add, so each lane still gives the bits of the same
// computation in `float`. Built only with optimisation, which inlines every lane operation into its
// kernel (see BRANDOR_WIDE_KERNEL).
#if BRANDOR_SIMD_SSE && defined(__OPTIMIZE__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define BRANDOR_SIMD_WIDE 1
#else
#define BRANDOR_SIMD_WIDE 0
#endif

// Asks the compiler to inline a small function of the solver's hot loops into its callers.
#define BRANDOR_ALWAYS_INLINE __attribute__((always_inline)) inline
// Starts a hot solver kernel on a cache line of its own, so that the alignment of its loops (and
// with it their speed, by a tenth or more) does not shift with every change of the code before it.
#define BRANDOR_HOT_KERNEL __attribute__((aligned(64)))
#if BRANDOR_SIMD_WIDE
// A hot kernel over eight lanes: compiled for AVX, with every call in it inlined (`flatten`), so
// that the lane operations become AVX instructions and nothing of its code runs as baseline code.
#define BRANDOR_WIDE_KERNEL __attribute__((target("avx"), flatten, aligned(64)))
#endif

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

// Whether this processor, and the operating system with it, runs AVX: asked once.
inline bool wide_lanes_supported() {
#if BRANDOR_SIMD_WIDE
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
#else
    return false;
#endif
}

namespace simd_detail {
inline std::atomic<bool> wide_lanes_switch{true};
}

// Whether the solver's eight-lane kernels run: where the processor supports them, unless switched
// off. Both forms give the same bits; the switch lets the tests (and a comparison run) show it.
inline bool wide_lanes_enabled() {
    return wide_lanes_supported() && simd_detail::wide_lanes_switch.load(std::memory_order_relaxed);
}
inline void set_wide_lanes_enabled(bool enabled) {
    simd_detail::wide_lanes_switch.store(enabled, std::memory_order_relaxed);
}

#if BRANDOR_SIMD_WIDE
// The eight-lane types are written in the compiler's generic vector arithmetic, not in AVX
// intrinsics: code compiled for the baseline may then inline them (intrinsics would only inline into
// AVX code, and the templates between a kernel and its lane operations are baseline code). Inlined
// into a kernel compiled for AVX, each operation is one AVX instruction.
// Aligned to 16 bytes only: the values go by value through the lane templates, and GCC notes every
// function that passes a 32-byte aligned value as changed in its calling convention since GCC 4.6
// (no such call is left once a kernel has inlined them all).
namespace simd_detail {
using F8 = float __attribute__((vector_size(32), aligned(16)));
using I8 = int32_t __attribute__((vector_size(32), aligned(16)));
}  // namespace simd_detail

// Eight lane masks: each lane all ones (true) or all zeros (false).
struct SimdBool8 {
    simd_detail::I8 m;
};

// Eight f32 lanes: lanes 0–3 and 4–7 are two four-lane values side by side.
struct SimdReal8 {
    simd_detail::F8 v;
    SimdReal8() : v(simd_detail::F8{}) {}
    explicit SimdReal8(simd_detail::F8 x) : v(x) {}
    // Splat: the same value in every lane.
    SimdReal8(float s) : v(simd_detail::F8{} + s) {}  // NOLINT: implicit, as for SimdReal
    // `lo` in lanes 0–3, `hi` in lanes 4–7.
    SimdReal8(SimdReal lo, SimdReal hi) : v(__builtin_shufflevector(lo.v, hi.v, 0, 1, 2, 3, 4, 5, 6, 7)) {}
    SimdReal low() const { return SimdReal(__builtin_shufflevector(v, v, 0, 1, 2, 3)); }
    SimdReal high() const { return SimdReal(__builtin_shufflevector(v, v, 4, 5, 6, 7)); }

    SimdReal8 operator+(SimdReal8 o) const { return SimdReal8(v + o.v); }
    SimdReal8 operator-(SimdReal8 o) const { return SimdReal8(v - o.v); }
    SimdReal8 operator*(SimdReal8 o) const { return SimdReal8(v * o.v); }
    SimdReal8 operator/(SimdReal8 o) const { return SimdReal8(v / o.v); }
    // The sign bit flipped, as the four-lane form does it.
    SimdReal8 operator-() const {
        return SimdReal8(reinterpret_cast<simd_detail::F8>(reinterpret_cast<simd_detail::I8>(v) ^ INT32_MIN));
    }
    SimdReal8& operator+=(SimdReal8 o) { return *this = *this + o; }
    SimdReal8& operator-=(SimdReal8 o) { return *this = *this - o; }
    SimdReal8& operator*=(SimdReal8 o) { return *this = *this * o; }

    SimdBool8 operator<(SimdReal8 o) const { return {v < o.v}; }
    SimdBool8 operator>=(SimdReal8 o) const { return {v >= o.v}; }
    SimdBool8 operator==(SimdReal8 o) const { return {v == o.v}; }
    SimdBool8 operator!=(SimdReal8 o) const { return {v != o.v}; }
};

inline SimdBool8 operator&(SimdBool8 a, SimdBool8 b) { return {a.m & b.m}; }
inline bool any(SimdBool8 b) {
    const simd_detail::I8 m = b.m;
    return (m[0] | m[1] | m[2] | m[3] | m[4] | m[5] | m[6] | m[7]) != 0;
}
// `mag` with the sign bit of `sign`, lane by lane.
inline SimdReal8 simd_copysign(SimdReal8 mag, SimdReal8 sign) {
    const simd_detail::I8 m = reinterpret_cast<simd_detail::I8>(mag.v), s = reinterpret_cast<simd_detail::I8>(sign.v);
    return SimdReal8(reinterpret_cast<simd_detail::F8>((m & INT32_MAX) | (s & INT32_MIN)));
}

// `a < b ? a : b` and `a > b ? a : b` lane by lane, as the four-lane forms.
inline SimdReal8 simd_min(SimdReal8 a, SimdReal8 b) { return SimdReal8(a.v < b.v ? a.v : b.v); }
inline SimdReal8 simd_max(SimdReal8 a, SimdReal8 b) { return SimdReal8(a.v > b.v ? a.v : b.v); }
inline SimdReal8 simd_abs(SimdReal8 a) {
    return SimdReal8(reinterpret_cast<simd_detail::F8>(reinterpret_cast<simd_detail::I8>(a.v) & INT32_MAX));
}
// The generic arithmetic has no square root: one per half.
inline SimdReal8 simd_sqrt(SimdReal8 a) { return {simd_sqrt(a.low()), simd_sqrt(a.high())}; }
inline SimdReal8 select(SimdBool8 mask, SimdReal8 a, SimdReal8 b) { return SimdReal8(mask.m ? a.v : b.v); }
// Lanes that hold a NaN (the comparison of a NaN with itself is unordered), as `is_nan` of four lanes.
inline SimdBool8 is_nan(SimdReal8 a) { return {a.v != a.v}; }

// Eight rows of a lane gather or scatter, one per lane: the pointers are kept apart (as an array
// the compiler keeps them in memory, and every access then waits for them to be read back).
template <class T>
struct EightRows {
    T* r0;
    T* r1;
    T* r2;
    T* r3;
    T* r4;
    T* r5;
    T* r6;
    T* r7;
    // The same rows `offset` floats on.
    EightRows at(std::ptrdiff_t offset) const {
        return {r0 + offset, r1 + offset, r2 + offset, r3 + offset, r4 + offset, r5 + offset, r6 + offset, r7 + offset};
    }
};

namespace simd_detail {
// The four-lane transpose in each half: lane k of the result j is element j of row k, per half.
inline void transpose_halves(simd_detail::F8 r0, simd_detail::F8 r1, simd_detail::F8 r2, simd_detail::F8 r3,
                             SimdReal8 c[4]) {
    const F8 t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t1 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 t2 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    c[0] = SimdReal8(__builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13));
    c[1] = SimdReal8(__builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15));
    c[2] = SimdReal8(__builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13));
    c[3] = SimdReal8(__builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15));
}

using F2 = float __attribute__((vector_size(8), aligned(4)));
inline F2 load2(const float* p) {
    F2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(float* p, F2 v) { std::memcpy(p, &v, sizeof v); }
// Rows `a` and `b` (two floats each) as one four-lane value.
inline auto join2(const float* a, const float* b) { return __builtin_shufflevector(load2(a), load2(b), 0, 1, 2, 3); }
}  // namespace simd_detail

// Four floats of each of eight rows, as four lane values: lane k of `c[j]` is `rows.rk[j]`
// (`load_transposed` of two sets of four rows side by side).
inline void load_transposed8(const EightRows<const float>& rows, SimdReal8 c[4]) {
    const SimdReal8 r0(SimdReal::load(rows.r0), SimdReal::load(rows.r4));
    const SimdReal8 r1(SimdReal::load(rows.r1), SimdReal::load(rows.r5));
    const SimdReal8 r2(SimdReal::load(rows.r2), SimdReal::load(rows.r6));
    const SimdReal8 r3(SimdReal::load(rows.r3), SimdReal::load(rows.r7));
    simd_detail::transpose_halves(r0.v, r1.v, r2.v, r3.v, c);
}

// The inverse of `load_transposed8`: lane k of `c` is written as the four floats of row k.
inline void store_transposed8(const SimdReal8 c[4], const EightRows<float>& rows) {
    SimdReal8 r[4];
    simd_detail::transpose_halves(c[0].v, c[1].v, c[2].v, c[3].v, r);
    r[0].low().store(rows.r0);
    r[1].low().store(rows.r1);
    r[2].low().store(rows.r2);
    r[3].low().store(rows.r3);
    r[0].high().store(rows.r4);
    r[1].high().store(rows.r5);
    r[2].high().store(rows.r6);
    r[3].high().store(rows.r7);
}

// The first two floats of each of eight rows, as two lane values: lane k of `c0` is `rows.rk[0]`,
// of `c1` `rows.rk[1]` (`load_transposed2` of two sets of four rows).
inline void load_transposed2_8(const EightRows<const float>& rows, SimdReal8& c0, SimdReal8& c1) {
    using simd_detail::join2;
    // Rows (0 1 | 4 5) and (2 3 | 6 7), two floats each.
    const simd_detail::F8 x = __builtin_shufflevector(join2(rows.r0, rows.r1), join2(rows.r4, rows.r5), 0, 1, 2, 3, 4, 5, 6, 7);
    const simd_detail::F8 y = __builtin_shufflevector(join2(rows.r2, rows.r3), join2(rows.r6, rows.r7), 0, 1, 2, 3, 4, 5, 6, 7);
    c0 = SimdReal8(__builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14));
    c1 = SimdReal8(__builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15));
}

// The inverse of `load_transposed2_8`: writes the first two floats of every row, nothing else.
inline void store_transposed2_8(SimdReal8 c0, SimdReal8 c1, const EightRows<float>& rows) {
    using simd_detail::store2;
    // Rows (0 | 4) and (1 | 5) in `lo`, (2 | 6) and (3 | 7) in `hi`, two floats each.
    const simd_detail::F8 lo = __builtin_shufflevector(c0.v, c1.v, 0, 8, 1, 9, 4, 12, 5, 13);
    const simd_detail::F8 hi = __builtin_shufflevector(c0.v, c1.v, 2, 10, 3, 11, 6, 14, 7, 15);
    store2(rows.r0, __builtin_shufflevector(lo, lo, 0, 1));
    store2(rows.r1, __builtin_shufflevector(lo, lo, 2, 3));
    store2(rows.r2, __builtin_shufflevector(hi, hi, 0, 1));
    store2(rows.r3, __builtin_shufflevector(hi, hi, 2, 3));
    store2(rows.r4, __builtin_shufflevector(lo, lo, 4, 5));
    store2(rows.r5, __builtin_shufflevector(lo, lo, 6, 7));
    store2(rows.r6, __builtin_shufflevector(hi, hi, 4, 5));
    store2(rows.r7, __builtin_shufflevector(hi, hi, 6, 7));
}
#endif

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
#if BRANDOR_SIMD_WIDE
template <>
struct Lanes<SimdReal8> {
    static constexpr int COUNT = 2 * SIMD_WIDTH;
};
#endif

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
