// Whole updates of the default 6 MB container against the virtual Tamby on the
// virtual bus, timed by the bus: the transfer phase (erase, begin, all chunks,
// end) over an unlimited link and at the USB 2.0 bulk limits, and a whole
// update from the OS mode with the instrument's own reboot times.
//
// Prints one JSON object per run on stdout, for scripts/bench.sh.
// Usage: transfer_bench [unlimited|high|full|whole]...
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "driver/virtual_bus.h"
#include "tests/bench/bench_loop.h"
#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"
#include "tools/mkimage/image_writer.h"

namespace tamby::test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = driver::BusEvent::Kind;

constexpr std::uint32_t kItSlot = 2;
constexpr std::uint32_t kReqErase = 8;
constexpr std::uint32_t kAckErase = 9;
constexpr std::uint32_t kAckXfrEnd = 7;

// USB 2.0 bulk limits: 13 packets of 512 bytes per 125 us microframe, and 19
// packets of 64 bytes per 1 ms frame.
constexpr std::uint64_t kHighSpeed = 53'248'000;
constexpr std::uint64_t kFullSpeed = 1'216'000;

struct Scenario {
    const char* name;
    std::uint64_t linkRate;
    std::uint32_t maxMessageSize;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::uint32_t Be32(const driver::BusEvent& e, std::size_t at) {
    return std::uint32_t{e.head[at]} << 24 | std::uint32_t{e.head[at + 1]} << 16 |
           std::uint32_t{e.head[at + 2]} << 8 | e.head[at + 3];
}

bool IsIt(const driver::BusEvent& e) { return e.bytes >= 16 && Be32(e, 4) == kItSlot; }

bool IsIt(const driver::BusEvent& e, std::uint32_t id) { return IsIt(e) && Be32(e, 12) == id; }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What the bus saw of one transfer phase.
struct Phase {
    bool found = false;
    double seconds = 0;    // first erase request submitted .. last ack read
    double fixedWait = 0;  // the pause after the last erase
    double device = 0;     // the instrument handling frames
    double rearmWait = 0;  // answers waiting for the host to arm a read
    std::uint64_t wireBytes = 0;
    std::vector<double> turnaround;  // read completed .. next write submitted, in us
    // The same, split by whether a display frame went out in between (the
    // request's write then waits for the display frame's).
    std::vector<double> plain, behindDisplay;
};

Phase Analyse(const std::vector<driver::BusEvent>& events) {
    Phase phase;
    const auto begin = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.kind == Kind::WriteSubmitted && IsIt(e, kReqErase);
    });
    const auto end = std::find_if(begin, events.end(), [](const auto& e) {
        return e.kind == Kind::ReadCompleted && IsIt(e, kAckXfrEnd);
    });
    if (begin == events.end() || end == events.end()) return phase;
    phase.found = true;
    phase.seconds = Seconds(end->time - begin->time);

    // The transfer's last acknowledgement not yet followed by its next request.
    // Display frames between the two count as wire time, and the time the
    // request waits behind them as the host's.
    const driver::BusEvent* lastRead = nullptr;
    const driver::BusEvent* deviceStart = nullptr;
    const driver::BusEvent* queuedUnread = nullptr;
    int displayFrames = 0;  // since the last acknowledgement
    int readsArmed = 1;  // the port's continuous read, armed before the phase
    bool afterLastErase = false;
    std::size_t erasesLeft = static_cast<std::size_t>(std::count_if(begin, end, [](const auto& e) {
        return e.kind == Kind::ReadCompleted && IsIt(e, kAckErase);
    }));
    for (auto it = begin; it != end + 1; ++it) {
        const driver::BusEvent& e = *it;
        switch (e.kind) {
            case Kind::WriteSubmitted:
                phase.wireBytes += e.bytes;
                if (!IsIt(e)) {
                    ++displayFrames;
                    break;
                }
                if (lastRead != nullptr) {
                    const double gap = Seconds(e.time - lastRead->time);
                    if (afterLastErase) {
                        phase.fixedWait = gap;
                        afterLastErase = false;
                    } else {
                        phase.turnaround.push_back(gap * 1e6);
                        (displayFrames > 0 ? phase.behindDisplay : phase.plain)
                            .push_back(gap * 1e6);
                    }
                }
                lastRead = nullptr;
                displayFrames = 0;
                break;
            case Kind::ReadCompleted:
                phase.wireBytes += e.bytes;
                --readsArmed;
                if (IsIt(e)) lastRead = &e;
                if (IsIt(e, kAckErase) && --erasesLeft == 0) afterLastErase = true;
                break;
            case Kind::ReadSubmitted:
                ++readsArmed;
                if (queuedUnread != nullptr)
                    phase.rearmWait += Seconds(e.time - queuedUnread->time);
                queuedUnread = nullptr;
                break;
            case Kind::DataQueued:
                if (readsArmed <= 0 && queuedUnread == nullptr) queuedUnread = &e;
                break;
            case Kind::DeviceStart:
                deviceStart = &e;
                break;
            case Kind::DeviceEnd:
                if (deviceStart != nullptr) phase.device += Seconds(e.time - deviceStart->time);
                deviceStart = nullptr;
                break;
        }
    }
    return phase;
}

// One update of `container` by a fresh program against a fresh instrument
// waiting in its update mode (an empty store), so that the update is mostly
// its transfer phase. The CPU time is the process's less the bus thread's
// (the bus and the instrument).
bool UpdateOnce(const Scenario& s, const Bytes& container, double& hostCpu,
                std::vector<driver::BusEvent>& events) {
    sim::TambyConfig config;
    config.maxMessageSize = s.maxMessageSize;
    config.linkRate = s.linkRate;
    config.rebootTime = std::chrono::milliseconds(10);
    Bench bench(config, Bytes{});
    auto program = bench.StartIdentified(container);
    if (!program->Identified()) {
        std::fprintf(stderr, "%s: instrument not identified\n", s.name);
        return false;
    }
    bench.Bus().RecordEvents(true);
    const double cpu0 = ProcessCpuSeconds();
    const auto bus0 = bench.Bus().ThreadCpuTime();
    const bool started = program->Engine().ProcessFile(
        container.data(), static_cast<std::uint32_t>(container.size()));
    const bool done =
        started &&
        bench.Run([&] { return program->ShowedSuccess() || !program->Engine().IsBusy(); },
                  program.get(), std::chrono::minutes(5));
    hostCpu = ProcessCpuSeconds() - cpu0 -
              std::chrono::duration<double>(bench.Bus().ThreadCpuTime() - bus0).count();
    events = bench.Bus().TakeEvents();
    bench.Bus().RecordEvents(false);
    if (!done || !program->ShowedSuccess()) {
        std::fprintf(stderr, "%s: update failed: %s\n", s.name, program->Progress().Last().c_str());
        return false;
    }
    return true;
}

bool RunTransfer(const Scenario& s) {
    const Bytes container = tools::WriteContainer(tools::DefaultContainer());
    double hostCpu = 0;
    std::vector<driver::BusEvent> events;
    if (!UpdateOnce(s, container, hostCpu, events)) return false;
    const Phase phase = Analyse(events);
    if (!phase.found) {
        std::fprintf(stderr, "%s: transfer phase not seen on the bus\n", s.name);
        return false;
    }
    // The same update of a one-chunk container: what the update costs
    // besides its bytes, taken away to give the CPU time per transferred MB.
    const Bytes small = Container(300, 1, 40000);
    double smallCpu = 0;
    if (!UpdateOnce(s, small, smallCpu, events)) return false;
    const double cpuPerMb =
        (hostCpu - smallCpu) * 1e6 / static_cast<double>(container.size() - small.size());
    const double mb = static_cast<double>(container.size()) / 1e6;
    const double wire =
        s.linkRate ? static_cast<double>(phase.wireBytes) / static_cast<double>(s.linkRate) : 0;
    double host = phase.rearmWait;
    for (double t : phase.turnaround) host += t * 1e-6;
    // The phase less the deliberate pause and the instrument's own work: the
    // host's time and the bus thread's own hops.
    const double hostAndBus = phase.seconds - phase.fixedWait - phase.device;
    std::printf(
        "{\"run\":\"%s\",\"link_rate\":%llu,\"message_size\":%u,\"bytes\":%zu,"
        "\"phase_s\":%.6f,\"fixed_wait_s\":%.6f,\"device_s\":%.6f,\"rearm_wait_s\":%.6f,"
        "\"wire_s\":%.6f,\"turnaround_s\":%.6f,\"requests\":%zu,"
        "\"turnaround_median_us\":%.2f,\"turnaround_p99_us\":%.2f,"
        "\"efficiency\":%.5f,\"host_mb_s\":%.1f,\"phase_mb_s\":%.1f,"
        "\"host_cpu_ms_per_mb\":%.3f,\"behind_display\":%zu,"
        "\"behind_display_median_us\":%.2f,\"plain_median_us\":%.2f}\n",
        s.name, static_cast<unsigned long long>(s.linkRate), s.maxMessageSize, container.size(),
        phase.seconds, phase.fixedWait, phase.device, phase.rearmWait, wire, host,
        phase.turnaround.size(), Percentile(phase.turnaround, 0.5),
        Percentile(phase.turnaround, 0.99), wire > 0 ? wire / (wire + host) : 0.0,
        host > 0 ? mb / host : 0.0, hostAndBus > 0 ? mb / hostAndBus : 0.0, cpuPerMb * 1e3,
        phase.behindDisplay.size(), Percentile(phase.behindDisplay, 0.5),
        Percentile(phase.plain, 0.5));
    std::fflush(stdout);
    return true;
}

// A whole update from the OS mode with the instrument's default reboot time
// and message size on a high-speed link, the manager's rescans left to run.
bool RunWhole() {
    const Bytes installed = Container(210, 600, 6u << 20);
    const Bytes container = tools::WriteContainer(tools::DefaultContainer());
    sim::TambyConfig config;
    config.linkRate = kHighSpeed;
    Bench bench(config, installed);
    auto program = bench.StartIdentified(container);
    if (!program->Identified()) {
        std::fprintf(stderr, "whole: instrument not identified\n");
        return false;
    }
    bench.Bus().RecordEvents(true);
    const auto t0 = Clock::now();
    const bool done =
        program->Engine().ProcessFile(container.data(),
                                      static_cast<std::uint32_t>(container.size())) &&
        bench.Run([&] { return program->ShowedSuccess() || !program->Engine().IsBusy(); }, nullptr,
                  std::chrono::minutes(5));
    const double seconds = Seconds(Clock::now() - t0);
    const Phase phase = Analyse(bench.Bus().TakeEvents());
    bench.Bus().RecordEvents(false);
    if (!done || !program->ShowedSuccess() || !phase.found) {
        std::fprintf(stderr, "whole: update failed: %s\n", program->Progress().Last().c_str());
        return false;
    }
    // The program's own fixed waits in one update from the OS mode: the pause
    // after erasing, and for each of the two returns of the instrument (into
    // the update mode, into the new OS) the rescan and the pause after
    // arming the first read.
    const double fixed = 0.050 + 2 * (0.250 + 0.050);
    const auto reboot = config.rebootTime.value_or(std::chrono::milliseconds(0));
    std::printf(
        "{\"run\":\"whole\",\"link_rate\":%llu,\"message_size\":%u,\"update_s\":%.3f,"
        "\"transfer_phase_s\":%.3f,\"fixed_waits_s\":%.3f,\"fixed_share\":%.4f,"
        "\"reboots_s\":%.3f}\n",
        static_cast<unsigned long long>(config.linkRate), config.maxMessageSize, seconds,
        phase.seconds, fixed, fixed / seconds, 2 * std::chrono::duration<double>(reboot).count());
    std::fflush(stdout);
    return true;
}

}  // namespace
}  // namespace tamby::test

int main(int argc, char** argv) {
    using namespace tamby::test;
    std::vector<std::string> runs(argv + 1, argv + argc);
    if (runs.empty()) runs = {"unlimited", "high", "full", "whole"};
    return RunOnEventLoop(argc, argv, [&] {
        int rc = 0;
        for (const std::string& run : runs) {
            bool ok = false;
            if (run == "unlimited") ok = RunTransfer({"unlimited", 0, 65558});
            if (run == "high") ok = RunTransfer({"high", kHighSpeed, 65558});
            if (run == "full") ok = RunTransfer({"full", kFullSpeed, 1046});
            if (run == "whole") ok = RunWhole();
            if (!ok) rc = 1;
        }
        return rc;
    });
}
