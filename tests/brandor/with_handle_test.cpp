/*
 * Tests the layer between JNI exports and the engine, with a fake JNI environment in place of a
 * virtual machine. A failing body passed to run_export ends as one pending RuntimeException and a
 * zero result, and the handle lookup and array helpers feed that path by panicking with their own
 * text. The fake records calls and broken rules, so the tests can check the order of host calls as
 * well as the results. Where one fake serves several failing runs, its pending flag is reset
 * between them.
 */
#include "brandor/src/with_handle.hpp"

#include "tests/brandor/fake_jni.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlx_brandor {
namespace {

using testing::FakeJni;

TEST(ThrowOnPanic, ThrowsRuntimeExceptionWithThePanicText) {
    FakeJni jni;
    throw_on_panic(jni.env(), std::string_view("null scene handle"));
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: null scene handle");
    // FindClass is the second recorded call because the check for an already pending exception
    // comes first.
    EXPECT_EQ(jni.calls[1], "FindClass java/lang/RuntimeException");
    EXPECT_TRUE(jni.violations.empty());
}

TEST(ThrowOnPanic, SaysUnknownPanicWhenTheFailureCarriesNoText) {
    FakeJni jni;
    // An absent text selects the fallback wording, the same one that a thrown non-exception gets
    // through run_export below.
    throw_on_panic(jni.env(), std::nullopt);
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: unknown panic");
}

TEST(ThrowOnPanic, ClearsAPendingHostExceptionFirst) {
    FakeJni jni;
    // JNI permits only a few calls while an exception is pending, and FindClass is not one of
    // them. The old exception must be cleared before the class lookup, so the host sees the panic
    // in its place.
    jni.leave_exception_pending("java/lang/ArrayIndexOutOfBoundsException");
    throw_on_panic(jni.env(), std::string_view("pose array could not be read"));
    // The streamed front() is evaluated only when the expectation fails, so an empty list is never
    // read from.
    EXPECT_TRUE(jni.violations.empty()) << jni.violations.front();
    EXPECT_EQ(jni.pending_class, "java/lang/RuntimeException");
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: pose array could not be read");
}

TEST(ThrowOnPanic, IgnoresAFailedThrow) {
    FakeJni jni;
    // Without a class object there is nothing to throw, so the panic text is dropped and the call
    // returns normally.
    jni.fail_find_class = true;
    throw_on_panic(jni.env(), std::string_view("x"));
    EXPECT_EQ(jni.take_thrown_message(), std::nullopt);
    EXPECT_TRUE(jni.violations.empty());
}

TEST(RunExport, TurnsEveryFailureIntoTheHostExceptionAndAZeroResult) {
    FakeJni jni;
    // The explicit return type is needed: the body never returns a value, so the lambda's result
    // would otherwise be deduced as void and there would be no zero to compare.
    EXPECT_EQ(run_export(jni.env(), []() -> jlong { fendry3d::panic("No physics state!"); }), 0);
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: No physics state!");
    // Reset by hand so that the next case starts like a fresh host call, not like one entered with
    // an exception pending.
    jni.pending = false;

    EXPECT_EQ(run_export(jni.env(), []() -> jboolean { throw std::out_of_range("index out of range"); }), JNI_FALSE);
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: index out of range");
    jni.pending = false;

    // An int is not a std::exception and has no text to carry over. Catching exception types alone
    // would let it escape into the host.
    EXPECT_EQ(run_export(jni.env(), []() -> jdoubleArray { throw 42; }), nullptr);
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: unknown panic");
    jni.pending = false;

    run_export(jni.env(), [] { fendry3d::panic("void export"); });
    EXPECT_EQ(jni.take_thrown_message(), "Brandor native panic: void export");
}

TEST(RunExport, PassesResultsThroughAndThrowsNothingOnSuccess) {
    FakeJni jni;
    EXPECT_EQ(run_export(jni.env(), []() -> jlong { return 0x1234; }), 0x1234);
    EXPECT_EQ(jni.take_thrown_message(), std::nullopt);
    // The success path makes no JNI call, not even the pending-exception check, which belongs to
    // the failure path.
    EXPECT_TRUE(jni.calls.empty());
}

TEST(SceneHandle, NullAndUnknownHandlesFailWithTheirOwnMessages) {
    try {
        scene_from_handle(0);
        // FAIL ends the test, so this line is reached only if the lookup did not panic.
        FAIL();
    } catch (const fendry3d::Panic& failure) {
        EXPECT_STREQ(failure.what(), "null scene handle");
    }
    // One of these has the shape of a real 64-bit address. All are non-zero, so they get past the
    // null case and must end in a panic instead of being used as pointers.
    for (jlong forged : {jlong{1}, jlong{-1}, jlong{0x7f0012345678}, std::numeric_limits<jlong>::min()}) {
        try {
            scene_from_handle(forged);
            FAIL();
        } catch (const fendry3d::Panic& failure) {
            EXPECT_STREQ(failure.what(), "invalid scene handle");
        }
    }
}

TEST(Narrowing, RoundsToNearestAndOverflowsToInfinity) {
    // This is 2^128 − 2^104, and floats just below 2^128 lie 2^104 apart. Adding 2^102 is a
    // quarter step and rounds back down; adding 2^103 is exactly half a step, and the tie goes up
    // to 2^128, which no float can hold.
    constexpr double largest = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        double host;
        float engine;
    };
    const Case cases[] = {
        {1.0, 1.0f},
        {-9.81, -9.81f},
        {0.1, 0.1f},
        {largest, std::numeric_limits<float>::max()},
        {largest + 0x1p102, std::numeric_limits<float>::max()},  // below the halfway point
        {largest + 0x1p103, inf},                                // halfway rounds to even: infinity
        {1e39, inf},
        {-1e39, -inf},
        {std::numeric_limits<double>::infinity(), inf},
        {1e-50, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(to_f32(c.host), c.engine) << c.host;
    // Equality treats 0.0 and −0.0 as the same and NaN as unequal to itself, so the sign kept on
    // underflow and the NaN case need checks of their own.
    EXPECT_TRUE(std::signbit(to_f32(-1e-50)));
    EXPECT_TRUE(std::isnan(to_f32(std::numeric_limits<double>::quiet_NaN())));
    // Widening is exact: the result is the float's own value, which differs from the double 0.1.
    EXPECT_EQ(to_f64(0.1f), static_cast<double>(0.1f));
    EXPECT_EQ(body_key(-1), std::int64_t{-1});
    // A jboolean is a whole byte, so values other than 0 and 1 can arrive; 2 counts as true.
    EXPECT_TRUE(to_bool(2));
    EXPECT_FALSE(to_bool(0));
}

TEST(Narrowing, CountsMustNotBeNegative) {
    EXPECT_EQ(non_negative_count(0, "m"), 0u);
    EXPECT_EQ(non_negative_count(std::numeric_limits<jint>::max(), "m"), 2147483647u);
    try {
        // The caller's text is the whole panic message here; the "Brandor native panic" prefix is
        // added only when throw_on_panic reports it to the host.
        non_negative_count(-1, "solver iterations must not be negative");
        FAIL();
    } catch (const fendry3d::Panic& failure) {
        EXPECT_STREQ(failure.what(), "solver iterations must not be negative");
    }
}

// Runs `read` in an export frame and returns the exception message it left (or "" for none).
template <class Read>
std::string failure_of(FakeJni& jni, Read&& read) {
    run_export(jni.env(), read);
    return jni.take_thrown_message().value_or("");
}

TEST(HostArrays, ANullArrayFailsBeforeAnyHostCall) {
    FakeJni jni;
    std::array<double, 7> pose{};
    EXPECT_EQ(failure_of(jni, [&] { read_doubles(jni.env(), nullptr, pose, "pose"); }),
              "Brandor native panic: pose array is null");
    EXPECT_EQ(jni.calls.front(), "ExceptionCheck");  // the frame's own check, nothing before it
    EXPECT_TRUE(jni.violations.empty());
}

TEST(HostArrays, AShortArrayFailsBeforeTheRegionRead) {
    FakeJni jni;
    jdoubleArray three = jni.double_array({1.0, 2.0, 3.0});
    std::array<double, 7> pose{};
    EXPECT_EQ(failure_of(jni, [&] { read_doubles(jni.env(), three, pose, "pose"); }),
              "Brandor native panic: pose array too short: needs 7 values, has 3");
    // A region call past the end would raise the host's own index exception, so the length has to
    // be compared first.
    for (const std::string& call : jni.calls) EXPECT_EQ(call.find("Region"), std::string::npos) << call;
    EXPECT_TRUE(jni.violations.empty());
}

TEST(HostArrays, ReadsTheNeededCountFromIndexZero) {
    FakeJni jni;
    jdoubleArray values = jni.double_array({1.0, 2.0, 3.0, 4.0});
    std::array<double, 3> out{};
    // The size of the output sets the count: the host array has four values, but only the first
    // three are copied.
    read_doubles(jni.env(), values, out, "origin");
    EXPECT_EQ(out, (std::array<double, 3>{1.0, 2.0, 3.0}));
    EXPECT_EQ(read_double_vector(jni.env(), values, 4, "points"), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));

    jintArray blocks = jni.int_array({7, 8});
    std::array<jint, 2> ints{};
    read_ints(jni.env(), blocks, ints, "blocks");
    EXPECT_EQ(ints, (std::array<jint, 2>{7, 8}));
    EXPECT_EQ(jni.take_thrown_message(), std::nullopt);
}

TEST(HostArrays, AFailedHostReadBecomesOneCleanException) {
    FakeJni jni;
    jdoubleArray values = jni.double_array({1.0, 2.0, 3.0});
    // The length check still passes, with three values for three needed, so the failure comes from
    // the region call itself and reads "could not be read" instead of "too short".
    jni.fail_region_access = true;
    std::array<double, 3> out{};
    EXPECT_EQ(failure_of(jni, [&] { read_doubles(jni.env(), values, out, "velocity"); }),
              "Brandor native panic: velocity array could not be read");
    // The host's own exception was cleared before the library's was thrown.
    EXPECT_TRUE(jni.violations.empty()) << jni.violations.front();
    EXPECT_EQ(jni.pending_class, "java/lang/RuntimeException");
}

TEST(HostArrays, WritesAndNewArrays) {
    FakeJni jni;
    jdoubleArray out = jni.double_array({0.0, 0.0, 0.0});
    write_doubles(jni.env(), out, std::vector<double>{4.0, 5.0, 6.0}, "out");
    EXPECT_EQ(jni.array(out).doubles, (std::vector<double>{4.0, 5.0, 6.0}));
    // For writes the source decides the needed length: seven values do not fit the three-element
    // host array.
    EXPECT_EQ(failure_of(jni, [&] { write_doubles(jni.env(), out, std::vector<double>(7, 1.0), "out"); }),
              "Brandor native panic: out array too short: needs 7 values, has 3");
    jni.pending = false;

    jdoubleArray made = new_double_array(jni.env(), std::vector<double>{1.5, 2.5});
    EXPECT_EQ(jni.array(made).length, 2);
    EXPECT_EQ(jni.array(made).doubles, (std::vector<double>{1.5, 2.5}));
    jintArray ids = new_int_array(jni.env(), std::vector<jint>{3, 1, 2});
    EXPECT_EQ(jni.array(ids).ints, (std::vector<jint>{3, 1, 2}));
    // An empty vector yields a real array of length 0.
    jlongArray ropes = new_long_array(jni.env(), std::vector<jlong>{});
    EXPECT_EQ(jni.array(ropes).length, 0);

    jni.fail_array_creation = true;
    EXPECT_EQ(failure_of(jni, [&] { new_long_array(jni.env(), std::vector<jlong>{1}); }),
              "Brandor native panic: host array could not be created");
    EXPECT_TRUE(jni.violations.empty());
}

}  // namespace
}  // namespace vlx_brandor
