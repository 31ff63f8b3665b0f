// tamby-update-demo: the updater as it ships, with the virtual bus as the
// driver's backend and one virtual Tamby, running an older OS, plugged in a
// second after start, with the faults the command line switches on.
#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/embedded_image.h"
#include "app/run_program.h"
#include "app/terminal_app.h"
#include "app/usb_access_notice.h"
#include "app/usb_recording.h"
#include "comm/timeout_handler.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"
#include "sim/fault_notation.h"
#include "sim/recorded_instrument.h"
#include "sim/replay_script.h"
#include "sim/tamby_on_bus.h"
#include "sim/usbmon_capture.h"
#include "sim/virtual_tamby.h"
#include "tools/mkimage/image_writer.h"

namespace {

// The instrument on the desk: OS 2.10 build 600 in its store.
std::shared_ptr<tamby::sim::VirtualTamby> MakeInstrument(const std::vector<std::string>& faults) {
    tamby::tools::ContainerSpec spec = tamby::tools::DefaultContainer();
    spec.regions[0].image.version = 210;
    spec.regions[0].image.build = 600;
    auto tamby = std::make_shared<tamby::sim::VirtualTamby>();
    tamby->LoadStore(tamby::tools::WriteContainer(spec));
    for (const std::string& fault : faults) tamby->AddFault(*tamby::sim::ParseFault(fault).fault);
    return tamby;
}

// The instrument a capture holds, played back; null after saying why not.
std::shared_ptr<tamby::sim::RecordedInstrument> LoadReplay(const std::string& path) {
    std::string error;
    auto records = tamby::sim::ReadCapture(path, error);
    std::optional<tamby::sim::ReplayScript> script;
    if (records) script = tamby::sim::BuildScript(*records, error);
    if (!script) {
        std::fprintf(stderr, "tamby-update-demo: --replay %s: %s\n", path.c_str(), error.c_str());
        return nullptr;
    }
    return std::make_shared<tamby::sim::RecordedInstrument>(
        std::move(*script), [](const std::string& text) { ShowReplayMismatch(text); });
}

const DemoFaults kFaults{
    [](std::string_view text) { return tamby::sim::ParseFault(text).error; },
    [] { return tamby::sim::FaultHelp(); },
};

}  // namespace

int main(int argc, char** argv) {
    RegisterEmbeddedImage();

    const CommandLine line = ParseCommandLine({argv + 1, argv + argc}, &kFaults);
    if (const auto code = AnswerCommandLine(line, "tamby-update-demo", &kFaults)) return *code;
    if (std::string error; !line.image.empty() && !RegisterImageFile(line.image, error)) {
        std::fprintf(stderr, "tamby-update-demo: --image %s: %s\n", line.image.c_str(),
                     error.c_str());
        return 2;
    }
    std::shared_ptr<tamby::sim::RecordedInstrument> recorded;
    if (!line.replay.empty() && !(recorded = LoadReplay(line.replay))) return 2;
    // 20 s for each reply becomes 2 s.
    if (line.fastTimeouts) Torvin::Comm::CTimeoutHandler::SetTimeDivisor(10);

    FollowTraceRequest();
    auto bus = std::make_shared<tamby::driver::VirtualBus>();
    tamby::driver::SetTraceSink(
        [](const std::string& text) { wxLogTrace("usb", "%s", text.c_str()); });
    std::shared_ptr<tamby::driver::Bus> driverBus = bus;
    UsbRecording recording;
    if (!recording.Start(line, "tamby-update-demo", driverBus)) return 2;
    int code;
    {
        tamby::driver::Driver driver(driverBus);
        InstallUsbAccessNotice(driver);

        // The virtual Tamby, or the one a capture holds.
        std::unique_ptr<tamby::sim::TambyOnBus> tamby;
        if (!recorded) {
            tamby = std::make_unique<tamby::sim::TambyOnBus>(*bus, MakeInstrument(line.faults));
        }
        // The cable goes in a second after start; the bus takes it from there.
        std::jthread plugger([&](std::stop_token stop) {
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(1),
                                                   [] { return false; });
            if (stop.stop_requested()) return;
            if (tamby) {
                tamby->Plug();
            } else {
                bus->Plug(recorded);
            }
        });

        code = RunProgram(line, "tamby-update-demo", argv[0], [&driver] {
            const auto check = driver.CheckProfile();
            return Diagnosis{check.seen, check.differs, check.text};
        });
        plugger.request_stop();
        plugger.join();
    }
    recording.Finish("tamby-update-demo");
    return code;
}
