#include "usb/product_table.h"

namespace Torvin::USB {

const std::array<InterfaceClass, 4> kInterfaceClasses = {{
    {{0xCB3ED981, 0x6125, 0x4047, {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}},
     {"Morvath Generic USB Driver", 3, true, "Control"}},
    {{0x5A4DCD0E, 0xA5FA, 0x4778, {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}},
     {"Morvath Generic Trace USB Driver", 0xFFFF, true, "Trace"}},
    {{0x6CDCE742, 0x8951, 0x4892, {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}},
     {"Sorvel Gantry Q7", 2, true, "Control"}},
    {{0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}},
     {"Sorvel Pavane", 1, false, "Control"}},
}};

const GUID& GenericInterfaceClass() { return kInterfaceClasses[0].guid; }

const InterfaceClass* FindInterfaceClass(const GUID& guid) {
    for (const auto& c : kInterfaceClasses) {
        if (c.guid == guid) return &c;
    }
    return nullptr;
}

}  // namespace Torvin::USB
