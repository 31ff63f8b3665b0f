#pragma once

#include <array>

#include "compat/windows.h"
#include "usb/usb_device_info.h"

namespace Torvin::USB {

// An interface class of the maker's driver and the defaults its devices are
// identified from.
struct InterfaceClass {
    GUID guid;
    ProductDefaults defaults;
};

// The classes the program knows, in enumeration order.
extern const std::array<InterfaceClass, 4> kInterfaceClasses;

// The generic class, under which the driver exposes every vendor-specific
// interface.
const GUID& GenericInterfaceClass();

// Null for a class outside the table.
const InterfaceClass* FindInterfaceClass(const GUID& guid);

}  // namespace Torvin::USB
