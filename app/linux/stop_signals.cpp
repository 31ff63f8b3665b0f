#include "app/stop_signals.h"

#include <wx/app.h>

#include <csignal>

namespace {

// The toolkit calls its signal handlers from its event loop, not from the
// signal: a plain function is all it takes, and this one may do anything.
std::function<void(int)>& Stop() {
    static std::function<void(int)> stop;
    return stop;
}

void OnSignal(int signal) {
    if (Stop()) Stop()(signal);
}

}  // namespace

void WatchStopSignals(std::function<void(int)> stop) {
    Stop() = std::move(stop);
    const wxAppConsole::SignalHandler handler =
        Stop() ? &OnSignal : reinterpret_cast<wxAppConsole::SignalHandler>(SIG_DFL);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) wxTheApp->SetSignalHandler(signal, handler);
}
