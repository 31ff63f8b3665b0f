// The updater as it starts, built for the start-up benchmark only: the same
// main as the shipped program, with an application object that reports once
// the window is shown (the embedded image checked and its version shown) and
// then ends.
#include <wx/app.h>

#include <memory>

#include "app/embedded_image.h"
#include "app/image_transfer_app.h"
#include "app/usb_access_notice.h"
#include "driver/driver.h"
#include "driver/libusb_bus.h"
#include "driver/virtual_bus.h"
#include "tests/bench/startup_report.h"

namespace {

class StartupApp : public CImageTransferApp {
public:
    bool OnInit() override {
        if (!CImageTransferApp::OnInit()) return false;
        tamby::bench::ReportWhenShownAndExit();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(StartupApp);

int main(int argc, char** argv) {
    RegisterEmbeddedImage();
    std::shared_ptr<tamby::driver::Bus> bus = tamby::driver::LibusbBus::Create();
    if (!bus) bus = std::make_shared<tamby::driver::VirtualBus>();
    tamby::driver::Driver driver(bus);
    InstallUsbAccessNotice(driver);
    return wxEntry(argc, argv);
}
