/*
 * Turns log records into coloured, timestamped lines on standard output and renders floats and
 * vectors as text. A record enters through log_record, is tested against the per-target
 * thresholds, formatted into one string and pushed to the descriptor by a loop that copes with
 * partial writes and a closed pipe. The installed logger sits in one atomic pointer that is set at
 * most once, so install_logger has to run before records get through; until then they are dropped.
 * Two locks are involved, always in the same order: the logger's own for the whole record, then
 * the standard-output lock inside each writer call.
 */
#include "brandor/src/logging.hpp"

#include "fendry3d/log.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace vlx_brandor {

namespace {

// The lock that stands for the process's standard output stream; never destroyed, so a record
// written while the process exits still finds it.
std::mutex& stdout_lock() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers still
    // share one mutex.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

// The installed logger, or null; set once and never freed.
std::atomic<const Logger*> LOGGER{nullptr};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators, which the casts from the geometry library's
    // level type do not rule out by themselves.
    return "INFO";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "31";
        case Level::Warn: return "33";
        case Level::Info: return "32";
        case Level::Debug: return "34";
        case Level::Trace: return "37";
    }
    return "32";
}

void TargetFilter::set(std::string target, LevelFilter level) {
    // Replacing an existing entry keeps each target unique in the list, so threshold can take the
    // first equal entry whatever the insertion order.
    for (auto& entry : targets_) {
        if (entry.first == target) {
            entry.second = level;
            return;
        }
    }
    targets_.emplace_back(std::move(target), level);
}

LevelFilter TargetFilter::threshold(std::string_view target) const {
    // Cutting back from the right visits the longest prefix first, so the first match wins.
    std::string_view prefix = target;
    // With "jni" set to Error, "jni::a::b" is tried whole, then as "jni::a", then as "jni", which
    // matches. "jnix" has no "::" to cut at and falls through to the default level.
    for (;;) {
        for (const auto& entry : targets_) {
            if (entry.first == prefix) return entry.second;
        }
        const std::size_t cut = prefix.rfind("::");
        if (cut == std::string_view::npos) return default_level_;
        prefix = prefix.substr(0, cut);
    }
}

TargetFilter default_target_filter() {
    TargetFilter filter(LevelFilter::Info);
    filter.set("jni", LevelFilter::Error);
    return filter;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto nanos = time_point_cast<nanoseconds>(time);
    // floor rounds towards the earlier day, so the time of day stays non-negative even before
    // 1970: one second before the epoch gives 1969-12-31 and 23:59:59, not a negative clock.
    const auto day = floor<days>(nanos);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{nanos - day};
    const auto fraction = clock.subseconds().count();

    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                               static_cast<long long>(clock.seconds().count()));
    std::string text(buffer, static_cast<std::size_t>(length));
    // The fraction is padded to nine digits because its leading zeros carry value: 5,000,000 ns
    // must print as ".005000000". A whole second gets no fraction at all.
    if (fraction != 0) {
        length = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(fraction));
        text.append(buffer, static_cast<std::size_t>(length));
    }
    text.push_back('Z');
    return text;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time) {
    std::string line;
    line.reserve(48 + target.size() + message.size());
    line += '[';
    line += format_rfc3339(time);
    line += "] [\x1b[";
    line += level_colour(level);
    line += 'm';
    // The reset sequence right after the level name keeps the colour from running into the target
    // and message.
    line += level_name(level);
    line += "\x1b[0m] (";
    line += target;
    line += ") ";
    line += message;
    return line;
}

std::string debug_f32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
    // Zero is handled apart because it would fail the lower bound below and come out in exponent
    // form; signbit is needed since -0.0 compares equal to 0.0.
    if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "[-]d[.ddd]e[+-]xx".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over: "e+03" is read
    // from the '0', "e-05" from the '-'.
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                    exponent);

    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text += '-';
        mantissa.remove_prefix(1);
    }
    // With sign and point removed, the digits can be laid out again around a new point:
    // "-9.81e+00" leaves "981" with exponent 0.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }

    const float magnitude = std::fabs(value);
    if (magnitude >= 1e-4f && magnitude < 1e16f) {
        // The three layouts follow from this count. 0.00015 has digits "15" and exponent -4, so
        // point is -3 and three zeros follow "0."; 1200 has "12" and point 4, so two zeros and
        // ".0" are added; 9.81 has "981" and point 1, so the split falls after the 9.
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            text += "0.";
            text.append(static_cast<std::size_t>(-point), '0');
            text += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            text += digits;
            text.append(static_cast<std::size_t>(point) - digits.size(), '0');
            text += ".0";
        } else {
            text.append(digits, 0, static_cast<std::size_t>(point));
            text += '.';
            text.append(digits, static_cast<std::size_t>(point), std::string::npos);
        }
    } else {
        text += digits[0];
        if (digits.size() > 1) {
            text += '.';
            text.append(digits, 1, std::string::npos);
        }
        text += 'e';
        // to_string drops the padding zero and plus sign that to_chars wrote, so "1e-05" becomes
        // "1e-5" and "1.5e+16" becomes "1.5e16".
        text += std::to_string(exponent);
    }
    return text;
}

std::string debug_vec3(const fendry3d::Vec3& value) {
    return "Vec3(" + debug_f32(value.x) + ", " + debug_f32(value.y) + ", " + debug_f32(value.z) + ")";
}

WriteResult write_all_to_fd(int fd, std::span<const char> bytes) {
    // A write into a pipe without reader raises SIGPIPE, which would end a host that does not ignore
    // it. Block it for this thread during the write and consume the signal if the write raised it.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    // Recorded before the write so that a SIGPIPE which was already waiting for the caller is left
    // alone afterwards, not swallowed as if this write had raised it.
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    sigset_t previous_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask);

    WriteResult result;
    while (result.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same remainder is tried again. On other
            // errors `written` keeps the count of bytes that did go out.
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        result.written += static_cast<std::size_t>(n);
    }

    if (result.error == EPIPE) {
        // The signal is pending for this thread now unless it already was; take it, so that
        // unblocking does not deliver it. sigwait returns at once for a pending signal.
        sigset_t pending_after;
        sigpending(&pending_after);
        if (!was_pending && sigismember(&pending_after, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&pipe_only, &taken);
        }
        result.error = 0;
        result.written = bytes.size();
    }
    // Restores the saved mask instead of unblocking SIGPIPE, so a caller that had it blocked keeps
    // it blocked. This must come after the sigwait above, or the pending signal would be delivered
    // here.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return result;
}

WriteResult LogWriter::write(std::span<const char> bytes) const {
    std::lock_guard<std::mutex> hold(stdout_lock());
    return write_all_to_fd(STDOUT_FILENO, bytes);
}

WriteResult LogWriter::flush() const {
    std::lock_guard<std::mutex> hold(stdout_lock());
    return WriteResult{};
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
    // Filtering happens here, before the cost of formatting, so callers of log_record need not ask
    // log_enabled first.
    if (!enabled(level, target)) return;
    std::string line = format_line(level, target, message, std::chrono::system_clock::now());
    // The line feed joins the same buffer as the text, so both go out under one hold of the lock
    // and records from other threads cannot split them.
    line += '\n';

    std::lock_guard<std::mutex> hold(output_lock_);
    WriteResult result = writer_.write(line);
    if (result.error == 0) result = writer_.flush();
    if (result.error != 0) {
        // The line is lost; say so on standard error and let the operation that logged go on.
        std::fprintf(stderr, "vlx_brandor: a log line could not be written to standard output: %s\n",
                     std::strerror(result.error));
    }
}

bool install_logger() {
    if (LOGGER.load(std::memory_order_acquire) != nullptr) return false;
    auto* logger = new Logger(default_target_filter());
    const Logger* expected = nullptr;
    // Two threads can both pass the check above; the exchange lets one win, and the loser deletes
    // its own logger, which nobody else has seen. The filter is complete before this point and is
    // read without a lock afterwards.
    if (!LOGGER.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
        delete logger;
        return false;
    }
    // The geometry library writes below this layer; hand its records to this logger, level for level.
    fendry3d::set_log_sink(fendry3d::LogSink{
        [](fendry3d::LogLevel level, std::string_view target) {
            // Both callbacks look the logger up through the global pointer, which is already set
            // when the sink is registered. The cast relies on the two level enums having equal
            // numeric values.
            return vlx_brandor::log_enabled(static_cast<Level>(level), target);
        },
        [](fendry3d::LogLevel level, std::string_view target, std::string_view message) {
            vlx_brandor::log_record(static_cast<Level>(level), target, message);
        },
    });
    return true;
}

bool log_enabled(Level level, std::string_view target) {
    const Logger* logger = LOGGER.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void log_record(Level level, std::string_view target, std::string_view message) {
    // The pointer needs no ownership or lock here because a published logger is never deleted.
    if (const Logger* logger = LOGGER.load(std::memory_order_acquire)) logger->log(level, target, message);
}

}  // namespace vlx_brandor
