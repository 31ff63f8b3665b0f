// tamby-update-demo: the updater as it ships, with the virtual bus as the
// driver's backend and one virtual Tamby, running an older OS, plugged in a
// second after start.
#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/embedded_image.h"
#include "app/image_transfer_app.h"
#include "app/system_sleep_watch.h"
#include "app/usb_access_notice.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"
#include "sim/tamby_on_bus.h"
#include "sim/virtual_tamby.h"
#include "tools/mkimage/image_writer.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

namespace {

// The instrument on the desk: OS 2.10 build 600 in its store.
std::shared_ptr<tamby::sim::VirtualTamby> MakeInstrument() {
    tamby::tools::ContainerSpec spec = tamby::tools::DefaultContainer();
    spec.regions[0].image.version = 210;
    spec.regions[0].image.build = 600;
    auto tamby = std::make_shared<tamby::sim::VirtualTamby>();
    tamby->LoadStore(tamby::tools::WriteContainer(spec));
    return tamby;
}

}  // namespace

int main(int argc, char** argv) {
    RegisterEmbeddedImage();

    auto bus = std::make_shared<tamby::driver::VirtualBus>();
    tamby::driver::SetTraceSink(
        [](const std::string& line) { wxLogTrace("usb", "%s", line.c_str()); });
    tamby::driver::Driver driver(bus);
    InstallUsbAccessNotice(driver);
    SystemSleepWatch sleepWatch;

    tamby::sim::TambyOnBus plug(*bus, MakeInstrument());
    // The cable goes in a second after start; the bus takes it from there.
    std::jthread plugger([&plug](std::stop_token stop) {
        std::mutex mutex;
        std::unique_lock lock(mutex);
        std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(1),
                                               [] { return false; });
        if (!stop.stop_requested()) plug.Plug();
    });

    const int code = wxEntry(argc, argv);
    plugger.request_stop();
    plugger.join();
    return code;
}
