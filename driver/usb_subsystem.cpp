// Whether the running kernel has USB at all, from sysfs: no libusb here, so
// the answer holds whichever bus backend runs.
#include "driver/usb_subsystem.h"

#include <unistd.h>

#include "driver/driver_trace.h"

namespace tamby::driver {

std::string UsbSubsystemMissing(const std::string& sysfs) {
    const std::string bus = sysfs + "/bus/usb";
    if (access(bus.c_str(), F_OK) == 0) return {};
    const std::string reason = "the running kernel has no USB subsystem: " + bus + " is missing";
    Trace("libusb: %s", reason.c_str());
    return reason;
}

}  // namespace tamby::driver
