#pragma once

typedef struct _GDBusConnection GDBusConnection;

// Follows logind's PrepareForSleep signal on the system bus and broadcasts
// WM_POWERBROADCAST to the program's windows: PBT_APMSUSPEND before the
// system sleeps, PBT_APMRESUMEAUTOMATIC after it wakes. Without a system bus
// or logind nothing is ever broadcast. The signal is delivered by the GLib
// main loop that the GUI toolkit runs, on the GUI thread.
class SystemSleepWatch {
public:
    SystemSleepWatch();
    ~SystemSleepWatch();

    SystemSleepWatch(const SystemSleepWatch&) = delete;
    SystemSleepWatch& operator=(const SystemSleepWatch&) = delete;

private:
    GDBusConnection* connection_ = nullptr;
    unsigned subscription_ = 0;
};
