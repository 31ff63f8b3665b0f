/*
 * Implements events and waiting for any one of several objects. One mutex shared by all waitables
 * guards their signal states and waiter lists, and the methods named Locked expect it to be held.
 * SetEvent marks the event and wakes its registered waiters; each of them scans its objects again
 * in WaitAny and either acquires one or goes back to waiting.
 */
#include "compat/sync_objects.h"

#include <chrono>
#include <memory>

#include "compat/last_error.h"
#include "compat/waitable.h"

namespace tamby::compat {

// A single mutex lets WaitAny test several objects and register with all of them as one step, with
// no lock order between objects to keep.
std::mutex& Waitable::Lock() {
    static std::mutex lock;
    return lock;
}

void Waitable::RemoveWaiterLocked(Waiter* waiter) { std::erase(waiters_, waiter); }

void Waitable::WakeLocked() {
    for (Waiter* waiter : waiters_) waiter->wake.notify_one();
}

namespace {

class Event : public Waitable {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    bool SignalledLocked() const override { return signalled_; }
    void AcquireLocked() override {
        // An auto-reset event is used up by the wait that acquires it. Set may wake several
        // waiters, but the first to get the mutex clears the signal and the others wait on.
        if (!manualReset_) signalled_ = false;
    }
    void Set() {
        std::lock_guard lock(Lock());
        signalled_ = true;
        WakeLocked();
    }
    void Reset() {
        std::lock_guard lock(Lock());
        signalled_ = false;
    }

private:
    const bool manualReset_;
    bool signalled_;
};

DWORD WaitAny(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so wake-ups that acquire nothing do not lengthen the wait. It is not used for
    // INFINITE.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    Waitable::Waiter waiter;
    std::unique_lock lock(Waitable::Lock());
    for (;;) {
        // The lowest signalled index wins, and only that object is acquired.
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->SignalledLocked()) {
                objects[i]->AcquireLocked();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        // Checked after the scan, so a timeout of 0 still tests each object once.
        if (milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
        // The mutex has been held since the scan, so no Set can fall between finding nothing
        // signalled and registering.
        for (const auto& object : objects) object->AddWaiterLocked(&waiter);
        if (milliseconds == INFINITE) {
            waiter.wake.wait(lock);
        } else {
            waiter.wake.wait_until(lock, deadline);
        }
        // The waiter lives on this stack, so it must leave every list before the function can
        // return. Removal erases all entries equal to it, which also covers an object listed
        // twice.
        for (const auto& object : objects) object->RemoveWaiterLocked(&waiter);
    }
}

}  // namespace
}  // namespace tamby::compat

using tamby::compat::Event;
using tamby::compat::LookupHandleAs;
using tamby::compat::Waitable;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return tamby::compat::InsertHandle(
        std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
    const auto object = LookupHandleAs<Event>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    const auto object = LookupHandleAs<Event>(event);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Waiting for all is refused even for a single handle.
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandleAs<Waitable>(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // These references keep the objects alive through the wait, even if their handles are
        // closed meanwhile.
        objects.push_back(std::move(object));
    }
    return tamby::compat::WaitAny(objects, milliseconds);
}
