#pragma once

// The library's process-wide logger: a level filter with per-target levels, one line per record in a
// fixed format with a UTC timestamp and a coloured level name, written to standard output.

#include "fendry3d/math.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx_brandor {

// Severity of a record, most severe first; a filter at level L keeps every record at L or above.
enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter's threshold: Off keeps nothing, otherwise the least severe level kept.
enum class LevelFilter : unsigned char { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target of records written by the entry-point module; other modules log under "vlx_brandor::<module>".
inline constexpr std::string_view LIB_TARGET = "vlx_brandor";

// The level name as printed: ERROR, WARN, INFO, DEBUG or TRACE.
std::string_view level_name(Level level);

// The two-digit ANSI foreground colour of a level: 31 red, 33 yellow, 32 green, 34 blue, 37 white.
std::string_view level_colour(Level level);

// Which records pass: a default threshold plus thresholds for target prefixes. A target is matched
// exactly first, then cut back at each "::" from the right, so the longest configured prefix wins;
// "jnix" is not under "jni".
class TargetFilter {
public:
    explicit TargetFilter(LevelFilter default_level) : default_level_(default_level) {}

    // Sets the threshold of `target` and of every target below it ("target::...").
    void set(std::string target, LevelFilter level);
    // The threshold that applies to `target`.
    LevelFilter threshold(std::string_view target) const;
    // Whether a record at `level` from `target` passes.
    bool enabled(Level level, std::string_view target) const {
        return static_cast<unsigned char>(level) <= static_cast<unsigned char>(threshold(target));
    }

private:
    LevelFilter default_level_;
    std::vector<std::pair<std::string, LevelFilter>> targets_;
};

// The filter the library installs: Info by default, the JNI wrapper layer ("jni") only at Error.
TargetFilter default_target_filter();

// `time` in UTC as RFC 3339: "YYYY-MM-DDTHH:MM:SSZ", with exactly nine fraction digits before the Z
// when the time has a fraction of a second.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// One log line without its line feed: "[time] [ESC[cc]mLEVELESC[0m] (target) message".
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time);

// A float in its debug form: the shortest text that reads back to the same value, always with a
// fraction ("1.0", "-9.81"), in exponent form below 1e-4 or from 1e16 on ("1e-5", "1.5e16");
// "NaN", "inf" and "-inf" for the special values.
std::string debug_f32(float value);

// A vector in its debug form: "Vec3(x, y, z)" with each component as `debug_f32` writes it.
std::string debug_vec3(const fendry3d::Vec3& value);

// Outcome of a write to standard output: 0 on success, else the errno of the failure.
struct WriteResult {
    std::size_t written = 0;
    int error = 0;
};

// Writes all of `bytes` to file descriptor `fd`, retrying partial and interrupted writes. A broken
// pipe (the reading end closed) counts as success with the full length; SIGPIPE is neither raised
// nor left pending for the calling thread.
WriteResult write_all_to_fd(int fd, std::span<const char> bytes);

// The sink of the logger: the process's standard output, locked for each write and each flush.
class LogWriter {
public:
    // Writes `bytes` under the standard-output lock; a broken pipe counts as success.
    WriteResult write(std::span<const char> bytes) const;
    // Flushes standard output under its lock (the writes are unbuffered, so nothing is pending).
    WriteResult flush() const;
};

// The process-wide logger: a filter and one output, with one lock held for each whole line.
class Logger {
public:
    explicit Logger(TargetFilter filter) : filter_(std::move(filter)) {}

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
    // Formats the record with the current time and writes it, with its line feed, as one line.
    void log(Level level, std::string_view target, std::string_view message) const;

private:
    TargetFilter filter_;
    LogWriter writer_;
    mutable std::mutex output_lock_;
};

// Installs the library's logger (default filter, standard output) unless the process already has
// one, which then stays. Returns whether this call installed it.
bool install_logger();

// Whether a record would be written (false while no logger is installed).
bool log_enabled(Level level, std::string_view target);

// Writes a record through the installed logger; does nothing while none is installed.
void log_record(Level level, std::string_view target, std::string_view message);

// Writes a record whose message is built by `make_message` only when the record passes the filter.
template <class MakeMessage>
void log_lazy(Level level, std::string_view target, MakeMessage&& make_message) {
    if (log_enabled(level, target)) log_record(level, target, std::forward<MakeMessage>(make_message)());
}

}  // namespace vlx_brandor
