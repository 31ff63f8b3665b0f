// tamby-update: the updater with the OS image built into it.
#include <wx/log.h>

#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/embedded_image.h"
#include "app/run_program.h"
#include "app/terminal_app.h"
#include "app/usb_access_notice.h"
#include "app/usb_recording.h"
#include "driver/driver.h"
#include "driver/libusb_bus.h"
#include "driver/usb_subsystem.h"
#include "driver/virtual_bus.h"

int main(int argc, char** argv) {
    // A program built without an image still starts; the window says that the
    // resource is missing.
    RegisterEmbeddedImage();

    const CommandLine line = ParseCommandLine({argv + 1, argv + argc}, nullptr);
    if (const auto code = AnswerCommandLine(line, "tamby-update", nullptr)) return *code;

    // The user-space USB driver, installed before the USB objects look for
    // it: real instruments through libusb. Where the system has no USB, the
    // program says so, over a bus without devices.
    FollowTraceRequest();
    tamby::driver::SetTraceSink(
        [](const std::string& text) { wxLogTrace("usb", "%s", text.c_str()); });
    std::string noUsb;
    std::shared_ptr<tamby::driver::Bus> bus =
        tamby::driver::LibusbBus::Create(tamby::driver::kVendorId, &noUsb);
    if (bus) noUsb = tamby::driver::UsbSubsystemMissing();
    if (!bus) bus = std::make_shared<tamby::driver::VirtualBus>();
    UsbRecording recording;
    if (!recording.Start(line, "tamby-update", bus)) return 2;
    int code;
    {
        tamby::driver::Driver driver(bus);
        InstallUsbAccessNotice(driver);
        if (!noUsb.empty()) ShowUsbUnavailable(noUsb);
        code = RunProgram(line, "tamby-update", argv[0], [&driver] {
            const auto check = driver.CheckProfile();
            return Diagnosis{check.seen, check.differs, check.text};
        });
    }
    recording.Finish("tamby-update");
    return code;
}
