#pragma once

#include <cstdint>

#include "usb/usb_result.h"

namespace Torvin::USB {

// The USB manager's one listener: device arrivals, removals and discovery
// failures.
class IFactoryCallback {
public:
    // A new interface was identified and stored in the slot; GUI thread.
    virtual void OnDeviceArrived(std::int8_t slot) = 0;
    // The slot's interface disappeared; the slot is already closed and free.
    // GUI thread.
    virtual void OnDeviceRemoved(std::int8_t slot) = 0;
    // Discovery failed (GUI thread, codes 12 and 16) or the event listener
    // thread gave up (code 15, on that thread).
    virtual void OnError(const USBResult& result) = 0;

protected:
    ~IFactoryCallback() = default;
};

}  // namespace Torvin::USB
