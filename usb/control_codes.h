#pragma once

#include "compat/windows.h"

namespace Torvin::USB {

// Control codes of the maker's USB driver, all METHOD_BUFFERED and
// FILE_ANY_ACCESS on FILE_DEVICE_UNKNOWN, all completed at once.
constexpr DWORD DriverCode(DWORD function) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

// In: the event handle (4 bytes, or 8 zero-extended under WOW64).
constexpr DWORD IOCTL_REGISTER_EVENT = DriverCode(0x800);
constexpr DWORD IOCTL_UNREGISTER_EVENT = DriverCode(0x801);
// Out: one 16-byte interrupt packet; 0 bytes when none is queued.
constexpr DWORD IOCTL_GET_EVENT_DATA = DriverCode(0x803);
// Out: up to 255 bytes of 8-bit text.
constexpr DWORD IOCTL_GET_DRIVER_NAME = DriverCode(0x820);
// Out: 1 byte, the index of a string descriptor.
constexpr DWORD IOCTL_GET_MANUFACTURER_INDEX = DriverCode(0x830);
constexpr DWORD IOCTL_GET_PRODUCT_INDEX = DriverCode(0x831);
constexpr DWORD IOCTL_GET_SERIAL_INDEX = DriverCode(0x832);
constexpr DWORD IOCTL_GET_INTERFACE_STRING_INDEX = DriverCode(0x833);
// Out: 2 bytes, the USB interface number of the handle (little-endian).
constexpr DWORD IOCTL_GET_INTERFACE_NUMBER = DriverCode(0x834);
// In: the 8-byte setup packet; out: the data stage.
constexpr DWORD IOCTL_CONTROL_TRANSFER = DriverCode(0x840);

static_assert(IOCTL_REGISTER_EVENT == 0x00222000);
static_assert(IOCTL_UNREGISTER_EVENT == 0x00222004);
static_assert(IOCTL_GET_EVENT_DATA == 0x0022200C);
static_assert(IOCTL_GET_DRIVER_NAME == 0x00222080);
static_assert(IOCTL_GET_MANUFACTURER_INDEX == 0x002220C0);
static_assert(IOCTL_GET_INTERFACE_NUMBER == 0x002220D0);
static_assert(IOCTL_CONTROL_TRANSFER == 0x00222100);

}  // namespace Torvin::USB
