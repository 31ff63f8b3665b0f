#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "usbdef/chapter9.h"

// USB descriptors and transfer outcomes, shared by the driver,
// its bus backends and the device models behind them.

namespace tamby::driver {

// Outcome of a USB request or transfer.
enum class UsbStatus {
    Ok,
    Stall,         // the device refused the request
    NoDevice,      // the device has left the bus
    Cancelled,     // cancelled by the host
    Busy,          // the interface is claimed by someone else
    AccessDenied,  // the system's permissions refuse this user the device
    Timeout,
    Overflow,  // the device sent more than the buffer holds
    Error,     // any other failure
};

// The name of a status, for the trace.
const char* StatusName(UsbStatus status);

// The setup packet of the driver's contract.
using ::SetupPacket;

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

    std::array<std::uint8_t, usb::kDeviceDescriptorSize> ToBytes() const;
};

// One interface of the device's (single) configuration with its pipes in the
// alternate setting the driver uses.
// An endpoint address of 0 means the interface has no such pipe.
struct UsbInterface {
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = usb::kClassVendorSpecific;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t stringIndex = 0;
    std::uint8_t bulkIn = 0x81;
    std::uint8_t bulkOut = 0x01;
    std::uint8_t interruptIn = 0x82;
    std::uint16_t bulkPacketSize = 512;
    std::uint16_t interruptPacketSize = 16;
};

// Descriptors as a device sends them, appended to `out`.
void AppendInterfaceDescriptor(std::vector<std::uint8_t>& out, const UsbInterface& setting,
                               std::uint8_t alternate, std::uint8_t endpoints,
                               std::uint8_t stringIndex);
void AppendEndpointDescriptor(std::vector<std::uint8_t>& out, std::uint8_t address,
                              std::uint8_t transferType, std::uint16_t maxPacketSize,
                              std::uint8_t interval);

}  // namespace tamby::driver
