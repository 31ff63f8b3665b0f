#pragma once

#include <memory>

// The system's side of an update: keeps the system from sleeping or shutting
// down while the update runs, and tells the USB layer's windows when the
// system goes to sleep and wakes again (WM_POWERBROADCAST). Every platform
// has its own (app/linux/, app/windows/); none of them ever waits on the
// system, and one that cannot reach it says so in the USB trace and lets the
// update go on without.
class IPowerGuard {
public:
    virtual ~IPowerGuard() = default;

    // Asks for the sleep and shutdown lock (hold) or lets it go (!hold), the
    // latest call winning. GUI thread.
    virtual void Hold(bool hold) = 0;
};

// The guard of this platform, already watching for system sleep.
std::unique_ptr<IPowerGuard> CreatePowerGuard();
