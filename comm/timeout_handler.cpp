/*
 * Runs a one-shot wxTimer whose times are shortened by one divisor shared by all timers.
 */
#include "comm/timeout_handler.h"

#include <algorithm>
#include <atomic>

namespace Torvin::Comm {
namespace {
std::atomic<int> timeDivisor{1};
}

bool CTimeoutHandler::StartTimeout(int milliseconds) {
    const int divisor = timeDivisor;
    // Integer division could reach 0, hence the floor: 5 ms at divisor 10 gives 1.
    if (divisor > 1) milliseconds = std::max(1, milliseconds / divisor);
    return Start(milliseconds, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::SetTimeDivisor(int divisor) { timeDivisor = std::max(1, divisor); }

void CTimeoutHandler::StopTimeout() {
    if (IsRunning()) Stop();
}

void CTimeoutHandler::Notify() { OnTimeout(); }

}  // namespace Torvin::Comm
