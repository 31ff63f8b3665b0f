/*
 * Turns USB values into the forms others read: a status into a word for the trace, and descriptors
 * into the bytes a device would send. The functions keep no state. 16-bit fields are split into
 * low byte and high byte, so the output is the same whatever the host's byte order.
 */
#include "driver/usb_types.h"

namespace tamby::driver {

// Returns string literals, so the pointer stays valid and needs no freeing. Error leaves the
// switch and gets the final return.
const char* StatusName(UsbStatus status) {
    switch (status) {
        case UsbStatus::Ok:
            return "ok";
        case UsbStatus::Stall:
            return "stall";
        case UsbStatus::NoDevice:
            return "no device";
        case UsbStatus::Cancelled:
            return "cancelled";
        case UsbStatus::Busy:
            return "busy";
        case UsbStatus::AccessDenied:
            return "access denied";
        case UsbStatus::Timeout:
            return "timeout";
        case UsbStatus::Overflow:
            return "overflow";
        case UsbStatus::Error:
            break;
    }
    return "error";
}

std::array<std::uint8_t, usb::kDeviceDescriptorSize> UsbDeviceDescriptor::ToBytes() const {
    // The cast keeps the low 8 bits: 0x0200 gives lo 0x00 and hi 0x02, sent in that order.
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    return {usb::kDeviceDescriptorSize,
            usb::kDescriptorDevice,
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

// Alternate number, endpoint count and string index come from the arguments, not from `setting`,
// so one UsbInterface can describe several alternate settings. The caller appends as many endpoint
// descriptors as it announces here.
void AppendInterfaceDescriptor(std::vector<std::uint8_t>& out, const UsbInterface& setting,
                               std::uint8_t alternate, std::uint8_t endpoints,
                               std::uint8_t stringIndex) {
    out.insert(out.end(), {usb::kInterfaceDescriptorSize, usb::kDescriptorInterface,
                           setting.number, alternate, endpoints, setting.interfaceClass,
                           setting.interfaceSubClass, setting.interfaceProtocol, stringIndex});
}

// A maxPacketSize of 512 (0x0200) is appended as 0x00, 0x02.
void AppendEndpointDescriptor(std::vector<std::uint8_t>& out, std::uint8_t address,
                              std::uint8_t transferType, std::uint16_t maxPacketSize,
                              std::uint8_t interval) {
    out.insert(out.end(), {usb::kEndpointDescriptorSize, usb::kDescriptorEndpoint, address,
                           transferType, static_cast<std::uint8_t>(maxPacketSize),
                           static_cast<std::uint8_t>(maxPacketSize >> 8), interval});
}

}  // namespace tamby::driver
