#pragma once

// Small assertions shared by the C++ test suites.

#include "fendry3d/math.hpp"
#include "fendry3d/panic.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace test_support
