#pragma once

#include "compat/device_file.h"

// The control codes of the maker's USB driver, all buffered and answered at
// once.

namespace tamby::driver {

constexpr DWORD DriverControlCode(DWORD function) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

// In: the event handle, 4 bytes, or 8 bytes zero-extended (WOW64 callers).
constexpr DWORD IOCTL_REGISTER_EVENT = DriverControlCode(0x800);
constexpr DWORD IOCTL_UNREGISTER_EVENT = DriverControlCode(0x801);
// Out: 16 bytes, one queued interrupt packet; 0 bytes when the queue is empty.
constexpr DWORD IOCTL_GET_EVENT_DATA = DriverControlCode(0x803);
// Out: up to 255 bytes of 8-bit text.
constexpr DWORD IOCTL_GET_DRIVER_NAME = DriverControlCode(0x820);
// Out: 1 byte, a string descriptor index.
constexpr DWORD IOCTL_GET_MANUFACTURER_INDEX = DriverControlCode(0x830);
constexpr DWORD IOCTL_GET_PRODUCT_INDEX = DriverControlCode(0x831);
constexpr DWORD IOCTL_GET_SERIAL_INDEX = DriverControlCode(0x832);
constexpr DWORD IOCTL_GET_INTERFACE_STRING_INDEX = DriverControlCode(0x833);
// Out: 2 bytes, the interface number, little-endian.
constexpr DWORD IOCTL_GET_INTERFACE_NUMBER = DriverControlCode(0x834);
// In: the 8-byte setup packet, followed by the data stage of a host-to-device
// request. Out: the data stage of a device-to-host request; bytes returned =
// its length.
constexpr DWORD IOCTL_CONTROL_TRANSFER = DriverControlCode(0x840);

static_assert(IOCTL_REGISTER_EVENT == 0x00222000);
static_assert(IOCTL_UNREGISTER_EVENT == 0x00222004);
static_assert(IOCTL_GET_EVENT_DATA == 0x0022200C);
static_assert(IOCTL_GET_DRIVER_NAME == 0x00222080);
static_assert(IOCTL_GET_MANUFACTURER_INDEX == 0x002220C0);
static_assert(IOCTL_GET_PRODUCT_INDEX == 0x002220C4);
static_assert(IOCTL_GET_SERIAL_INDEX == 0x002220C8);
static_assert(IOCTL_GET_INTERFACE_STRING_INDEX == 0x002220CC);
static_assert(IOCTL_GET_INTERFACE_NUMBER == 0x002220D0);
static_assert(IOCTL_CONTROL_TRANSFER == 0x00222100);

}  // namespace tamby::driver
