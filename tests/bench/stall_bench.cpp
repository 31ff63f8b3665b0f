// What the user feels of the USB side: the longest time the GUI thread is
// held (a heartbeat timer on the event loop, which runs late by as much as
// the loop was kept from it) during a whole update on the virtual bus and
// under each of the instrument's USB faults, with the host's real timeouts;
// and the time from plugging the instrument in to "Your current OS is ..."
// shown. Prints one JSON line per run for scripts/bench.sh.

#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "comm/timeout_handler.h"
#include "driver/virtual_bus.h"
#include "sim/fault_notation.h"
#include "tests/bench/bench_loop.h"
#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"
#include "usb/usb_events.h"

namespace tamby::test {
namespace {

using Clock = std::chrono::steady_clock;
using State = CUpdateEngine::State;

constexpr int kBeatMs = 5;
constexpr std::uint64_t kHighSpeed = 53'248'000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Beats every kBeatMs on the event loop; a beat that comes late measures how
// long the loop was held.
class Heartbeat : public wxTimer {
public:
    Heartbeat() : last_(Clock::now()) { Start(kBeatMs); }
    void Notify() override {
        const auto now = Clock::now();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    double StallMs() const { return std::max(0.0, Ms(worst_) - kBeatMs); }

private:
    Clock::time_point last_;
    Clock::duration worst_{};
};

sim::TambyConfig Instrument() {
    sim::TambyConfig config;
    config.linkRate = kHighSpeed;
    config.rebootTime = std::chrono::milliseconds(300);
    return config;
}

// One whole update with `fault` (none: ""), from the program's start to its
// end; the longest stall of the GUI thread meanwhile and the last text.
bool RunUpdate(const std::string& name, const std::string& fault) {
    const Bytes installed = Container(210, 600, 1u << 20);
    const Bytes image = Container(214, 649, 1u << 20);
    Bench bench(Instrument(), installed);
    if (!fault.empty()) bench.Tamby().AddFault(*sim::ParseFault(fault).fault);

    Heartbeat heartbeat;
    const auto started = Clock::now();
    auto program = std::make_unique<Program>(image);
    std::string factoryError;
    program->Window().Bind(Torvin::USB::EVT_FACTORY_ERROR, [&](Torvin::USB::CResultEvent& event) {
        factoryError = Torvin::USB::USBResultText(event.GetResult()).ToStdString();
    });
    const auto limit = std::chrono::seconds(60);
    bench.Run([&] { return program->Identified() || !factoryError.empty(); }, nullptr, limit);
    if (program->Identified()) {
        program->Engine().ProcessFile(image.data(), static_cast<std::uint32_t>(image.size()));
        bench.Run(
            [&] {
                return program->Engine().GetState() == State::Failed || program->ShowedSuccess();
            },
            nullptr, limit);
    }
    // The beat after the last hold, which ended the run, measures it too.
    RunFor(std::chrono::milliseconds(50));
    const std::string last = factoryError.empty() ? program->Progress().Last() : factoryError;
    program.reset();
    heartbeat.Stop();
    std::printf(
        "{\"run\":\"%s\",\"fault\":\"%s\",\"stall_ms\":%.1f,\"run_s\":%.2f,\"text\":\"%s\"}\n",
        name.c_str(), fault.c_str(), heartbeat.StallMs(), Ms(Clock::now() - started) / 1000,
        last.c_str());
    std::fflush(stdout);
    return !last.empty();
}

// From the instrument's plug-in to "Your current OS is ..." on the status
// line: the manager's debounce, identification, opening and the engine's
// version queries; the median of `runs`.
bool RunPlugToText(int runs) {
    const Bytes installed = Container(210, 600);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        Bench bench(Instrument(), installed);
        bench.Unplug();
        Program program(Container(214, 649));
        RunFor(std::chrono::milliseconds(300));  // the first rescan has run
        const auto plugged = Clock::now();
        bench.Plug();
        const bool shown = bench.Run(
            [&] {
                const auto& texts = program.Progress().texts;
                return std::any_of(texts.begin(), texts.end(), [](const auto& t) {
                    return t.text.rfind("Your current OS is ", 0) == 0;
                });
            },
            nullptr, std::chrono::seconds(10));
        if (!shown) {
            std::fprintf(stderr, "plug_to_text: no version shown\n");
            return false;
        }
        times.push_back(Ms(Clock::now() - plugged));
    }
    std::sort(times.begin(), times.end());
    std::printf("{\"run\":\"plug_to_text\",\"median_ms\":%.1f,\"min_ms\":%.1f,\"max_ms\":%.1f}\n",
                times[times.size() / 2], times.front(), times.back());
    std::fflush(stdout);
    return true;
}

}  // namespace
}  // namespace tamby::test

int main(int argc, char** argv) {
    using namespace tamby::test;
    // A reply awaited in vain ends after 2 s instead of 20: the stall is the
    // same, the run shorter.
    Torvin::Comm::CTimeoutHandler::SetTimeDivisor(10);
    const int plugRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    return RunOnEventLoop(argc, argv, [&] {
        const std::pair<const char*, const char*> runs[] = {
            {"normal", ""},
            {"control-silent", "control-silent"},
            // Every identification request answered just inside its timeout.
            {"control-slow", "control-slow=490"},
            {"nak-bulk-out", "xfr-data#2:nak-bulk-out"},
            {"stall-bulk-in", "qry-version#1:stall-bulk-in"},
            {"stall-bulk-out", "erase#1:stall-bulk-out"},
            {"stall-interrupt-in", "xfr-data#1:stall-interrupt-in"},
            {"interrupt-flood", "xfr-begin#1:interrupt-flood"},
        };
        int rc = 0;
        for (const auto& [name, fault] : runs) {
            if (!RunUpdate(name, fault)) rc = 1;
        }
        if (!RunPlugToText(plugRuns)) rc = 1;
        return rc;
    });
}
