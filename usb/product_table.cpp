/*
 * Holds the fixed table that leads from a driver interface class to the defaults its devices'
 * identification starts from, searched in order.
 */
#include "usb/product_table.h"

#include "compat/usb_driver_contract.h"

namespace Torvin::USB {

const std::array<InterfaceClass, 4> kInterfaceClasses = {{
    {kDriverClassGeneric, {"Morvath Generic USB Driver", 3, true, "Control"}},
    {kDriverClassTrace, {"Morvath Generic Trace USB Driver", 0xFFFF, true, "Trace"}},
    {kDriverClassGantry, {"Sorvel Gantry Q7", 2, true, "Control"}},
    {kDriverClassPavane, {"Sorvel Pavane", 1, false, "Control"}},
}};

// Relies on the generic class staying the first table entry.
const GUID& GenericInterfaceClass() { return kInterfaceClasses[0].guid; }

const InterfaceClass* FindInterfaceClass(const GUID& guid) {
    for (const auto& c : kInterfaceClasses) {
        if (c.guid == guid) return &c;
    }
    return nullptr;
}

}  // namespace Torvin::USB
