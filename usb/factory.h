#pragma once

#include <cstdint>
#include <memory>

#include "usb/device_filter.h"
#include "usb/event_handler_ex.h"
#include "usb/factory_callback.h"

namespace Torvin::USB {

class CStreamDuplex;
class CUSBMan;

// Owns the USB manager, turns its device notifications into events for the
// head of its listener chain (streams, then ports, then its sink), and creates
// the streams that bind ports to devices.
class CFactory : public CEventHandlerEx, public IFactoryCallback {
public:
    static constexpr int kSlotCount = 20;

    // Creates the manager and schedules the first device scan.
    CFactory(wxEvtHandler* sink, int id);
    ~CFactory() override;

    // IFactoryCallback: each only posts an event.
    void OnDeviceArrived(std::int8_t slot) override;
    void OnDeviceRemoved(std::int8_t slot) override;
    void OnError(const USBResult& result) override;

    // A stream on the first present, matching, not excluded device that is not
    // open yet; without one, a stream that waits for such a device, or null
    // with noWait. `port` receives the stream's events. The caller owns the
    // stream.
    std::unique_ptr<CStreamDuplex> CreateStream(const DeviceFilter& filter, wxEvtHandler* port,
                                                int id, bool noWait);
    // Stream creation passes over this device from now on.
    void ExcludeDevice(std::int8_t slot);

    CUSBMan* GetManager() const { return manager_.get(); }

private:
    std::unique_ptr<CUSBMan> manager_;
};

}  // namespace Torvin::USB
