#pragma once

#ifndef _WIN32
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
#endif

// Keeps the system from sleeping or shutting down while an update runs:
// holds logind's inhibitor lock ("sleep:shutdown", mode "block") on the
// system bus while asked to, and lets it go as soon as it is not. Every call
// on the bus is asynchronous, on the GLib main loop that the GUI toolkit
// runs; nothing here waits. Without a system bus or logind no lock is taken,
// the USB trace says so, and the caller goes on as before. GUI thread only.
//
// On Windows it tells the system that it is needed (SetThreadExecutionState)
// so the system does not go to sleep while the user is away; a sleep the user
// asks for is the window's WM_POWERBROADCAST handling, as before.
class SleepInhibitor {
public:
    SleepInhibitor();
    // Releases a lock it holds.
    ~SleepInhibitor();

    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // Asks for the lock (hold) or releases it (!hold).
    void Hold(bool hold);

#ifdef _WIN32
private:
    bool held_ = false;
#else
    // The lock's file descriptor while the lock is held, else -1.
    int LockFd() const { return fd_; }

private:
    static void OnConnected(GObject* source, GAsyncResult* result, void* self);
    static void OnInhibited(GObject* source, GAsyncResult* result, void* self);
    void Connect();
    void Inhibit();
    void Release();

    GCancellable* cancellable_;
    GDBusConnection* bus_ = nullptr;
    bool wanted_ = false;
    // A connection or an Inhibit call is on its way.
    bool pending_ = false;
    int fd_ = -1;
#endif
};
