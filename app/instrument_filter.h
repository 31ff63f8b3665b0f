#pragma once

#include "usb/device_filter.h"

// The device the updater talks to: the Tamby (product 5), interface
// function 0. The window and the terminal mode open their port with it.
inline Torvin::USB::DeviceFilter InstrumentFilter() {
    Torvin::USB::DeviceFilter filter;
    filter.products = {5};
    filter.function = 0;
    return filter;
}
