#pragma once

#include <functional>
#include <string>

// The driver's diagnostics: one line each, to a sink the program chooses
// (the "usb" trace of the application). Nowhere until a sink is set.

namespace tamby::driver {

// Called from any thread; the sink is called with a lock held, one line at a
// time.
void SetTraceSink(std::function<void(const std::string& line)> sink);

// One line, printf-style.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tamby::driver
