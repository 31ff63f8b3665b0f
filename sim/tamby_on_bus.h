#pragma once

#include <chrono>
#include <memory>

#include "driver/virtual_bus.h"
#include "sim/virtual_tamby.h"

// Plugs a virtual Tamby into the virtual bus. Its reboots leave the bus and
// come back on the bus's own timers; an instrument whose reboot time is empty
// stays away until Plug() is called again.

namespace tamby::sim {

class TambyOnBus {
public:
    TambyOnBus(driver::VirtualBus& bus, std::shared_ptr<VirtualTamby> tamby,
               std::chrono::microseconds latency = std::chrono::microseconds(0));
    // Unplugs it.
    ~TambyOnBus();

    TambyOnBus(const TambyOnBus&) = delete;
    TambyOnBus& operator=(const TambyOnBus&) = delete;

    // Connects it now, with its link rate on the bus; nothing when it is
    // connected already.
    void Plug();
    // Disconnects it; when this returns the bus has seen it leave.
    void Unplug();

    VirtualTamby& Tamby() { return *tamby_; }

private:
    driver::VirtualBus& bus_;
    std::shared_ptr<VirtualTamby> tamby_;
    std::chrono::microseconds latency_;
};

}  // namespace tamby::sim
