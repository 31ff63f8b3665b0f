#include "comm/timeout_handler.h"

namespace Torvin::Comm {

bool CTimeoutHandler::StartTimeout(int milliseconds) {
    return Start(milliseconds, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout() {
    if (IsRunning()) Stop();
}

void CTimeoutHandler::Notify() { OnTimeout(); }

}  // namespace Torvin::Comm
