/*
 * Runs each thread as a detached std::thread that shares a Thread object with the handle given to
 * the creator. When the start routine returns, the new thread stores the result in that object and
 * wakes its waiters under the waitable lock; the calls that take a handle look the object up
 * again. Ids come from one counter for all threads.
 */
#include "compat/threads.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "compat/last_error.h"
#include "compat/waitable.h"

namespace tamby::compat {
namespace {

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

// A thread not started by CreateThread draws its id on its first call and keeps it. 0 means none
// yet, so the counter starts at 1.
DWORD CurrentThreadId() {
    if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
    return currentThreadId;
}

// Signalled once the thread has returned.
class Thread : public Waitable {
public:
    bool SignalledLocked() const override { return ended_; }

    void End(DWORD exitCode) {
        // Both fields change under one lock, so a reader never sees the end without its exit code.
        std::lock_guard lock(Lock());
        ended_ = true;
        exitCode_ = exitCode;
        WakeLocked();
    }
    DWORD ExitCode() const {
        std::lock_guard lock(Lock());
        // A thread that returned 259 reads like a running one, as STILL_ACTIVE has that value.
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }

    // Atomic because the priority calls use it without Lock().
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

private:
    bool ended_ = false;
    DWORD exitCode_ = 0;
};

}  // namespace
}  // namespace tamby::compat

using tamby::compat::LookupHandleAs;
using tamby::compat::Thread;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    const DWORD id = tamby::compat::nextThreadId.fetch_add(1);
    try {
        // The new thread owns a reference; the handle may be closed while it runs.
        std::thread([thread, start, parameter, id] {
            // Set before start runs, so that GetCurrentThreadId inside it gives the id reported to
            // the creator.
            tamby::compat::currentThreadId = id;
            thread->End(start(parameter));
        }).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    SetLastError(ERROR_SUCCESS);
    // The thread may have ended already; ended_ stays set, so a later wait still finds it
    // signalled.
    return tamby::compat::InsertHandle(thread);
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
    const auto thread = LookupHandleAs<Thread>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    thread->priority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    const auto thread = LookupHandleAs<Thread>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return thread->priority;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    const auto thread = LookupHandleAs<Thread>(handle);
    if (!thread || exitCode == nullptr) {
        // With both arguments bad, the handle's error wins.
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = thread->ExitCode();
    return TRUE;
}

BOOL TerminateThread(HANDLE, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

DWORD GetCurrentThreadId() { return tamby::compat::CurrentThreadId(); }
