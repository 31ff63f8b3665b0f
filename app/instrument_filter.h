#pragma once

#include "driver/device_profile.h"
#include "update/update_engine.h"
#include "usb/device_filter.h"

// The device the updater talks to: the Tamby (its product id), interface
// function 0. The window and the terminal mode open their port with it.
inline Torvin::USB::DeviceFilter InstrumentFilter() {
    Torvin::USB::DeviceFilter filter;
    filter.products = {tamby::driver::profile::kProductId};
    filter.function = 0;
    return filter;
}

// What the engine needs to know of that instrument: how long its reboots
// may keep it off the bus (the device profile's bound).
inline void FitEngineToInstrument(CUpdateEngine& engine) {
    engine.SetRebootTimeout(static_cast<int>(tamby::driver::profile::kRebootTimeout.count()));
}
