/*
 * Reduces an interface's alternate settings to the one setting and the endpoint addresses the
 * driver will use, and formats such a choice as a trace line. The order of the settings and of
 * their endpoints decides the outcome, since the first match wins.
 */
#include "driver/device_profile.h"

#include <cstdio>

namespace tamby::driver::profile {
std::optional<UsbInterface> ChooseEndpoints(std::span<const AlternateSetting> settings) {
    for (const AlternateSetting& setting : settings) {
        // If setting 0 has no endpoints and setting 1 has three, setting 1 is chosen.
        if (setting.endpoints.empty()) continue;
        UsbInterface out;
        out.number = setting.number;
        out.alternateSetting = setting.alternate;
        out.interfaceClass = setting.interfaceClass;
        out.interfaceSubClass = setting.interfaceSubClass;
        out.interfaceProtocol = setting.interfaceProtocol;
        out.stringIndex = setting.stringIndex;
        // Zero marks an endpoint as not found; it can't clash with a real one, as address 0 is the
        // default control endpoint. The tests below use it to keep the first match of each kind.
        out.bulkIn = out.bulkOut = out.interruptIn = 0;
        for (const EndpointDescription& e : setting.endpoints) {
            const std::uint8_t type = e.attributes & usb::kTransferTypeMask;
            const bool in = (e.address & usb::kEndpointDirectionIn) != 0;
            if (type == usb::kTransferBulk && in && out.bulkIn == 0) {
                out.bulkIn = e.address;
                out.bulkPacketSize = e.maxPacketSize;
            } else if (type == usb::kTransferBulk && !in && out.bulkOut == 0) {
                out.bulkOut = e.address;
            } else if (type == usb::kTransferInterrupt && in && out.interruptIn == 0) {
                out.interruptIn = e.address;
                out.interruptPacketSize = e.maxPacketSize;
            }
        }
        // Returns after the first setting with endpoints, even if some or all of the three
        // addresses are still zero. Later settings aren't examined.
        return out;
    }
    return std::nullopt;
}

std::string Describe(const UsbDeviceDescriptor& device, const UsbInterface& claimed) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "profile: %04x:%04x interface %u setting %u class 0x%02x: bulk-in 0x%02x, "
                  "bulk-out 0x%02x (packets of %u bytes), interrupt-in 0x%02x (%u bytes)",
                  device.idVendor, device.idProduct, claimed.number, claimed.alternateSetting,
                  claimed.interfaceClass, claimed.bulkIn, claimed.bulkOut,
                  claimed.bulkPacketSize, claimed.interruptIn, claimed.interruptPacketSize);
    return line;
}

}  // namespace tamby::driver::profile
