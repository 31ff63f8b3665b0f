#include "usb/setup_packet.h"

namespace Torvin::USB {

namespace {
std::uint8_t DirectionBit(std::uint8_t direction) { return direction == 1 ? 0x80 : 0x00; }
}  // namespace

SetupPacket DescriptorRequest(std::uint8_t direction, std::uint8_t type, std::uint8_t index,
                              std::uint16_t length, std::uint16_t languageId) {
    SetupPacket p;
    p.bmRequestType = DirectionBit(direction);
    p.bRequest = direction == 1 ? 6 : 7;
    p.wValue = static_cast<std::uint16_t>(type << 8 | index);
    p.wIndex = type == kDescriptorTypeString ? languageId : 0;
    p.wLength = length;
    return p;
}

SetupPacket VendorDeviceRequest(std::uint8_t direction, std::uint8_t request, std::uint16_t length,
                                std::uint16_t value) {
    SetupPacket p;
    p.bmRequestType = DirectionBit(direction) | 0x40;
    p.bRequest = request;
    p.wValue = value;
    p.wIndex = 0;
    p.wLength = length;
    return p;
}

SetupPacket VendorInterfaceRequest(std::uint8_t direction, std::uint8_t request,
                                   std::uint16_t interfaceNumber, std::uint16_t length,
                                   std::uint16_t value) {
    SetupPacket p;
    p.bmRequestType = DirectionBit(direction) | 0x41;
    p.bRequest = request;
    p.wValue = value;
    p.wIndex = interfaceNumber;
    p.wLength = length;
    return p;
}

}  // namespace Torvin::USB
