#include "fendry3d/log.hpp"

#include <atomic>

namespace fendry3d {

namespace {

// The two entry points of the installed sink, each read on its own; a record written while the
// sink is being replaced goes to the old or the new one.
std::atomic<bool (*)(LogLevel, std::string_view)> SINK_ENABLED{nullptr};
std::atomic<void (*)(LogLevel, std::string_view, std::string_view)> SINK_WRITE{nullptr};

}  // namespace

void set_log_sink(const LogSink& sink) {
    SINK_ENABLED.store(sink.enabled, std::memory_order_release);
    SINK_WRITE.store(sink.write, std::memory_order_release);
}

bool log_enabled(LogLevel level, std::string_view target) {
    if (SINK_WRITE.load(std::memory_order_acquire) == nullptr) return false;
    // A sink without a filter keeps everything it is given.
    const auto enabled = SINK_ENABLED.load(std::memory_order_acquire);
    return enabled == nullptr || enabled(level, target);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (const auto write = SINK_WRITE.load(std::memory_order_acquire)) write(level, target, message);
}

}  // namespace fendry3d
