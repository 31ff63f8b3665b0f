#pragma once

#include <array>
#include <cstdint>

namespace Torvin::USB {

// A USB control setup packet as the driver takes it: 8 bytes, little-endian.
struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    std::array<std::uint8_t, 8> ToBytes() const;
};

// direction: 1 = device to host.
constexpr std::uint8_t kDeviceToHost = 1;
constexpr std::uint8_t kDescriptorTypeDevice = 1;
constexpr std::uint8_t kDescriptorTypeString = 3;

// GET_DESCRIPTOR (SET_DESCRIPTOR for host to device); the language id is used
// for string descriptors only.
SetupPacket DescriptorRequest(std::uint8_t direction, std::uint8_t type, std::uint8_t index,
                              std::uint16_t length, std::uint16_t languageId);

// Vendor request addressed to the device.
SetupPacket VendorDeviceRequest(std::uint8_t direction, std::uint8_t request, std::uint16_t length,
                                std::uint16_t value);

// Vendor request addressed to an interface of the device.
SetupPacket VendorInterfaceRequest(std::uint8_t direction, std::uint8_t request,
                                   std::uint16_t interfaceNumber, std::uint16_t length,
                                   std::uint16_t value);

}  // namespace Torvin::USB
