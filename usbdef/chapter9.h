#pragma once

#include <cstdint>

// USB's own numbers (chapter 9 of the USB 2.0 standard) that the program,
// the driver contract, the driver and the device models share: request and
// descriptor codes, the bits of bmRequestType, bEndpointAddress and
// bmAttributes, and the descriptor sizes, in one place. The standard library
// only, so that compat/ may read it too.

namespace tamby::usb {

// Standard requests.
constexpr std::uint8_t kRequestGetDescriptor = 6;
constexpr std::uint8_t kRequestSetDescriptor = 7;

// bmRequestType: direction, type and recipient.
constexpr std::uint8_t kRequestDeviceToHost = 0x80;
constexpr std::uint8_t kRequestTypeMask = 0x60;
constexpr std::uint8_t kRequestTypeVendor = 0x40;
constexpr std::uint8_t kRequestRecipientInterface = 0x01;

// Descriptor types and sizes.
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint8_t kDescriptorInterface = 4;
constexpr std::uint8_t kDescriptorEndpoint = 5;
constexpr std::uint8_t kDeviceDescriptorSize = 18;
constexpr std::uint8_t kConfigurationDescriptorSize = 9;
constexpr std::uint8_t kInterfaceDescriptorSize = 9;
constexpr std::uint8_t kEndpointDescriptorSize = 7;

// bEndpointAddress: the direction bit; bmAttributes: the transfer type.
constexpr std::uint8_t kEndpointDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferBulk = 2;
constexpr std::uint8_t kTransferInterrupt = 3;

constexpr std::uint8_t kClassVendorSpecific = 0xFF;
constexpr std::uint16_t kLanguageEnglishUS = 0x0409;

}  // namespace tamby::usb
