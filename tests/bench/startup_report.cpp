/*
 * Queues a callback on the wxWidgets event loop that prints one JSON line with the wall-clock time
 * and the process's memory figures, then ends the main loop.
 */
#include "tests/bench/startup_report.h"

#include <wx/app.h>
#include <wx/window.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace tamby::bench {
namespace {

long StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);) {
        // The colon in the prefix stops a key from matching a longer one; stol skips the padding
        // and stops before the unit.
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

}  // namespace

void ReportWhenShownAndExit() {
    wxTheApp->CallAfter([] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const wxWindow* top = wxTheApp->GetTopWindow();
        std::printf("{\"shown_ns\":%lld,\"shown\":%s,\"vmhwm_kib\":%ld,\"vmrss_kib\":%ld}\n",
                    static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec,
                    top != nullptr && top->IsShown() ? "true" : "false", StatusKiB("VmHWM"),
                    StatusKiB("VmRSS"));
        std::fflush(stdout);
        wxTheApp->ExitMainLoop();
    });
}

}  // namespace tamby::bench
