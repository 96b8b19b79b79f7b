/*
 * Checks that panic throws a Panic with its text unchanged; returning normally fails the test.
 */
#include "fendry3d/panic.hpp"

#include <gtest/gtest.h>

TEST(Panic, CarriesItsFixedMessage) {
    try {
        fendry3d::panic("No body with given handle!");
        FAIL() << "panic returned";
    } catch (const fendry3d::Panic& failure) {
        EXPECT_STREQ(failure.what(), "No body with given handle!");
    }
}
