#pragma once

namespace Torvin::USB {
class CUSBDeviceInfo;
class CPortUSB;
}  // namespace Torvin::USB

// What the update engine asks of its port beyond the message layer: whether
// a device is open, and its record. The USB port answers through
// CPortUSBState; tests answer for a scripted port.
class IPortState {
public:
    virtual ~IPortState() = default;
    virtual bool IsOpen() const = 0;
    // The current device's record, or null while no device is open.
    virtual const Torvin::USB::CUSBDeviceInfo* GetDeviceInfo() const = 0;
};
