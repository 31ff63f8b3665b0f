#pragma once

#include <wx/timer.h>

namespace Torvin::Comm {

// One-shot reply timer of a protocol client: OnTimeout runs once when the
// time runs out.
class CTimeoutHandler : public wxTimer {
public:
    // Starts the timer, restarting it when it already runs; returns whether
    // it started.
    bool StartTimeout(int milliseconds);
    void StopTimeout();
    // Every timer started from now on runs 1/divisor of its time (at least
    // 1 ms): a demo shortens its 20 s reply timers this way.
    static void SetTimeDivisor(int divisor);
    virtual void OnTimeout() = 0;

    void Notify() override;
};

}  // namespace Torvin::Comm
