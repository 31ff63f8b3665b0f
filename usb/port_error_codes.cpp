/*
 * Shifts USB result codes by a fixed offset into a port code range and back. Nonzero codes outside
 * 1 to 32 collapse to one value: USB code 40 becomes 45, which comes back as 34.
 */
#include "usb/port_error_codes.h"

namespace Torvin::USB {

namespace {
constexpr std::int32_t kOffset = 12;
constexpr std::int32_t kLastMappedUSBCode = 32;
constexpr std::uint32_t kUnmappedPortCode = 45;
constexpr std::int32_t kUnknownUSBCode = 34;
}  // namespace

std::uint32_t PortCodeFromUSBCode(std::int32_t usbCode) {
    if (usbCode == 0) return 0;
    if (usbCode >= 1 && usbCode <= kLastMappedUSBCode) {
        return static_cast<std::uint32_t>(usbCode + kOffset);
    }
    return kUnmappedPortCode;
}

std::int32_t USBCodeFromPortCode(std::uint32_t portCode) {
    if (portCode == 0) return 0;
    if (portCode >= 1 + kOffset && portCode <= kLastMappedUSBCode + kOffset) {
        return static_cast<std::int32_t>(portCode) - kOffset;
    }
    return kUnknownUSBCode;
}

}  // namespace Torvin::USB
