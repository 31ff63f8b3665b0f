#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "app/power_guard.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GVariant GVariant;
typedef struct _GError GError;

class LogindTrace;

// The program's one client of logind, on one system-bus connection of its
// own: holds the inhibitor lock ("sleep:shutdown", mode "block") while asked
// to, and follows the PrepareForSleep signal, which it broadcasts as
// WM_POWERBROADCAST (PBT_APMSUSPEND before the system sleeps,
// PBT_APMRESUMEAUTOMATIC after it wakes).
//
// The bus is spoken to on a thread of this client with a GLib main context of
// its own: the window's and the terminal's event loops alike go on
// undisturbed, and a bus that does not answer delays nothing but the lock.
// Without a system bus or logind no lock is taken and the USB trace says so.
class LogindClient final : public IPowerGuard {
public:
    LogindClient();
    // Lets a held lock go and closes the connection.
    ~LogindClient() override;

    LogindClient(const LogindClient&) = delete;
    LogindClient& operator=(const LogindClient&) = delete;

    void Hold(bool hold) override;

private:
    // On the client's thread, from here on.
    void Run();
    void Connect();
    void Follow();
    void Inhibit();
    void Release();
    static int Sync(void* self);
    static int Quit(void* self);
    static void OnConnected(GObject* source, GAsyncResult* result, void* self);
    static void OnInhibited(GObject* source, GAsyncResult* result, void* self);
    void TraceNoLock(const GError* error);

    std::atomic<bool> wanted_{false};
    GMainContext* context_;
    GMainLoop* loop_;
    GCancellable* cancellable_;
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
    // A connection or an Inhibit call is on its way.
    bool connecting_ = false;
    bool inhibiting_ = false;
    // The lock's file descriptor while the lock is held, else -1.
    int fd_ = -1;
    // What the thread traces, written by the GUI thread.
    std::shared_ptr<LogindTrace> trace_;
    std::thread thread_;
};
