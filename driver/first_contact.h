#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/bus.h"

// What the driver saw of the last device of the vendor that arrived: its
// descriptors, each control request it made of it with the answer and the
// time it took, and how its pipes behaved. The first-contact report checks it
// against the device profile; nothing here changes what the driver does.

namespace tamby::driver {

struct ControlSeen {
    SetupPacket setup;
    UsbStatus status = UsbStatus::Ok;
    std::vector<std::uint8_t> answer;  // the data stage of a device-to-host request
    std::chrono::microseconds took{0};
};

struct DeviceSeen {
    BusDeviceInfo device;               // with the configuration's bytes
    std::vector<ControlSeen> controls;  // in order; the first kKeptControls
    std::size_t bulkIn = 0;             // bulk-in transfers that brought data
    std::size_t bulkInFull = 0;         // ... of them, those that filled the buffer
    std::size_t bulkInBuffer = 0;       // the buffer's size
    std::size_t bulkOut = 0;            // bulk-out transfers taken
    std::size_t bulkOutTimedOut = 0;
    std::size_t bulkOutWholePackets = 0;     // ended with a zero-length packet
    bool answeredAfterWholePackets = false;  // data came in after the last of those
    std::size_t interruptPackets = 0;
    std::size_t interruptTooLong = 0;  // longer than the driver's packet
};

class FirstContact {
public:
    static constexpr std::size_t kKeptControls = 256;

    void Arrived(const BusDeviceInfo& device);
    void Control(BusDeviceId device, ControlSeen seen);
    void BulkIn(BusDeviceId device, UsbStatus status, std::size_t bytes, std::size_t buffer);
    void BulkOut(BusDeviceId device, UsbStatus status, bool wholePackets);
    void Interrupt(BusDeviceId device, std::size_t bytes, std::size_t packet);

    std::optional<DeviceSeen> Last() const;

private:
    // The last arrival's record, when `device` is it.
    DeviceSeen* Of(BusDeviceId device);

    mutable std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h): a leaf
    std::optional<DeviceSeen> last_;
};

}  // namespace tamby::driver
