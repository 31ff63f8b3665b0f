#pragma once

#include <string>

namespace tamby::driver {

// Why this system has no USB at all, empty when it has: a kernel without the
// USB subsystem (no <sysfs>/bus/usb, as in many containers and virtual
// machines), where libusb starts but never sees a device. Traced.
std::string UsbSubsystemMissing(const std::string& sysfs = "/sys");

}  // namespace tamby::driver
