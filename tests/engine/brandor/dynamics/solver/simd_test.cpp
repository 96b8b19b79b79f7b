/*
 * Checks the four-lane types against the scalar ones by loading lanes, running an operation once
 * on all four, then reading each lane back and comparing it with the same operation on float, Vec3
 * or Quat. The float arithmetic is compared bit by bit, the masks and vector types with ==. Each
 * test builds its own values, so they share no state and can run in any order.
 */
#include "engine/brandor/dynamics/solver/simd.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brandor {
namespace {

using fendry3d::Quat;
using fendry3d::Vec3;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Same bits, so NaN matches NaN and −0 differs from +0.
void expect_same(float lane, float scalar) { EXPECT_EQ(std::bit_cast<uint32_t>(lane), std::bit_cast<uint32_t>(scalar)); }

// Each lane of every four-lane operation gives the bits of the same operation on floats: that is what
// lets one template serve as the one-lane and the four-lane form of a constraint.
TEST(Simd, EveryLaneComputesWhatTheScalarFormComputes) {
    // The arrays are read as pairs: 0 with −0 and −0 with 0 test signs and 0 / 0, INF with −INF
    // gives a NaN sum, and NaN appears once on each side because the operand order can matter.
    const std::array<float, 8> as{1.5f, -2.0f, 0.0f, -0.0f, NaN, INF, 3.0f, 1e-30f};
    const std::array<float, 8> bs{-0.5f, NaN, -0.0f, 0.0f, 2.0f, -INF, 3.0f, -7.0f};
    for (std::size_t start = 0; start < 8; start += 4) {
        const SimdReal a = SimdReal::load(&as[start]);
        const SimdReal b = SimdReal::load(&bs[start]);
        for (int k = 0; k < 4; ++k) {
            const float x = as[start + k], y = bs[start + k];
            SCOPED_TRACE(::testing::Message() << "a = " << x << ", b = " << y);
            expect_same((a + b).lane(k), x + y);
            expect_same((a - b).lane(k), x - y);
            expect_same((a * b).lane(k), x * y);
            expect_same((a / b).lane(k), x / y);
            expect_same((-a).lane(k), -x);
            expect_same(simd_min(a, b).lane(k), simd_min(x, y));
            expect_same(simd_max(a, b).lane(k), simd_max(x, y));
            expect_same(simd_abs(a).lane(k), simd_abs(x));
            expect_same(simd_copysign(a, b).lane(k), simd_copysign(x, y));
            expect_same(select(a < b, a, b).lane(k), select(x < y, x, y));
            EXPECT_EQ((a <= b).lane(k), x <= y);
            EXPECT_EQ((a != b).lane(k), x != y);
            EXPECT_EQ(is_nan(a).lane(k), is_nan(x));
            // Skips only −2. Written as a negation so that NaN, for which every ordering
            // comparison is false, is still compared; x >= 0 would drop it.
            if (!(x < 0.0f)) expect_same(simd_sqrt(a).lane(k), simd_sqrt(x));
        }
    }
}

TEST(Simd, MinAndMaxYieldTheSecondOperandWhenEitherIsNaN) {
    // A clamp written max(x, lo) then min(·, hi) turns a NaN into lo, whichever lane type runs it.
    EXPECT_EQ(simd_max(NaN, -1.0f), -1.0f);
    EXPECT_EQ(simd_min(simd_max(SimdReal(NaN), SimdReal(-1.0f)), SimdReal(1.0f)).lane(2), -1.0f);
    // With the operands swapped the NaN comes through, so a clamp must pass the value first and
    // the bound second.
    EXPECT_TRUE(std::isnan(simd_max(-1.0f, NaN)));
}

TEST(Simd, MasksAndLaneAccess) {
    const SimdReal v(1.0f, 2.0f, 3.0f, 4.0f);
    // Bit k stands for lane k: 3 and 4, in lanes 2 and 3, exceed 2.5, giving 0b1100.
    EXPECT_EQ((v > SimdReal(2.5f)).bitmask(), 0b1100);
    EXPECT_TRUE((v > SimdReal(0.0f)).all());
    EXPECT_FALSE((v > SimdReal(9.0f)).any());
    EXPECT_EQ((!(v > SimdReal(2.5f))).bitmask(), 0b0011);
    SimdReal w = v;
    w.set_lane(1, -8.0f);
    EXPECT_EQ(w.lane(0), 1.0f);
    EXPECT_EQ(w.lane(1), -8.0f);
    EXPECT_EQ(w.lane(3), 4.0f);
}

TEST(Simd, LaneVectorsRotateLikeTheScalarTypes) {
    const std::array<Quat, 4> rotations{Quat::from_axis_angle(Vec3::x_axis(), 0.3f),
                                        Quat::from_axis_angle(Vec3(1.0f, 2.0f, 3.0f).normalize(), -1.2f),
                                        Quat::identity(), Quat::from_axis_angle(Vec3::z_axis(), 3.0f)};
    const std::array<Vec3, 4> vectors{Vec3(1, 2, 3), Vec3(-0.5f, 0.25f, 4), Vec3(0, 0, 1), Vec3(7, -1, 0.1f)};
    SimdQuat q;
    SimdVec3 v;
    for (int k = 0; k < 4; ++k) {
        q.set_lane(k, rotations[k]);
        v.set_lane(k, vectors[k]);
    }
    const SimdVec3 r = q.rotate(v);
    const SimdVec3 back = q.inverse_rotate(r);
    const SimdVec3 c = v.cross(r);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.lane(k), rotations[k].rotate(vectors[k]));
        // Compared with the scalar round trip, not with vectors[k], since rounding may keep either
        // form from returning exactly to its input.
        EXPECT_EQ(back.lane(k), rotations[k].inverse_rotate(rotations[k].rotate(vectors[k])));
        EXPECT_EQ(c.lane(k), vectors[k].cross(rotations[k].rotate(vectors[k])));
        EXPECT_EQ((q * q).lane(k), rotations[k] * rotations[k]);
    }
}

}  // namespace
}  // namespace brandor
