#include "app/stop_signals.h"

#include <wx/app.h>

#include <array>
#include <csignal>

namespace {

constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGHUP};

// What each signal did before the watch, given back when it ends.
struct Before {
    struct sigaction action {};
    // An ignored signal stays ignored (`nohup`, a shell's background job):
    // the watch leaves it alone.
    bool watched = false;
};
std::array<Before, kStopSignals.size()> before;
bool watching = false;

// The toolkit calls its signal handlers from its event loop, not from the
// signal: a plain function is all it takes, and this one may do anything.
std::function<void(int)>& Stop() {
    static std::function<void(int)> stop;
    return stop;
}

void OnSignal(int signal) {
    // The program is on its way out: a second signal, while it closes the
    // instrument or waits for anything else, ends it at once.
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        if (!before[i].watched) continue;
        struct sigaction now {};
        now.sa_handler = SIG_DFL;
        sigemptyset(&now.sa_mask);
        sigaction(kStopSignals[i], &now, nullptr);
    }
    if (Stop()) Stop()(signal);
}

}  // namespace

void WatchStopSignals(std::function<void(int)> stop) {
    Stop() = std::move(stop);
    if (Stop() && !watching) {
        watching = true;
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            sigaction(kStopSignals[i], nullptr, &before[i].action);
            before[i].watched = before[i].action.sa_handler != SIG_IGN;
            if (before[i].watched) wxTheApp->SetSignalHandler(kStopSignals[i], &OnSignal);
        }
    } else if (!Stop() && watching) {
        watching = false;
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            if (!before[i].watched) continue;
            // The toolkit forgets the function but keeps a handler of its own
            // installed: the disposition itself is put back after it.
            if (wxTheApp) wxTheApp->SetSignalHandler(kStopSignals[i], SIG_DFL);
            sigaction(kStopSignals[i], &before[i].action, nullptr);
        }
    }
}

void KeepRunningWithoutReader() { std::signal(SIGPIPE, SIG_IGN); }
