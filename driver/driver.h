#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compat/usb_driver_contract.h"
#include "compat/win_types.h"
#include "driver/bus.h"
#include "driver/device_profile.h"
#include "driver/driver_trace.h"
#include "driver/profile_check.h"

// The maker's USB driver in user space. It binds to the devices of the
// maker's vendor id on a bus, serves each of their vendor-specific interfaces
// as a device interface of the generic class, and answers the driver's control
// codes, the bulk pipes (ReadFile, WriteFile) and CancelIo on the handles that
// CreateFileA opens on them.

namespace tamby::driver {

constexpr std::uint16_t kVendorId = profile::kVendorId;

// What IOCTL_GET_DRIVER_NAME answers.
inline constexpr char kDriverName[] = "TAMBYUSB user-space driver";

// Interrupt packets kept per open handle; older ones are dropped beyond this.
constexpr std::size_t kInterruptQueueLimit = 1024;

// Installing the driver: registers it as compat's device provider and starts
// the bus. Device arrivals and departures are broadcast as WM_DEVICECHANGE.
// One driver at a time. Destruction stops the bus and uninstalls the driver;
// handles still open then fail with ERROR_DEVICE_NOT_CONNECTED.
class Driver {
public:
    explicit Driver(std::shared_ptr<Bus> bus, std::uint16_t vendorId = kVendorId);
    ~Driver();

    // Told, on the bus's thread, of each arrival of a device of the vendor
    // that this process may not open (the system's permissions). Such a device
    // is listed like any other; opening it fails with ERROR_PRIVILEGE_NOT_HELD. A
    // refusal that came before the handler is passed to it at once.
    using InaccessibleHandler = std::function<void(const std::string& description)>;
    void SetInaccessibleHandler(InaccessibleHandler handler);

    // The first-contact report on the last device of the vendor that arrived:
    // the device profile against its descriptors and what its requests and
    // transfers did so far.
    ProfileCheck CheckProfile() const;

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace tamby::driver
