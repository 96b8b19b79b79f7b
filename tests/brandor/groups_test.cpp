/*
 * Checks that a chart id maps to one of sixteen collision-group bits, and that the warning on
 * standard error about shared bits appears for the first id past 15 and not again.
 */
#include "brandor/src/groups.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vlx_brandor {
namespace {

// The warning is printed once per process, so the whole behaviour is one test.
TEST(ChartBit, IsOneBitPerChartIdModuloSixteenAndWarnsOnceWhenBitsAreShared) {
    ::testing::internal::CaptureStderr();
    for (std::uint32_t id = 0; id < 16; ++id) EXPECT_EQ(groups::chart_bit(static_cast<std::uint16_t>(id)), 1u << id);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    struct Case {
        std::uint16_t id;
        std::uint32_t bit;
    };
    // 31 gives 31 - 16 = 15 and 65535 = 4095 · 16 + 15 gives 15 as well, so both land on the top
    // bit. Id 16 has to come first, because the warning names the first id past the limit.
    const Case cases[] = {{16, 1u}, {17, 2u}, {16, 1u}, {31, 1u << 15}, {32, 1u}, {48, 1u}, {65535, 1u << 15}};
    for (const Case& c : cases) EXPECT_EQ(groups::chart_bit(c.id), c.bit) << c.id;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[nuv-natives] WARNING: chart id 16 exceeds 16 group bits; charts 16 apart share a collision-group bit "
              "and are no longer isolated\n");

    ::testing::internal::CaptureStderr();
    groups::chart_bit(33);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vlx_brandor
