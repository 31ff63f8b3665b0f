// tamby-update-demo: the updater as it ships, with the virtual bus as the
// driver's backend and one virtual Tamby, running an older OS, plugged in a
// second after start, with the faults the command line switches on.
#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
#include "sim/tamby_on_bus.h"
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

const DemoFaults kFaults{
    [](std::string_view text) { return tamby::sim::ParseFault(text).error; },
    [] { return tamby::sim::FaultHelp(); },
};

}  // namespace

int main(int argc, char** argv) {
    RegisterEmbeddedImage();

    const CommandLine line = ParseCommandLine({argv + 1, argv + argc}, &kFaults);
    if (const auto code = AnswerCommandLine(line, "tamby-update-demo", &kFaults)) return *code;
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

        tamby::sim::TambyOnBus plug(*bus, MakeInstrument(line.faults));
        // The cable goes in a second after start; the bus takes it from there.
        std::jthread plugger([&plug](std::stop_token stop) {
            std::mutex mutex;
            std::unique_lock lock(mutex);
            std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(1),
                                                   [] { return false; });
            if (!stop.stop_requested()) plug.Plug();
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
