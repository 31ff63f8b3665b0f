#include "driver/usb_types.h"

namespace tamby::driver {

std::array<std::uint8_t, 8> SetupPacket::ToBytes() const {
    return {bmRequestType,
            bRequest,
            static_cast<std::uint8_t>(wValue),
            static_cast<std::uint8_t>(wValue >> 8),
            static_cast<std::uint8_t>(wIndex),
            static_cast<std::uint8_t>(wIndex >> 8),
            static_cast<std::uint8_t>(wLength),
            static_cast<std::uint8_t>(wLength >> 8)};
}

std::optional<SetupPacket> SetupPacket::FromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return std::nullopt;
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    return SetupPacket{bytes[0], bytes[1], word(2), word(4), word(6)};
}

std::array<std::uint8_t, 18> UsbDeviceDescriptor::ToBytes() const {
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    return {18,
            kDescriptorDevice,
            lo(bcdUSB),
            hi(bcdUSB),
            bDeviceClass,
            bDeviceSubClass,
            bDeviceProtocol,
            bMaxPacketSize0,
            lo(idVendor),
            hi(idVendor),
            lo(idProduct),
            hi(idProduct),
            lo(bcdDevice),
            hi(bcdDevice),
            iManufacturer,
            iProduct,
            iSerialNumber,
            bNumConfigurations};
}

}  // namespace tamby::driver
