#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "compat/windows.h"
#include "usbdef/chapter9.h"

// The contract of the maker's USB driver, as its SDK header gives it to both
// sides: the program that talks to the driver and the driver itself. The
// interface classes it exposes devices under, its control codes with their
// buffers, and the setup packet that IOCTL_CONTROL_TRANSFER carries. Every
// control code is completed at once (the program calls them synchronously).

// Interface classes, in the order the program enumerates them. The driver
// exposes every vendor-specific interface under the generic class.
constexpr GUID kDriverClassGeneric = {
    0xCB3ED981, 0x6125, 0x4047, {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}};
constexpr GUID kDriverClassTrace = {
    0x5A4DCD0E, 0xA5FA, 0x4778, {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}};
constexpr GUID kDriverClassGantry = {
    0x6CDCE742, 0x8951, 0x4892, {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}};
constexpr GUID kDriverClassPavane = {
    0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}};

constexpr DWORD DriverControlCode(DWORD function) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

// In: the event handle, 4 bytes, or 8 bytes zero-extended (WOW64 callers).
constexpr DWORD IOCTL_REGISTER_EVENT = DriverControlCode(0x800);
constexpr DWORD IOCTL_UNREGISTER_EVENT = DriverControlCode(0x801);
// Out: one queued interrupt packet of kEventDataSize bytes; 0 bytes when the
// queue is empty.
constexpr DWORD IOCTL_GET_EVENT_DATA = DriverControlCode(0x803);
// Out: up to 255 bytes of 8-bit text.
constexpr DWORD IOCTL_GET_DRIVER_NAME = DriverControlCode(0x820);
// Out: 1 byte, a string descriptor index.
constexpr DWORD IOCTL_GET_MANUFACTURER_INDEX = DriverControlCode(0x830);
constexpr DWORD IOCTL_GET_PRODUCT_INDEX = DriverControlCode(0x831);
constexpr DWORD IOCTL_GET_SERIAL_INDEX = DriverControlCode(0x832);
constexpr DWORD IOCTL_GET_INTERFACE_STRING_INDEX = DriverControlCode(0x833);
// Out: 2 bytes, the interface number the handle is bound to, little-endian.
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

// The size of one interrupt packet as IOCTL_GET_EVENT_DATA hands it out.
constexpr std::size_t kEventDataSize = 16;
// The output buffer the program gives IOCTL_GET_DRIVER_NAME.
constexpr std::size_t kDriverNameCapacity = 255;

// A USB control setup packet: 8 bytes, multi-byte fields little-endian.
struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    static constexpr std::size_t kSize = 8;

    constexpr bool DeviceToHost() const {
        return (bmRequestType & tamby::usb::kRequestDeviceToHost) != 0;
    }

    constexpr std::array<std::uint8_t, kSize> ToBytes() const {
        return {bmRequestType,
                bRequest,
                static_cast<std::uint8_t>(wValue),
                static_cast<std::uint8_t>(wValue >> 8),
                static_cast<std::uint8_t>(wIndex),
                static_cast<std::uint8_t>(wIndex >> 8),
                static_cast<std::uint8_t>(wLength),
                static_cast<std::uint8_t>(wLength >> 8)};
    }

    // Null when fewer than 8 bytes are given.
    static constexpr std::optional<SetupPacket> FromBytes(std::span<const std::uint8_t> bytes) {
        if (bytes.size() < kSize) return std::nullopt;
        const auto word = [&](std::size_t at) {
            return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
        };
        return SetupPacket{bytes[0], bytes[1], word(2), word(4), word(6)};
    }
};
