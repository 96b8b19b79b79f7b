/*
 * Checks the range rules for numbers coming from the host: values inside a range pass, values
 * beyond it are refused with that range's own text. The refusal helper turns each throwing call
 * into a string, so one comparison covers both outcomes, with "" meaning accepted. The tests cover
 * narrowing to single precision, doubles that are kept, changes of velocity, and iteration counts.
 */
#include "brandor/src/host_ranges.hpp"

#include "fendry3d/panic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vlx_brandor::host_ranges {
namespace {

// The text a call fails with, or "" when it does not.
template <class Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(HostRanges, TheEndsOfARangeAreTakenAndAnythingBeyondOrNotANumberIsRefused) {
    struct Case {
        const Range& range;
        double inside;
        double beyond;
    };
    const std::vector<Case> cases = {
        {POSITION, -33554432.0, 33554436.0},  {MASS, 1e12, 1.0001e12},
        {INERTIA, -1e18, -1.0001e18},          {LINEAR_VELOCITY, 1e4, -1.0001e4},
        {TIME_STEP, 10.0, 10.001},             {CONTACT_DAMPING_RATIO, 1e-3, 9.99e-4},
        {BLOCK_BOX, -16.0, 16.001},            {RESTITUTION, 1.0, 1.01},
    };
    // The value 1e300 is finite as a double but overflows single precision, so it must be refused
    // just like a true infinity.
    const double not_numbers[] = {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300};
    for (const Case& c : cases) {
        const std::string what(c.range.refusal);
        EXPECT_EQ(refusal([&] { narrowed(c.inside, c.range); }), "") << what;
        EXPECT_EQ(refusal([&] { narrowed(c.range.lo, c.range); }), "") << what;
        EXPECT_EQ(refusal([&] { narrowed(c.range.hi, c.range); }), "") << what;
        // Comparing with the range's own text also shows that the call failed for this range and
        // not for some other reason.
        EXPECT_EQ(refusal([&] { narrowed(c.beyond, c.range); }), what);
        for (const double bad : not_numbers) EXPECT_EQ(refusal([&] { narrowed(bad, c.range); }), what) << bad;
    }
}

TEST(HostRanges, ValuesAreCheckedAsTheEngineWillSeeThem) {
    // Just past the reach in double precision, but it narrows onto it.
    EXPECT_EQ(narrowed(33554433.0, POSITION), 33554432.0f);
    // A double kept as it is must lie in the range itself.
    EXPECT_EQ(refusal([] { kept(33554433.0, POSITION); }), std::string(POSITION.refusal));
    EXPECT_EQ(kept(-12.25, POSITION), -12.25);
    // Finite in double precision, infinite in single.
    EXPECT_EQ(refusal([] { narrowed(1e39, 1e39, 0.0, POSITION); }), std::string(POSITION.refusal));
}

TEST(HostRanges, AChangeMayNotPushAVelocityOutOfRangeButMaySlowOneBeyondIt) {
    // The limit is 1e4 per component: (1e4, -1e4, 0) passes although its length is about 1.41e4.
    // From 2e4, already out of range, 1.5e4 or an unchanged 2e4 passes, while 2.5e4 is refused.
    const std::string refused(LINEAR_VELOCITY.refusal);
    const fendry3d::Vec3 slow{1.0f, 0.0f, 0.0f};
    const fendry3d::Vec3 fast{2e4f, 0.0f, 0.0f};
    EXPECT_EQ(refusal([&] { check_change(slow, {1e4f, -1e4f, 0.0f}, LINEAR_VELOCITY); }), "");
    EXPECT_EQ(refusal([&] { check_change(slow, {0.0f, 0.0f, 1.0001e4f}, LINEAR_VELOCITY); }), refused);
    EXPECT_EQ(refusal([&] { check_change(fast, {1.5e4f, 0.0f, 0.0f}, LINEAR_VELOCITY); }), "");
    EXPECT_EQ(refusal([&] { check_change(fast, fast, LINEAR_VELOCITY); }), "");
    EXPECT_EQ(refusal([&] { check_change(fast, {2.5e4f, 0.0f, 0.0f}, LINEAR_VELOCITY); }), refused);
    EXPECT_EQ(refusal([&] { check_change(slow, {std::nanf(""), 0.0f, 0.0f}, LINEAR_VELOCITY); }), refused);
}

TEST(HostRanges, IterationCountsRunFromZeroToTheirLimit) {
    EXPECT_EQ(iteration_count(0, SOLVER_ITERATION_LIMIT, "solver iterations"), 0u);
    EXPECT_EQ(iteration_count(128, SOLVER_ITERATION_LIMIT, "solver iterations"), 128u);
    // The limit itself is accepted and one more is refused; the caller's label opens the message.
    EXPECT_EQ(refusal([] { iteration_count(129, SOLVER_ITERATION_LIMIT, "solver iterations"); }),
              "solver iterations must be at most 128");
    EXPECT_EQ(refusal([] { iteration_count(-1, INTERNAL_ITERATION_LIMIT, "PGS iterations"); }),
              "PGS iterations must not be negative");
}

}  // namespace
}  // namespace vlx_brandor::host_ranges
