/*
 * Builds the setup packets of USB control transfers: standard descriptor requests and vendor
 * requests to the device or to one interface. Each builder fills every field, so nothing depends
 * on a packet's initial values.
 */
#include "usb/setup_packet.h"

namespace Torvin::USB {

namespace {

namespace spec = tamby::usb;

// Any value but 1 counts as host to device, whose direction bit is 0.
std::uint8_t DirectionBit(std::uint8_t direction) {
    return direction == kDeviceToHost ? spec::kRequestDeviceToHost : 0x00;
}

}  // namespace

SetupPacket DescriptorRequest(std::uint8_t direction, std::uint8_t type, std::uint8_t index,
                              std::uint16_t length, std::uint16_t languageId) {
    SetupPacket p;
    p.bmRequestType = DirectionBit(direction);
    p.bRequest =
        direction == kDeviceToHost ? spec::kRequestGetDescriptor : spec::kRequestSetDescriptor;
    // Type in the high byte, index in the low one: type 3, index 2 gives 0x0302.
    p.wValue = static_cast<std::uint16_t>(type << 8 | index);
    p.wIndex = type == spec::kDescriptorString ? languageId : 0;
    p.wLength = length;
    return p;
}

SetupPacket VendorDeviceRequest(std::uint8_t direction, std::uint8_t request, std::uint16_t length,
                                std::uint16_t value) {
    SetupPacket p;
    p.bmRequestType = DirectionBit(direction) | spec::kRequestTypeVendor;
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
    p.bmRequestType =
        DirectionBit(direction) | spec::kRequestTypeVendor | spec::kRequestRecipientInterface;
    p.bRequest = request;
    p.wValue = value;
    // With the interface as recipient, wIndex has to carry its number.
    p.wIndex = interfaceNumber;
    p.wLength = length;
    return p;
}

}  // namespace Torvin::USB
