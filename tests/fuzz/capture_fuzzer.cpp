// The capture a recorded instrument is played back from, from the input:
// read as a pcap file (libpcap, then usbmon's header of every record), made
// into the replay script, and played with the program's side of it, each
// request once as the capture holds it and once changed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/recorded_instrument.h"
#include "sim/replay_script.h"
#include "sim/usbmon_capture.h"

using namespace tamby::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (stream == nullptr) return 0;
    std::string error;
    const auto records = ReadCapture(stream, error);
    if (!records) return 0;
    auto script = BuildScript(*records, error);
    if (!script) return 0;
    const std::vector<ReplayStep> steps = script->steps;
    RecordedInstrument instrument(std::move(*script), [](const std::string&) {});
    (void)instrument.DeviceDescriptor();
    (void)instrument.Interfaces();
    std::vector<std::uint8_t> answer;
    for (const ReplayStep& step : steps) {
        if (step.kind == ReplayStep::Kind::Control) {
            instrument.ControlRequest(step.setup, step.sent, answer);
        } else if (step.kind == ReplayStep::Kind::BulkOut) {
            instrument.OnBulkOut(0, step.sent);
        }
    }
    // A request after the capture's last one, then a changed one.
    std::vector<std::uint8_t> changed =
        steps.empty() ? std::vector<std::uint8_t>{} : steps.back().sent;
    changed.push_back(0);
    instrument.OnBulkOut(0, changed);
    instrument.ControlRequest({0xC0, 4, 0, 0, 2}, {}, answer);
    return 0;
}
