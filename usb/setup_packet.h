#pragma once

#include <cstdint>

#include "compat/usb_driver_contract.h"
#include "usbdef/chapter9.h"

namespace Torvin::USB {

// direction: 1 = device to host.
constexpr std::uint8_t kDeviceToHost = 1;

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
