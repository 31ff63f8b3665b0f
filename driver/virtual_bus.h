#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/bus.h"
#include "driver/virtual_bus_events.h"
#include "driver/virtual_device.h"

// A USB bus inside the process: device models plugged in and out at run time,
// every transfer and every call of a model on the bus's own thread, with an
// optional link rate and a latency per device.

namespace tamby::driver {

class VirtualBus : public Bus {
public:
    VirtualBus();
    // Unplugs every device and ends the bus thread.
    ~VirtualBus() override;

    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // Connects a device; every transfer of it finishes `latency` later than
    // the link alone allows. Returns the id of this connection.
    BusDeviceId Plug(std::shared_ptr<VirtualDevice> device,
                     std::chrono::microseconds latency = std::chrono::microseconds(0));

    // Disconnects a device (no-op for an id that is not connected). When it
    // returns, the device's transfers have finished with NoDevice and the
    // listener has been told. Must not be called on the bus thread.
    void Unplug(BusDeviceId id);

    // Bytes per second that the bus carries, shared by all transfers; 0 (the
    // default) carries everything at once.
    void SetLinkRate(std::uint64_t bytesPerSecond);

    // How long the host waits for an unanswered control request and for a
    // bulk-out transfer the device does not take; the device profile's
    // timeouts by default.
    void SetTimeouts(std::chrono::milliseconds control, std::chrono::milliseconds bulkOut);

    // Returns once everything queued on the bus thread so far has run.
    void Flush();

    // Measurement: while on, every bulk transfer step is timed and kept
    // (turning it on forgets what was kept). Off by default; when off it
    // costs one relaxed atomic load per step.
    void RecordEvents(bool on);
    std::vector<BusEvent> TakeEvents();
    // CPU time the bus thread (the bus and its device models) has used.
    std::chrono::nanoseconds ThreadCpuTime();

    void Start(BusListener* listener) override;
    void Stop() override;
    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed) override;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tamby::driver
