#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// USB descriptors, setup packets and transfer outcomes, shared by the driver,
// its bus backends and the device models behind them.

namespace tamby::driver {

// Outcome of a USB request or transfer.
enum class UsbStatus {
    Ok,
    Stall,      // the device refused the request
    NoDevice,   // the device has left the bus
    Cancelled,  // cancelled by the host
    Busy,       // the interface is claimed by someone else
    Timeout,
    Overflow,  // the device sent more than the buffer holds
    Error,     // any other failure
};

// Standard 8-byte setup packet; multi-byte fields little-endian on the wire.
struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    std::array<std::uint8_t, 8> ToBytes() const;
    // Null when fewer than 8 bytes are given.
    static std::optional<SetupPacket> FromBytes(std::span<const std::uint8_t> bytes);
};

constexpr std::uint8_t kRequestGetDescriptor = 6;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorInterface = 4;
constexpr std::uint8_t kDescriptorEndpoint = 5;
constexpr std::uint8_t kClassVendorSpecific = 0xFF;
constexpr std::uint16_t kLanguageEnglishUS = 0x0409;

struct UsbDeviceDescriptor {
    std::uint16_t bcdUSB = 0x0200;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bDeviceSubClass = 0;
    std::uint8_t bDeviceProtocol = 0;
    std::uint8_t bMaxPacketSize0 = 64;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0x0100;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
    std::uint8_t bNumConfigurations = 1;

    std::array<std::uint8_t, 18> ToBytes() const;
};

// One interface of the device's (single) configuration with its pipes.
// An endpoint address of 0 means the interface has no such pipe.
struct UsbInterface {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = kClassVendorSpecific;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t stringIndex = 0;
    std::uint8_t bulkIn = 0x81;
    std::uint8_t bulkOut = 0x01;
    std::uint8_t interruptIn = 0x82;
    std::uint16_t bulkPacketSize = 512;
    std::uint16_t interruptPacketSize = 16;
};

}  // namespace tamby::driver
