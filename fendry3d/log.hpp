#pragma once

// Diagnostic records of the geometry library. The geometry code sits below the library's logger,
// so it writes through a sink that the host layer installs once; with none installed every record
// is dropped. The records written here are all at Debug level and report states the algorithms
// recover from.

#include <string_view>

namespace fendry3d {

// Severity of a record, most severe first.
enum class LogLevel : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The receiver of the records: whether a record of this level and target would be kept, and the
// write itself. Both must be safe to call from any thread.
struct LogSink {
    bool (*enabled)(LogLevel level, std::string_view target) = nullptr;
    void (*write)(LogLevel level, std::string_view target, std::string_view message) = nullptr;
};

// Installs `sink` (copied) as the receiver of every later record; a sink with a null `write`
// removes it. Meant to be called once at start-up, before any query runs.
void set_log_sink(const LogSink& sink);

// Whether a record of this level and target would be written.
bool log_enabled(LogLevel level, std::string_view target);

// Writes a record through the installed sink; nothing without one.
void log_record(LogLevel level, std::string_view target, std::string_view message);

// Writes a record whose message `make_message()` builds only when the record would be kept.
template <class MakeMessage>
void log_lazy(LogLevel level, std::string_view target, MakeMessage&& make_message) {
    if (log_enabled(level, target)) log_record(level, target, make_message());
}

}  // namespace fendry3d
