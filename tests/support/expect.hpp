#pragma once

// Small assertions shared by the C++ test suites.

#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_support {

// The message of the library failure that `action` raises, or "<no panic>" when it raises none.
template <typename F>
std::string panic_message(F&& action) {
    try {
        action();
    } catch (const fendry3d::Panic& failure) {
        return failure.what();
    }
    return "<no panic>";
}

// Each component of `actual` within `tolerance` of `expected`.
inline void expect_vec_near(const fendry3d::Vec3& actual, const fendry3d::Vec3& expected, double tolerance = 1e-5,
                            const std::string& what = {}) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what << " (x)";
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what << " (y)";
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what << " (z)";
}

// Each element of `actual` within `tolerance` of `expected`.
inline void expect_mat_near(const fendry3d::Mat3& actual, const fendry3d::Mat3& expected, double tolerance = 1e-5) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << "element " << i << "," << j;
}

// The bit patterns of `values`: two results compared this way agree only when every float is the
// same to the last bit (a -0 against a +0, or two different NaNs, count as differences).
inline std::vector<uint32_t> float_bits(std::span<const float> values) {
    std::vector<uint32_t> bits;
    bits.reserve(values.size());
    for (const float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

// `actual` and `expected` hold the same bits; on a mismatch, names the first differing index (so the
// caller can map it back to a body and a field) with both values.
inline void expect_same_bits(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected,
                             const std::string& what = {}) {
    ASSERT_EQ(actual.size(), expected.size()) << what << ": different lengths";
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i]) continue;
        ADD_FAILURE() << what << ": first difference at index " << i << ": " << std::bit_cast<float>(actual[i])
                      << " (0x" << std::hex << actual[i] << ") against " << std::bit_cast<float>(expected[i]) << " (0x"
                      << expected[i] << std::dec << ")";
        return;
    }
}

}  // namespace test_support
