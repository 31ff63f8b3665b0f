#pragma once

#include <chrono>
#include <optional>

// When the FunctionFS carrier tries a failed bind again, and when it gives
// up. A pure function, called on the carrier's thread.

namespace tamby::sim {

// Bind attempts after a failed bind: the delay before attempt `failures` + 1,
// growing to a few seconds; none after kBindAttempts in a row have failed.
inline constexpr int kBindAttempts = 20;
std::optional<std::chrono::milliseconds> BindRetryDelay(int failures);

}  // namespace tamby::sim
