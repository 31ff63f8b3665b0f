#include "driver/usb_types.h"

namespace tamby::driver {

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
