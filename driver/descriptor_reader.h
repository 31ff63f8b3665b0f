#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/usb_types.h"

// A device's descriptors read back from the bytes it sent: bounded by every
// length field and by the bytes there are, never trusted beyond them.

namespace tamby::driver {

struct EndpointDescriptor {
    std::uint8_t length = 0;
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
    // The descriptor's bytes after the standard seven, and the descriptors
    // of other types that follow it (class-specific), each whole.
    std::vector<std::uint8_t> tail;
    std::vector<std::vector<std::uint8_t>> others;
};

struct InterfaceDescriptor {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t numEndpoints = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t stringIndex = 0;
    std::vector<std::vector<std::uint8_t>> others;  // before its first endpoint
    std::vector<EndpointDescriptor> endpoints;
};

struct ConfigurationDescriptor {
    std::uint16_t totalLength = 0;
    std::uint8_t numInterfaces = 0;
    std::uint8_t value = 0;
    std::uint8_t stringIndex = 0;
    std::uint8_t attributes = 0;
    std::uint8_t maxPower = 0;                      // in units of 2 mA
    std::vector<std::vector<std::uint8_t>> others;  // before its first interface
    std::vector<InterfaceDescriptor> interfaces;    // every alternate setting, in order
    // Empty when every byte up to wTotalLength was read; otherwise why the
    // reading stopped there (what came before is kept).
    std::string problem;
};

// Null unless `bytes` hold a whole device descriptor (18 bytes, type 1).
std::optional<UsbDeviceDescriptor> ReadDeviceDescriptor(std::span<const std::uint8_t> bytes);

// Null unless `bytes` begin with a configuration descriptor (9 bytes, type 2).
std::optional<ConfigurationDescriptor> ReadConfiguration(std::span<const std::uint8_t> bytes);

// The interfaces the driver serves from a configuration: per interface
// number, the setting and endpoints the device profile chooses.
std::vector<UsbInterface> ChooseInterfaces(const ConfigurationDescriptor& configuration);

// The text of a string descriptor (UTF-16LE after its two-byte header) in
// UTF-8; null unless it is one.
std::optional<std::string> ReadStringDescriptor(std::span<const std::uint8_t> bytes);

}  // namespace tamby::driver
