// The delays between bind attempts (bind_retry.h): a pure function.
#include "sim/gadget/bind_retry.h"

#include <algorithm>

namespace tamby::sim {

std::optional<std::chrono::milliseconds> BindRetryDelay(int failures) {
    if (failures < 1 || failures >= kBindAttempts) return std::nullopt;
    // 250 ms, doubling to 4 s: about a minute in all.
    return std::chrono::milliseconds(250) * (1 << std::min(failures - 1, 4));
}

}  // namespace tamby::sim
