/*
 * Turns the raw bytes of a device descriptor and a configuration descriptor into one indented text
 * listing. ListDescriptors hands each buffer to the reader, then prints the parsed structures from
 * the outside in: device, configuration, interfaces, endpoints. The helpers append to one string
 * that is passed down by reference, and their depth argument becomes two spaces per level. The two
 * buffers are parsed independently, so a device descriptor that can't be read still leaves the
 * configuration listed. String texts come through the lookup, and bytes with no known layout
 * appear as hex dumps where they occurred.
 */
#include "driver/descriptor_listing.h"

#include <cstdio>

#include "driver/descriptor_reader.h"

namespace tamby::driver {
namespace {

// One "name value" line at `depth`: the name in a column of 19, the value
// right-aligned in the next six, then an optional note.
void Field(std::string& out, int depth, const char* name, const std::string& value,
           const std::string& note = "") {
    // The buffer bounds the indented name and value: snprintf cuts them at 159 characters. The
    // note is appended to the string separately, so a long text from the device is kept whole. A
    // value wider than six characters isn't cut, it just pushes the note to the right.
    char line[160];
    std::snprintf(line, sizeof line, "%*s%-19s%6s", 2 * depth, "", name, value.c_str());
    out += line;
    if (!note.empty()) out += " " + note;
    out += "\n";
}

std::string Dec(unsigned value) { return std::to_string(value); }

// `digits` is a minimum width with leading zeros, not a limit: Hex(0x40, 4) gives "0x0040". The
// "0x" prefix is part of the result, and the ID line in ListDescriptors relies on its being
// exactly two characters.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// The high byte is printed without padding and the low byte with two digits, both in hex because
// BCD digits read correctly that way: 0x0210 becomes "2.10" and 0x0200 becomes "2.00".
std::string Bcd(std::uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02x", value >> 8, value & 0xFF);
    return text;
}

std::string Text(const StringLookup& strings, std::uint8_t index) {
    // In USB, index 0 means that there is no string, so the lookup isn't asked for it. An empty
    // std::function must be caught here as well, since calling it would throw. Every failure
    // becomes "", which makes Field leave out the note.
    if (index == 0 || !strings) return "";
    return strings(index).value_or("");
}

void Line(std::string& out, int depth, const std::string& text) {
    out += std::string(2 * depth, ' ') + text + "\n";
}

void Unrecognized(std::string& out, int depth, std::span<const std::uint8_t> bytes) {
    std::string text = "** UNRECOGNIZED: ";
    // Holds a space, two hex digits and the terminator, so each byte fills it exactly.
    char hex[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    Line(out, depth, text);
}

const char* ClassName(std::uint8_t c) {
    switch (c) {
        case 0x01:
            return "Audio";
        case 0x02:
            return "Communications";
        case 0x03:
            return "Human Interface Device";
        case 0x08:
            return "Mass Storage";
        case 0x0A:
            return "CDC Data";
        case 0xFE:
            return "Application Specific Interface";
        case 0xFF:
            return "Vendor Specific Class";
        default:
            // An empty name makes Field print the class number without a note.
            return "";
    }
}

void ListEndpoint(std::string& out, const EndpointDescriptor& e) {
    Line(out, 3, "Endpoint Descriptor:");
    Field(out, 4, "bLength", Dec(e.length));
    Field(out, 4, "bDescriptorType", Dec(usb::kDescriptorEndpoint));
    // The low four bits are the endpoint number and the direction flag picks the suffix: address
    // 0x81 gives "EP 1 IN" and 0x02 gives "EP 2 OUT". The leading space in the note adds to the
    // one from Field, so two spaces separate it from the value.
    Field(out, 4, "bEndpointAddress", Hex(e.address, 2),
          " EP " + Dec(e.address & 0x0F) +
              ((e.address & usb::kEndpointDirectionIn) != 0 ? " IN" : " OUT"));
    Field(out, 4, "bmAttributes", Dec(e.attributes));
    // The three tables are indexed by two-bit fields of the attributes, so each needs its four
    // entries, the reserved one included. For example, attributes 0x05 select "Isochronous" from
    // bits 0-1, "Asynchronous" from bits 2-3 and "Data" from bits 4-5.
    static const char* const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    static const char* const kSync[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
    static const char* const kUsage[] = {"Data", "Feedback", "Implicit feedback Data",
                                         "(reserved)"};
    char line[64];
    std::snprintf(line, sizeof line, "%-25s%s", "Transfer Type", kTypes[e.attributes & 3]);
    Line(out, 5, line);
    std::snprintf(line, sizeof line, "%-25s%s", "Synch Type", kSync[(e.attributes >> 2) & 3]);
    Line(out, 5, line);
    std::snprintf(line, sizeof line, "%-25s%s", "Usage Type", kUsage[(e.attributes >> 4) & 3]);
    Line(out, 5, line);
    // Bits 0-10 are the packet size and bits 11-12 count the additional transactions per
    // microframe, hence the plus one. 0x1400 is shown as "3x 1024 bytes", and 0x0200 as "1x 512
    // bytes".
    Field(out, 4, "wMaxPacketSize", Hex(e.maxPacketSize, 4),
          " " + Dec(((e.maxPacketSize >> 11) & 3) + 1) + "x " + Dec(e.maxPacketSize & 0x7FF) +
              " bytes");
    Field(out, 4, "bInterval", Dec(e.interval));
    // The tail belongs to this endpoint's own descriptor, so it is indented with the fields. The
    // descriptors that followed it stand one level further out, level with the endpoint heading.
    if (!e.tail.empty()) Unrecognized(out, 4, e.tail);
    for (const auto& other : e.others) Unrecognized(out, 3, other);
}

void ListInterface(std::string& out, const InterfaceDescriptor& i, const StringLookup& strings) {
    Line(out, 2, "Interface Descriptor:");
    Field(out, 3, "bLength", Dec(usb::kInterfaceDescriptorSize));
    Field(out, 3, "bDescriptorType", Dec(usb::kDescriptorInterface));
    Field(out, 3, "bInterfaceNumber", Dec(i.number));
    Field(out, 3, "bAlternateSetting", Dec(i.alternate));
    Field(out, 3, "bNumEndpoints", Dec(i.numEndpoints));
    Field(out, 3, "bInterfaceClass", Dec(i.interfaceClass), ClassName(i.interfaceClass));
    Field(out, 3, "bInterfaceSubClass", Dec(i.interfaceSubClass));
    Field(out, 3, "bInterfaceProtocol", Dec(i.interfaceProtocol));
    Field(out, 3, "iInterface", Dec(i.stringIndex), Text(strings, i.stringIndex));
    // These were met before the interface's first endpoint, so printing them ahead of the
    // endpoints keeps the device's own order.
    for (const auto& other : i.others) Unrecognized(out, 2, other);
    for (const EndpointDescriptor& e : i.endpoints) ListEndpoint(out, e);
}

}  // namespace

std::string ListDescriptors(std::span<const std::uint8_t> device,
                            std::span<const std::uint8_t> configuration,
                            const StringLookup& strings) {
    std::string out;
    const auto d = ReadDeviceDescriptor(device);
    if (!d) {
        Line(out, 0, "Device Descriptor: not read (" + Dec(device.size()) + " bytes)");
    } else {
        std::string id =
            "ID " + Hex(d->idVendor, 4).substr(2) + ":" + Hex(d->idProduct, 4).substr(2);
        // Manufacturer and product texts are joined to the ID with single spaces. One that is
        // absent or empty is skipped without leaving a gap.
        for (const std::uint8_t index : {d->iManufacturer, d->iProduct}) {
            if (const std::string text = Text(strings, index); !text.empty()) id += " " + text;
        }
        Line(out, 0, id);
        Line(out, 0, "Device Descriptor:");
        // Indexing the raw bytes is in range here, because a descriptor was returned only for a
        // buffer of at least the standard size. The same reasoning covers configuration[0] below.
        Field(out, 1, "bLength", Dec(device[0]));
        Field(out, 1, "bDescriptorType", Dec(usb::kDescriptorDevice));
        Field(out, 1, "bcdUSB", Bcd(d->bcdUSB));
        Field(out, 1, "bDeviceClass", Dec(d->bDeviceClass), ClassName(d->bDeviceClass));
        Field(out, 1, "bDeviceSubClass", Dec(d->bDeviceSubClass));
        Field(out, 1, "bDeviceProtocol", Dec(d->bDeviceProtocol));
        Field(out, 1, "bMaxPacketSize0", Dec(d->bMaxPacketSize0));
        Field(out, 1, "idVendor", Hex(d->idVendor, 4));
        Field(out, 1, "idProduct", Hex(d->idProduct, 4));
        Field(out, 1, "bcdDevice", Bcd(d->bcdDevice));
        Field(out, 1, "iManufacturer", Dec(d->iManufacturer), Text(strings, d->iManufacturer));
        Field(out, 1, "iProduct", Dec(d->iProduct), Text(strings, d->iProduct));
        Field(out, 1, "iSerial", Dec(d->iSerialNumber), Text(strings, d->iSerialNumber));
        Field(out, 1, "bNumConfigurations", Dec(d->bNumConfigurations));
    }
    const auto c = ReadConfiguration(configuration);
    if (!c) {
        Line(out, 1,
             "Configuration Descriptor: not read (" + Dec(configuration.size()) + " bytes)");
        // Whatever was listed for the device is still returned.
        return out;
    }
    Line(out, 1, "Configuration Descriptor:");
    Field(out, 2, "bLength", Dec(configuration[0]));
    Field(out, 2, "bDescriptorType", Dec(usb::kDescriptorConfiguration));
    Field(out, 2, "wTotalLength", Hex(c->totalLength, 4));
    Field(out, 2, "bNumInterfaces", Dec(c->numInterfaces));
    Field(out, 2, "bConfigurationValue", Dec(c->value));
    Field(out, 2, "iConfiguration", Dec(c->stringIndex), Text(strings, c->stringIndex));
    Field(out, 2, "bmAttributes", Hex(c->attributes, 2));
    if ((c->attributes & 0x40) != 0) {
        Line(out, 3, "Self Powered");
    } else {
        Line(out, 3, "(Bus Powered)");
    }
    if ((c->attributes & 0x20) != 0) Line(out, 3, "Remote Wakeup");
    // The field counts units of 2 mA, so 250 is listed as "500mA". The unit is part of the value,
    // not a note, so that it is right-aligned in the column with it.
    Field(out, 2, "MaxPower", Dec(2u * c->maxPower) + "mA");
    for (const auto& other : c->others) Unrecognized(out, 2, other);
    for (const InterfaceDescriptor& i : c->interfaces) ListInterface(out, i, strings);
    // Printed last, because the reader keeps everything it parsed before the problem and that part
    // has been listed above.
    if (!c->problem.empty()) Line(out, 2, "** cut short: " + c->problem);
    return out;
}

}  // namespace tamby::driver
