/*
 * Parses USB descriptor bytes into plain structures, and picks from a parsed configuration the
 * interfaces to serve. The readers check the buffer size and the descriptor's own length and type
 * before using any field, and return null when the header doesn't fit. ReadConfiguration walks the
 * chain of descriptors after its header and attaches each one by position to the latest interface
 * or endpoint. ChooseInterfaces works on that result, grouping alternate settings by interface
 * number for the device profile to choose from. Nothing is shared between calls, and the results
 * own copies of their bytes.
 */
#include "driver/descriptor_reader.h"

#include <algorithm>

#include "driver/device_profile.h"

namespace tamby::driver {
namespace {

// Reads the low byte first: 0x34 0x12 gives 0x1234. The caller must make sure that at + 1 is
// inside the span, as indexing a span isn't checked here.
std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Encodes one code point in one to four bytes, the lead byte telling how many: U+00E9 becomes C3
// A9. Surrogates aren't filtered here, so ReadStringDescriptor combines or replaces them before
// calling.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::optional<UsbDeviceDescriptor> ReadDeviceDescriptor(std::span<const std::uint8_t> bytes) {
    // The buffer size is tested first, so that the reads of bytes 0 and 1 are in range. The
    // descriptor's stated length must cover the standard fields too; a longer one is accepted and
    // its extra bytes are ignored.
    if (bytes.size() < usb::kDeviceDescriptorSize || bytes[0] < usb::kDeviceDescriptorSize ||
        bytes[1] != usb::kDescriptorDevice) {
        return std::nullopt;
    }
    UsbDeviceDescriptor d;
    d.bcdUSB = Le16(bytes, 2);
    d.bDeviceClass = bytes[4];
    d.bDeviceSubClass = bytes[5];
    d.bDeviceProtocol = bytes[6];
    d.bMaxPacketSize0 = bytes[7];
    d.idVendor = Le16(bytes, 8);
    d.idProduct = Le16(bytes, 10);
    d.bcdDevice = Le16(bytes, 12);
    d.iManufacturer = bytes[14];
    d.iProduct = bytes[15];
    d.iSerialNumber = bytes[16];
    d.bNumConfigurations = bytes[17];
    return d;
}

std::optional<ConfigurationDescriptor> ReadConfiguration(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < usb::kConfigurationDescriptorSize ||
        bytes[0] < usb::kConfigurationDescriptorSize || bytes[1] != usb::kDescriptorConfiguration) {
        return std::nullopt;
    }
    ConfigurationDescriptor c;
    c.totalLength = Le16(bytes, 2);
    c.numInterfaces = bytes[4];
    c.value = bytes[5];
    c.stringIndex = bytes[6];
    c.attributes = bytes[7];
    c.maxPower = bytes[8];
    // A total shorter than the header leaves no range to walk, so the header fields are returned
    // with the problem and no interfaces.
    if (c.totalLength < bytes[0]) {
        c.problem = "wTotalLength " + std::to_string(c.totalLength) + " is shorter than bLength";
        return c;
    }
    std::size_t end = c.totalLength;
    // The walk ends at whichever is smaller, the stated total or the bytes at hand. With a total
    // of 64 and a buffer of 32, the first 32 bytes are still parsed and the problem records the
    // difference.
    if (end > bytes.size()) {
        c.problem = "wTotalLength " + std::to_string(c.totalLength) + " but only " +
                    std::to_string(bytes.size()) + " bytes";
        end = bytes.size();
    }
    // Starts after the header's stated length, not its standard size, so a longer header is
    // skipped whole. If that length reaches past the clamped end, the loop doesn't run.
    for (std::size_t at = bytes[0]; at < end;) {
        const std::size_t left = end - at;
        const std::uint8_t length = bytes[at];
        // A length below 2 can't hold the length and type bytes, and a length of 0 would keep the
        // loop at the same place forever. A length of 7 with 5 bytes left would reach past the
        // end. Once a length is wrong the next descriptor can't be located, so the walk stops.
        if (left < 2 || length < 2 || length > left) {
            if (!c.problem.empty()) c.problem += "; ";
            c.problem += "a descriptor at byte " + std::to_string(at) + " of length " +
                         std::to_string(length) + " does not fit the " + std::to_string(left) +
                         " bytes left";
            break;
        }
        const auto d = bytes.subspan(at, length);
        // Advancing before the type is examined means that each branch below moves on, whatever it
        // does with the descriptor.
        at += length;
        const std::uint8_t type = d[1];
        // An interface or endpoint descriptor too short for its standard fields isn't decoded: it
        // falls through to the branches that keep raw bytes.
        if (type == usb::kDescriptorInterface && length >= usb::kInterfaceDescriptorSize) {
            InterfaceDescriptor& i = c.interfaces.emplace_back();
            i.number = d[2];
            i.alternate = d[3];
            i.numEndpoints = d[4];
            i.interfaceClass = d[5];
            i.interfaceSubClass = d[6];
            i.interfaceProtocol = d[7];
            i.stringIndex = d[8];
        } else if (type == usb::kDescriptorEndpoint && length >= usb::kEndpointDescriptorSize &&
                   !c.interfaces.empty()) {
            EndpointDescriptor& e = c.interfaces.back().endpoints.emplace_back();
            e.length = length;
            e.address = d[2];
            e.attributes = d[3];
            e.maxPacketSize = Le16(d, 4);
            e.interval = d[6];
            // Empty for a standard seven-byte endpoint; a nine-byte one leaves its last two bytes
            // here.
            e.tail.assign(d.begin() + usb::kEndpointDescriptorSize, d.end());
        } else if (c.interfaces.empty()) {
            c.others.emplace_back(d.begin(), d.end());
        } else if (c.interfaces.back().endpoints.empty()) {
            c.interfaces.back().others.emplace_back(d.begin(), d.end());
        } else {
            c.interfaces.back().endpoints.back().others.emplace_back(d.begin(), d.end());
        }
    }
    return c;
}

std::vector<UsbInterface> ChooseInterfaces(const ConfigurationDescriptor& configuration) {
    std::vector<UsbInterface> chosen;
    std::vector<std::uint8_t> numbers;
    for (const InterfaceDescriptor& i : configuration.interfaces) {
        // Collects each interface number once, in order of first appearance, which is also the
        // order of the result. The linear search is enough, as a number is one byte.
        if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) {
            numbers.push_back(i.number);
        }
    }
    for (const std::uint8_t number : numbers) {
        std::vector<profile::AlternateSetting> settings;
        // Scans the whole configuration for each number, so settings of one interface are grouped
        // even if they aren't adjacent, and keep their order.
        for (const InterfaceDescriptor& i : configuration.interfaces) {
            if (i.number != number) continue;
            profile::AlternateSetting& s = settings.emplace_back();
            s.number = i.number;
            s.alternate = i.alternate;
            s.interfaceClass = i.interfaceClass;
            s.interfaceSubClass = i.interfaceSubClass;
            s.interfaceProtocol = i.interfaceProtocol;
            s.stringIndex = i.stringIndex;
            for (const EndpointDescriptor& e : i.endpoints) {
                s.endpoints.push_back({e.address, e.attributes, e.maxPacketSize});
            }
        }
        // An interface whose settings all lack endpoints gives null and is left out.
        if (auto interface = profile::ChooseEndpoints(settings)) chosen.push_back(*interface);
    }
    return chosen;
}

std::optional<std::string> ReadStringDescriptor(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[1] != usb::kDescriptorString || bytes[0] < 2) {
        return std::nullopt;
    }
    // The shorter of the stated length and the buffer bounds the text, so a truncated descriptor
    // yields the characters that arrived. A header alone yields an empty string, not null.
    const std::size_t end = std::min<std::size_t>(bytes[0], bytes.size());
    std::string text;
    // Needs both bytes of a unit, so an odd byte at the end is dropped.
    for (std::size_t at = 2; at + 1 < end; at += 2) {
        char32_t unit = Le16(bytes, at);
        // A high surrogate is joined with the next unit if that one is inside the range and is a
        // low surrogate: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of 2
        // then skips the low half. Otherwise the unit stays as it is and is replaced below.
        if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < end) {
            const char32_t low = Le16(bytes, at + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        // A lone surrogate or a control character is shown as a question mark.
        if ((unit >= 0xD800 && unit < 0xE000) || unit < 0x20 || unit == 0x7F) unit = '?';
        AppendUtf8(text, unit);
    }
    return text;
}

}  // namespace tamby::driver
