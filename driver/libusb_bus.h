#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/bus.h"
#include "driver/driver.h"

// The bus of real devices, through libusb: the devices of one vendor id with
// their interfaces, arrivals and departures from libusb's hotplug (or a
// rescan every second where the system has none), claimed interfaces and
// transfers completed on the backend's own event thread.

namespace tamby::driver {

class LibusbBus : public Bus {
public:
    // Null when libusb cannot be initialised; then `whyNot` (when given) gets
    // libusb's name for the error. libusb's own log goes to the driver's
    // trace, at the level TAMBY_LIBUSB_DEBUG gives (0 to 4, warnings when
    // unset).
    static std::shared_ptr<LibusbBus> Create(std::uint16_t vendorId = kVendorId,
                                             std::string* whyNot = nullptr);
    // Ends the event thread once the last claimed interface is gone, which
    // must not happen on that thread.
    ~LibusbBus() override;

    LibusbBus(const LibusbBus&) = delete;
    LibusbBus& operator=(const LibusbBus&) = delete;

    void Start(BusListener* listener) override;
    void Stop() override;
    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed) override;

    class Impl;

private:
    explicit LibusbBus(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tamby::driver
