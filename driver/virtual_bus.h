#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/bus.h"
#include "driver/virtual_device.h"

// A USB bus inside the process: device models plugged in and out at run time,
// every transfer and every call of a model on the bus's own thread, with an
// optional link rate and a latency per device.

namespace tamby::driver {

// One timed step of a bulk transfer, kept while the bus records them.
struct BusEvent {
    enum class Kind : std::uint8_t {
        WriteSubmitted,  // the host submitted a bulk-out transfer
        DeviceStart,     // the device model starts handling a bulk-out frame
        DeviceEnd,       // ... and has finished with it
        DataQueued,      // the device model queued bulk-in data
        ReadSubmitted,   // the host submitted a bulk-in transfer
        ReadCompleted,   // a bulk-in transfer completes: its callback is called next
    };
    Kind kind;
    std::chrono::steady_clock::time_point time;
    std::uint32_t bytes = 0;
    std::array<std::uint8_t, 16> head{};  // the first bytes of the data, zero-padded
};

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
