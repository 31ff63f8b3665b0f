#include "app/stop_signals.h"

#include <windows.h>
#include <wx/app.h>

#include <atomic>
#include <csignal>

namespace {

constexpr int kHangUp = 1;  // SIGHUP, which Windows does not name

std::function<void(int)> stopFunction;
std::atomic<bool> watching{false};
// Set by the first event of a watch: a second one, while the program closes,
// is left to the system's own handler, which ends the process at once.
std::atomic<bool> stopAsked{false};

// Runs on a thread of the system's: the stop itself is the GUI thread's.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (!watching || !wxTheApp || stopAsked.exchange(true)) return FALSE;
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const int signal = interrupt ? SIGINT : kHangUp;
    wxTheApp->CallAfter([signal] {
        if (stopFunction) stopFunction(signal);
    });
    // The process ends when this returns from a closed console: give the
    // orderly stop the few seconds the system allows.
    if (!interrupt) Sleep(5000);
    return TRUE;
}

}  // namespace

void WatchStopSignals(std::function<void(int)> stop) {
    stopFunction = std::move(stop);
    const bool watch = static_cast<bool>(stopFunction);
    if (watch && !watching) stopAsked = false;
    if (watch != watching.exchange(watch)) SetConsoleCtrlHandler(&OnConsoleEvent, watch);
}

void KeepRunningWithoutReader() {}
