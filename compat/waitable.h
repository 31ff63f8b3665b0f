#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "compat/handle_table.h"

namespace tamby::compat {

// An object that WaitForMultipleObjects can wait on. The state of every
// waitable object is guarded by one process-wide lock, so a wait can test
// several objects and take one of them atomically.
class Waitable : public KernelObject {
public:
    static std::mutex& Lock();  // lock rank 70 (driver/lock_ranks.h)

    // Under Lock(): whether a wait would be satisfied now.
    virtual bool SignalledLocked() const = 0;
    // Under Lock(): a wait was satisfied by this object (an auto-reset event
    // resets here).
    virtual void AcquireLocked() {}

    struct Waiter {
        std::condition_variable wake;
    };
    void AddWaiterLocked(Waiter* waiter) { waiters_.push_back(waiter); }
    void RemoveWaiterLocked(Waiter* waiter);

protected:
    // Under Lock(): the state changed, waiters look again.
    void WakeLocked();

private:
    std::vector<Waiter*> waiters_;
};

}  // namespace tamby::compat
