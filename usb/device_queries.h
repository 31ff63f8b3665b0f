#pragma once

#include <cstdint>
#include <string>

#include "compat/windows.h"

namespace Torvin::USB {

// Synchronous queries of an opened device interface through the driver's
// control codes. Each returns whether it succeeded and writes its output only
// then, so a failed query leaves the caller's field as it was. Texts are the
// device's 8-bit bytes.

constexpr std::uint32_t kStringCapacity = 255;

// idVendor and idProduct of the device descriptor.
bool QueryDeviceDescriptor(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId);

// The string descriptor whose index the driver reports through
// indexControlCode (one of the four string index codes); UTF-16 units are
// reduced to their low byte.
bool QueryStringDescriptor(HANDLE device, DWORD indexControlCode, std::string& text);

// Vendor requests answered with exactly 2 or 4 little-endian bytes.
bool QueryVendorWord(HANDLE device, std::uint8_t request, std::uint16_t& value);
bool QueryVendorDword(HANDLE device, std::uint8_t request, std::uint32_t& value);
bool QueryInterfaceVendorWord(HANDLE device, std::uint8_t request, std::uint16_t interfaceNumber,
                              std::uint16_t& value);

// The text answer (up to 255 bytes) of vendor request 6 to an interface.
bool QueryInterfaceDescription(HANDLE device, std::uint16_t interfaceNumber, std::string& text);

bool QueryDriverName(HANDLE device, std::string& name);
bool QueryInterfaceNumber(HANDLE device, std::uint16_t& interfaceNumber);

}  // namespace Torvin::USB
