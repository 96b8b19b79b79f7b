/*
 * Pins the exact text, filtering and output of the logger. The early tests check the pure pieces
 * one at a time: timestamp, line layout, target thresholds and float formatting, mostly as tables
 * of input and expected string. The later ones drive real pipes and captured standard output to
 * see what reaches a descriptor. The last test installs the process-wide logger, so it relies on
 * nothing earlier in the process having installed one.
 */
#include "brandor/src/logging.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <regex>
#include <string>
#include <unistd.h>

namespace vlx_brandor {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midnight UTC of the date plus an offset, kept in nanoseconds so that a case such as 12h + 1ns is
// exact.
sys_time<nanoseconds> at(year_month_day date, nanoseconds time_of_day) { return sys_days{date} + time_of_day; }

// The fraction is all or nothing: 500ms is written as .500000000, and a whole second has no dot at
// all. The 1969 case lies 750ms before the epoch, so the seconds must be rounded down to -1 with
// 250ms left over; rounding toward zero would give the wrong second and a negative fraction.
TEST(Rfc3339, WritesNineFractionDigitsOrNone) {
    struct Case {
        sys_time<nanoseconds> time;
        const char* text;
    };
    const Case cases[] = {
        {at(2024y / May / 1, 12h + 123456789ns), "2024-05-01T12:00:00.123456789Z"},
        {at(2024y / May / 1, 12h), "2024-05-01T12:00:00Z"},
        {at(2024y / May / 1, 12h + 1ns), "2024-05-01T12:00:00.000000001Z"},
        {at(2024y / May / 1, 12h + 500ms), "2024-05-01T12:00:00.500000000Z"},
        {at(1970y / January / 1, 0ns), "1970-01-01T00:00:00Z"},
        {at(2024y / February / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59.999999999Z"},
        {at(1969y / December / 31, 23h + 59min + 59s + 250ms), "1969-12-31T23:59:59.250000000Z"},
        {at(2100y / March / 1, 7h + 8min + 9s), "2100-03-01T07:08:09Z"},
    };
    for (const Case& c : cases) {
        // The cast drops whatever is finer than the system clock's tick, so the 1ns case passes
        // only where that tick is a nanosecond.
        EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(c.time)), c.text);
    }
}

// The reset code follows the level name directly, so the colour ends before the closing bracket.
// The formatted line carries no newline; the Logger test below shows that each written record ends
// with one.
TEST(LogLine, HasTheFixedShapeWithColouredLevel) {
    const auto time = time_point_cast<system_clock::duration>(at(2024y / May / 1, 12h + 123456789ns));
    EXPECT_EQ(format_line(Level::Info, "vlx_brandor", "NUV atlas: world created", time),
              "[2024-05-01T12:00:00.123456789Z] [\x1b[32mINFO\x1b[0m] (vlx_brandor) NUV atlas: world created");

    struct Case {
        Level level;
        const char* escaped_name;
    };
    const Case cases[] = {
        {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARN\x1b[0m"},
        {Level::Info, "\x1b[32mINFO\x1b[0m"},   {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Trace, "\x1b[37mTRACE\x1b[0m"},
    };
    const auto whole_second = time_point_cast<system_clock::duration>(at(2024y / May / 1, 12h));
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(c.level, "vlx_brandor::dispatcher", "m", whole_second),
                  std::string("[2024-05-01T12:00:00Z] [") + c.escaped_name + "] (vlx_brandor::dispatcher) m");
    }
}

// The stricter threshold covers "jni" and everything below it after "::", so "jni::objects" needs
// Error while "jnix" and "jni_sys" fall back to the Info default.
TEST(LevelFilter, InfoByDefaultAndTheJniLayerOnlyAtError) {
    const TargetFilter filter = default_target_filter();
    struct Case {
        Level level;
        const char* target;
        bool kept;
    };
    const Case cases[] = {
        {Level::Info, "vlx_brandor", true},
        {Level::Warn, "vlx_brandor", true},
        {Level::Error, "vlx_brandor", true},
        {Level::Debug, "vlx_brandor", false},
        {Level::Trace, "vlx_brandor", false},
        {Level::Info, "vlx_brandor::dispatcher", true},
        {Level::Debug, "vlx_brandor::dispatcher", false},
        {Level::Error, "jni", true},
        {Level::Warn, "jni", false},
        {Level::Info, "jni", false},
        {Level::Info, "jni::objects", false},
        {Level::Error, "jni::objects::global", true},
        {Level::Info, "jnix", true},       // only the letters match, not a "jni" target
        {Level::Info, "jnix::call", true},
        {Level::Info, "jni_sys", true},
        {Level::Info, "vlx_brandor::jni", true},  // prefixes are matched from the left only
        {Level::Debug, "jnix", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter.enabled(c.level, c.target), c.kept) << c.target << " at " << level_name(c.level);
    }
}

TEST(LevelFilter, TheLongestConfiguredPrefixWins) {
    TargetFilter filter(LevelFilter::Warn);
    filter.set("a", LevelFilter::Error);
    filter.set("a::b", LevelFilter::Trace);
    EXPECT_EQ(filter.threshold("a::b::c::d"), LevelFilter::Trace);
    EXPECT_EQ(filter.threshold("a::b"), LevelFilter::Trace);
    // "a::bc" starts with the letters of "a::b", but no "::" follows them, so the next shorter
    // prefix "a" decides and gives Error.
    EXPECT_EQ(filter.threshold("a::bc"), LevelFilter::Error);
    EXPECT_EQ(filter.threshold("a"), LevelFilter::Error);
    EXPECT_EQ(filter.threshold("ab"), LevelFilter::Warn);
    EXPECT_EQ(filter.threshold(""), LevelFilter::Warn);

    // Setting a prefix again replaces its threshold. Off rejects even Error for "a::c", while the
    // longer "a::b" keeps its own Trace.
    filter.set("a", LevelFilter::Off);
    EXPECT_FALSE(filter.enabled(Level::Error, "a::c"));
    EXPECT_TRUE(filter.enabled(Level::Trace, "a::b::x"));
}

// Magnitudes from 1e-4 up to just below 1e16 are written out in full, with ".0" added when there
// is no fraction; smaller and larger ones take an exponent, and zero stays "0.0" with its sign.
// 123456789 is stored as the float 123456792, whose shortest identifying digits are 12345679, so
// the last place is filled with a zero: 123456790.0.
TEST(FloatDebugForm, ShortestRoundTripWithAFractionOrAnExponent) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {-9.81f, "-9.81"},
        {0.1f, "0.1"},
        {0.5f, "0.5"},
        {100.0f, "100.0"},
        {1234.5f, "1234.5"},
        {123456789.0f, "123456790.0"},
        {1e-4f, "0.0001"},
        {1.5e-4f, "0.00015"},
        {1e-5f, "1e-5"},
        {1.5e-5f, "1.5e-5"},
        {9.999999e15f, "9999999000000000.0"},
        {1e16f, "1e16"},
        {1.5e16f, "1.5e16"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-std::numeric_limits<float>::min(), "-1.1754944e-38"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_f32(c.value), c.text);
    EXPECT_EQ(debug_vec3({0.0f, -9.81f, 0.0f}), "Vec3(0.0, -9.81, 0.0)");
}

TEST(LogWriter, WritesEverythingToTheDescriptor) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string line = "[t] [INFO] (vlx_brandor) hello\n";
    // The short line fits in the pipe's buffer, so the write finishes although nobody has started
    // reading.
    const WriteResult result = write_all_to_fd(ends[1], line);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.written, line.size());
    std::string read_back(line.size(), '\0');
    EXPECT_EQ(read(ends[0], read_back.data(), read_back.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_back, line);
    close(ends[0]);
    close(ends[1]);
}

TEST(LogWriter, ABrokenPipeCountsAsSuccessAndRaisesNoSignal) {
    // SIGPIPE keeps its default action here, which would end this process if it were delivered.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With no reader left, every write to the other end fails with EPIPE.
    close(ends[0]);
    const std::string line = "a line nobody reads\n";
    for (int i = 0; i < 3; ++i) {
        const WriteResult result = write_all_to_fd(ends[1], line);
        EXPECT_EQ(result.error, 0);
        // The full length is reported although no byte arrived, so a caller sees the line as done
        // and has nothing left to retry.
        EXPECT_EQ(result.written, line.size());
    }
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was only blocked would still be pending here and could end the process once
    // unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(ends[1]);
}

TEST(LogWriter, OtherErrorsAreReported) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A descriptor not open for writing gives EBADF, which must come back to the caller, unlike
    // the broken pipe above.
    const WriteResult result = write_all_to_fd(ends[0], std::string("x"));  // the reading end
    EXPECT_EQ(result.error, EBADF);
    close(ends[0]);
    close(ends[1]);
}

TEST(Logger, WritesWholeLinesOfThePassingRecordsToStandardOutput) {
    // This logger is a local object and is not installed, so the installation test still starts
    // with none.
    const Logger logger(default_target_filter());
    ::testing::internal::CaptureStdout();
    logger.log(Level::Info, "vlx_brandor", "first");
    logger.log(Level::Debug, "vlx_brandor", "never");
    logger.log(Level::Info, "jni", "never");
    logger.log(Level::Info, "jni::objects", "never");
    logger.log(Level::Error, "jni", "second");
    logger.log(Level::Info, "jnix", "third");
    const std::string out = ::testing::internal::GetCapturedStdout();

    // The match must cover the whole output, so an extra "never" record or a missing newline fails
    // it. The times come from the real clock, hence digit patterns, with the fraction optional for
    // a record that falls on a whole second.
    const std::regex expected(
        "\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{9})?Z\\] \\[\x1b\\[32mINFO\x1b\\[0m\\] \\(vlx_brandor\\) first\n"
        "\\[[0-9T:.Z-]+\\] \\[\x1b\\[31mERROR\x1b\\[0m\\] \\(jni\\) second\n"
        "\\[[0-9T:.Z-]+\\] \\[\x1b\\[32mINFO\x1b\\[0m\\] \\(jnix\\) third\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(Logger, InstallsOnceAndKeepsTheFirst) {
    EXPECT_FALSE(log_enabled(Level::Error, "vlx_brandor"));  // nothing is written before installation
    // The first call reports success; the second returns false and the default thresholds checked
    // below stay in force.
    EXPECT_TRUE(install_logger());
    EXPECT_FALSE(install_logger());
    EXPECT_TRUE(log_enabled(Level::Info, "vlx_brandor"));
    EXPECT_FALSE(log_enabled(Level::Debug, "vlx_brandor"));
    EXPECT_FALSE(log_enabled(Level::Warn, "jni"));

    bool built = false;
    log_lazy(Level::Debug, "vlx_brandor", [&] {
        built = true;
        return std::string("never");
    });
    EXPECT_FALSE(built);  // a filtered record's message is never built
}

}  // namespace
}  // namespace vlx_brandor
