/*
 * Formats a diagnostic line and passes it to one process-wide sink under one mutex, so a sink must
 * not call Trace or SetTraceSink itself.
 */
#include "driver/driver_trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tamby::driver {
namespace {

// Lock rank 90 (driver/lock_ranks.h): held while the sink runs.
std::mutex traceMutex;
std::function<void(const std::string&)> traceSink;

}  // namespace

void SetTraceSink(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(traceMutex);
    traceSink = std::move(sink);
}

void Trace(const char* format, ...) {
    std::lock_guard lock(traceMutex);
    if (!traceSink) return;
    char line[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters; the line stays terminated.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    traceSink(line);
}

}  // namespace tamby::driver
