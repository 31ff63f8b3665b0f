/*
 * Compares what the driver recorded of an instrument with the constants of the device profile and
 * writes the result as text. CheckProfile parses the configuration, picks the served interface and
 * gathers both in one Facts, which every check takes by const reference, so the checks don't
 * depend on each other's order. A check returns a Verdict; Line turns it into a line of the
 * report, and one Differs is enough to set the result's differs flag. A descriptor listing
 * follows, with string texts recovered from the recorded control answers. It works from the record
 * alone and sends nothing to the device.
 */
#include "driver/profile_check.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "driver/descriptor_listing.h"
#include "driver/descriptor_reader.h"
#include "driver/device_profile.h"

namespace tamby::driver {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// One check's outcome. NotSeen is the default, so an empty Verdict claims nothing: missing
// evidence is kept apart from a contradiction, and only Differs marks the instrument as departing
// from the profile.
struct Verdict {
    enum Kind { Holds, Differs, NotSeen } kind = NotSeen;
    std::string seen;  // what was seen: the reason for Differs, a detail for Holds
};

Verdict Holds(std::string detail = "") { return {Verdict::Holds, std::move(detail)}; }
Verdict Differs(std::string seen) { return {Verdict::Differs, std::move(seen)}; }
Verdict NotSeen() { return {}; }

// The digits are a minimum width, padded with zeros, and no prefix is added: Hex(0x81, 2) gives
// "81".
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// Keeps the microseconds as three decimals: 1234 microseconds become "1.234 ms".
std::string Millis(microseconds took) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(took.count()) / 1000.0);
    return text;
}

std::string RequestName(const SetupPacket& setup) {
    char text[64];
    std::snprintf(text, sizeof text, "request %02x %02x (value %04x, index %04x)",
                  setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex);
    return text;
}

// The descriptor type is in the high byte of wValue and the string's index in the low one: 0x0302
// asks for string 2. Index 0 is left out because it answers with the language ids, not with a
// text.
bool IsStringRequest(const SetupPacket& setup) {
    return setup.bmRequestType == usb::kRequestDeviceToHost &&
           setup.bRequest == usb::kRequestGetDescriptor &&
           (setup.wValue >> 8) == usb::kDescriptorString && (setup.wValue & 0xFF) != 0;
}

// What the checks read: the descriptors parsed and the interface served.
struct Facts {
    const DeviceSeen& seen;
    std::optional<ConfigurationDescriptor> configuration;
    // Points into configuration above, so it holds only while that is left unchanged; a copy of
    // Facts would still point into the original's. Null when no interface is served.
    const InterfaceDescriptor* setting = nullptr;  // the served interface's chosen setting
    std::optional<UsbInterface> served;

    // Address 0 stands for a pipe the interface lacks, so it is turned away before the search.
    // Callers report a null result as NotSeen.
    const EndpointDescriptor* Endpoint(std::uint8_t address) const {
        if (setting == nullptr || address == 0) return nullptr;
        for (const EndpointDescriptor& e : setting->endpoints) {
            if (e.address == address) return &e;
        }
        return nullptr;
    }
};

Verdict VendorId(const Facts& f) {
    const std::uint16_t id = f.seen.device.descriptor.idVendor;
    return id == profile::kVendorId ? Holds() : Differs(Hex(id, 4));
}

Verdict ProductId(const Facts& f) {
    const std::uint16_t id = f.seen.device.descriptor.idProduct;
    return id == profile::kProductId ? Holds() : Differs(Hex(id, 4));
}

Verdict OneConfiguration(const Facts& f) {
    const unsigned count = f.seen.device.descriptor.bNumConfigurations;
    return count == 1 ? Holds() : Differs(std::to_string(count) + " configurations");
}

// When nothing is served, the reason lists each interface entry that was parsed, its class in
// decimal, such as "interface 0 class 8, interface 1 class 3 (no endpoints)". An interface with
// alternate settings appears once for each of them.
Verdict VendorInterface(const Facts& f) {
    if (!f.configuration) return NotSeen();
    if (f.served) return Holds("interface " + std::to_string(f.served->number));
    std::string classes;
    for (const InterfaceDescriptor& i : f.configuration->interfaces) {
        if (!classes.empty()) classes += ", ";
        classes += "interface " + std::to_string(i.number) + " class " +
                   std::to_string(i.interfaceClass) +
                   (i.endpoints.empty() ? " (no endpoints)" : "");
    }
    return Differs(classes.empty() ? "no interface" : classes);
}

// One check for the three pipes: the caller names the UsbInterface field to read. A configuration
// that was parsed but has no served interface counts as Differs here, while the packet size checks
// then say NotSeen, having no endpoint to measure.
Verdict EndpointPresent(const Facts& f, std::uint8_t UsbInterface::*pipe) {
    if (!f.configuration) return NotSeen();
    if (!f.served) return Differs("no vendor-specific interface");
    const std::uint8_t address = (*f.served).*pipe;
    if (address == 0) return Differs("none in interface " + std::to_string(f.served->number));
    return Holds("0x" + Hex(address, 2));
}

// Compares the two directions with each other, not with a profile constant: 512 and 512 hold, 512
// and 64 differ.
Verdict BulkPacketSize(const Facts& f) {
    if (!f.served) return NotSeen();
    const EndpointDescriptor* in = f.Endpoint(f.served->bulkIn);
    const EndpointDescriptor* out = f.Endpoint(f.served->bulkOut);
    if (in == nullptr || out == nullptr) return NotSeen();
    if (in->maxPacketSize == out->maxPacketSize) {
        return Holds(std::to_string(in->maxPacketSize) + " bytes");
    }
    return Differs("bulk-in " + std::to_string(in->maxPacketSize) + " bytes, bulk-out " +
                   std::to_string(out->maxPacketSize) + " bytes");
}

Verdict InterruptPacketSize(const Facts& f) {
    if (!f.served) return NotSeen();
    const EndpointDescriptor* e = f.Endpoint(f.served->interruptIn);
    if (e == nullptr) return NotSeen();
    if (e->maxPacketSize == profile::kInterruptPacketSize) return Holds();
    return Differs("wMaxPacketSize " + std::to_string(e->maxPacketSize));
}

// The first matching request decides, even if it failed; later ones are not looked at. A size
// above the profile's smallest also holds.
Verdict LargestMessage(const Facts& f) {
    for (const ControlSeen& c : f.seen.controls) {
        if (c.setup.bmRequestType != (usb::kRequestDeviceToHost | usb::kRequestTypeVendor) ||
            c.setup.bRequest != profile::kLargestMessageRequest) {
            continue;
        }
        if (c.status != UsbStatus::Ok)
            return Differs(std::string("refused: ") + StatusName(c.status));
        if (c.answer.size() != 4) return Differs(std::to_string(c.answer.size()) + "-byte answer");
        // The answer is little-endian: 00 00 10 00 reads as 0x00100000, 1048576 bytes. The top
        // byte is cast before its shift because as an int it could reach the sign bit.
        const std::uint32_t size = c.answer[0] | c.answer[1] << 8 | c.answer[2] << 16 |
                                   static_cast<std::uint32_t>(c.answer[3]) << 24;
        const std::string bytes = std::to_string(size) + " bytes";
        return size >= profile::kSmallestMessageSize ? Holds(bytes) : Differs(bytes);
    }
    return NotSeen();
}

// A request that ended in Timeout settles it at once, whatever time it took. Otherwise the longest
// one is held against the limit, and taking exactly the limit still holds. Requests that failed in
// other ways count too.
Verdict ControlTiming(const Facts& f) {
    if (f.seen.controls.empty()) return NotSeen();
    const ControlSeen* longest = &f.seen.controls.front();
    for (const ControlSeen& c : f.seen.controls) {
        if (c.status == UsbStatus::Timeout) return Differs(RequestName(c.setup) + " timed out");
        if (c.took > longest->took) longest = &c;
    }
    if (longest->took > profile::kControlTimeout) {
        return Differs(RequestName(longest->setup) + " took " + Millis(longest->took));
    }
    return Holds(std::to_string(f.seen.controls.size()) + " requests, the longest " +
                 Millis(longest->took));
}

// A transfer that ends short of its buffer shows where the frame ended; one that fills it may have
// left the rest of the frame for the next transfer. A single full buffer is therefore enough for
// Differs.
Verdict OneFramePerTransfer(const Facts& f) {
    if (f.seen.bulkIn == 0) return NotSeen();
    if (f.seen.bulkInFull > 0) {
        return Differs(std::to_string(f.seen.bulkInFull) + " of " + std::to_string(f.seen.bulkIn) +
                       " transfers filled the " + std::to_string(f.seen.bulkInBuffer) +
                       "-byte buffer");
    }
    return Holds(std::to_string(f.seen.bulkIn) + " transfers");
}

// Timeouts are looked at first, so they are reported even when no transfer was counted in bulkOut.
Verdict BulkOutInTime(const Facts& f) {
    if (f.seen.bulkOutTimedOut > 0) {
        return Differs(std::to_string(f.seen.bulkOutTimedOut) + " transfers timed out");
    }
    return f.seen.bulkOut > 0 ? Holds(std::to_string(f.seen.bulkOut) + " transfers") : NotSeen();
}

// A frame that is a multiple of the packet size, such as 1024 bytes in 512-byte packets, has no
// short packet to end it, so the receiver needs a zero-length one. An answer after such a frame is
// the evidence that its end was noticed; without such a frame there is nothing to judge.
Verdict ZeroLengthPacket(const Facts& f) {
    if (f.seen.bulkOutWholePackets == 0) return NotSeen();
    return f.seen.answeredAfterWholePackets ? Holds()
                                            : Differs("no answer after a frame of whole packets");
}

Verdict InterruptPackets(const Facts& f) {
    if (f.seen.interruptPackets == 0) return NotSeen();
    if (f.seen.interruptTooLong > 0) {
        return Differs(std::to_string(f.seen.interruptTooLong) + " packets longer than " +
                       std::to_string(profile::kInterruptPacketSize) + " bytes");
    }
    return Holds();
}

// Gives, for example, "  one configuration: differs: 2 configurations". A Holds without a detail
// gets no parentheses.
std::string Line(const char* what, const Verdict& v) {
    std::string line = std::string("  ") + what + ": ";
    switch (v.kind) {
        case Verdict::Holds:
            line += "holds";
            if (!v.seen.empty()) line += " (" + v.seen + ")";
            break;
        case Verdict::Differs:
            line += "differs: " + v.seen;
            break;
        case Verdict::NotSeen:
            line += "not seen";
            break;
    }
    return line + "\n";
}

}  // namespace

ProfileCheck CheckProfile(const std::optional<DeviceSeen>& seen) {
    ProfileCheck check;
    if (!seen) {
        check.text = "The driver saw no instrument.\n";
        return check;
    }
    check.seen = true;
    Facts facts{*seen, ReadConfiguration(seen->device.configuration), nullptr, std::nullopt};
    if (facts.configuration) {
        // The first chosen interface of the profile's class is the one checked. Its setting must
        // match in both number and alternate, since the alternates of one interface share its
        // number; the pointer is taken from facts.configuration, not from a local copy, so that it
        // stays valid for the checks.
        for (const UsbInterface& i : ChooseInterfaces(*facts.configuration)) {
            if (i.interfaceClass != profile::kInterfaceClass) continue;
            facts.served = i;
            for (const InterfaceDescriptor& s : facts.configuration->interfaces) {
                if (s.number == i.number && s.alternate == i.alternateSetting) facts.setting = &s;
            }
            break;
        }
    }

    // The labels are formatted from the profile's constants, so the report's wording follows a
    // change there.
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", profile::kVendorId);
    char product[8];
    std::snprintf(product, sizeof product, "%04x", profile::kProductId);
    char message[64];
    std::snprintf(message, sizeof message, "largest message at least %u bytes",
                  profile::kSmallestMessageSize);
    char control[64];
    std::snprintf(control, sizeof control, "control requests answered within %lld ms",
                  static_cast<long long>(profile::kControlTimeout.count()));
    char bulkOut[64];
    std::snprintf(bulkOut, sizeof bulkOut, "bulk-out taken within %lld ms",
                  static_cast<long long>(profile::kBulkOutTimeout.count()));
    char interrupt[64];
    std::snprintf(interrupt, sizeof interrupt, "interrupt packet size %zu bytes",
                  profile::kInterruptPacketSize);
    const std::string vendorLine = std::string("vendor id ") + vendor;
    const std::string productLine = std::string("product id ") + product;

    // The verdicts are worked out here, in the order the report shows them, so facts must be
    // complete by now. The pairs own their label strings. The last entry is a fixed NotSeen and so
    // never affects differs.
    const std::pair<std::string, Verdict> lines[] = {
        {vendorLine, VendorId(facts)},
        {productLine, ProductId(facts)},
        {"one configuration", OneConfiguration(facts)},
        {"vendor-specific interface", VendorInterface(facts)},
        {"bulk-in endpoint", EndpointPresent(facts, &UsbInterface::bulkIn)},
        {"bulk-out endpoint", EndpointPresent(facts, &UsbInterface::bulkOut)},
        {"interrupt-in endpoint", EndpointPresent(facts, &UsbInterface::interruptIn)},
        {"bulk packet size the same both ways", BulkPacketSize(facts)},
        {interrupt, InterruptPacketSize(facts)},
        {message, LargestMessage(facts)},
        {control, ControlTiming(facts)},
        {"one frame per bulk-in transfer", OneFramePerTransfer(facts)},
        {bulkOut, BulkOutInTime(facts)},
        {"zero-length packet after whole packets", ZeroLengthPacket(facts)},
        {"interrupt packets no longer than that", InterruptPackets(facts)},
        {"back after a reboot", NotSeen()},
    };
    check.text = "The device profile against this instrument:\n";
    for (const auto& [what, verdict] : lines) {
        check.text += Line(what.c_str(), verdict);
        // NotSeen leaves the flag alone: a record with little traffic does not count as a
        // deviation.
        if (verdict.kind == Verdict::Differs) check.differs = true;
    }

    // The texts of the strings the identification read: the longest answer
    // for each index (the first read of each is its two-byte header).
    std::map<std::uint8_t, std::string> strings;
    // The answer size behind each text kept in strings. An index not met before starts at 0, so
    // its first readable answer is accepted; after that a shorter one is ignored and one of equal
    // length replaces the text. With answers of 2 and then 20 bytes, the 20-byte one stays.
    std::map<std::uint8_t, std::size_t> lengths;
    for (const ControlSeen& c : seen->controls) {
        if (c.status != UsbStatus::Ok || !IsStringRequest(c.setup)) continue;
        // The cast keeps the low byte of wValue, the string's index, and drops the descriptor
        // type. The language in wIndex is not part of the key, so reads of one string in two
        // languages compete by length.
        const auto index = static_cast<std::uint8_t>(c.setup.wValue);
        const auto text = ReadStringDescriptor(c.answer);
        if (text && c.answer.size() >= lengths[index]) {
            lengths[index] = c.answer.size();
            strings[index] = *text;
        }
    }
    const auto device = seen->device.descriptor.ToBytes();
    check.text += "\nIts descriptors:\n";
    // The lookup answers nullopt for a string that was never read successfully, which keeps it
    // distinct from one whose text is empty.
    check.text += ListDescriptors(device, seen->device.configuration,
                                  [&](std::uint8_t index) -> std::optional<std::string> {
                                      const auto found = strings.find(index);
                                      if (found == strings.end()) return std::nullopt;
                                      return found->second;
                                  });
    return check;
}

}  // namespace tamby::driver
