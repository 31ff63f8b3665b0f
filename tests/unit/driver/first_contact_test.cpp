// The first-contact report: descriptors read back from bytes (malformed ones
// included), listed as lsusb lists them, and each profile entry checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/descriptor_listing.h"
#include "driver/descriptor_reader.h"
#include "driver/device_profile.h"
#include "driver/profile_check.h"
#include "driver/virtual_device.h"

namespace tamby::driver {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The instrument as the profile expects it: one vendor-specific interface
// with its three pipes.
Bytes Configuration(const UsbInterface& i = {}) { return BuildConfiguration({i}); }

// An empty configuration stands for one that could not be read. Counters and control requests keep
// their defaults, so a case adds just what it is about.
DeviceSeen Seen(const Bytes& configuration) {
    DeviceSeen seen;
    seen.device.descriptor.idVendor = profile::kVendorId;
    seen.device.descriptor.idProduct = profile::kProductId;
    seen.device.configuration = configuration;
    return seen;
}

// The line of the report that begins with `what`.
std::string LineOf(const std::string& text, const std::string& what) {
    // The leading blanks and the colon narrow the match to an entry's own line; at + 2 then drops
    // the blanks. A last line without a newline is returned whole, as substr clamps the length.
    const auto at = text.find("  " + what + ": ");
    if (at == std::string::npos) return "(no line " + what + ")";
    return text.substr(at + 2, text.find('\n', at) - at - 2);
}

// The cases are edits of one good configuration of 39 bytes: 9 for the configuration descriptor, 9
// for the interface and 7 for each of three endpoints. The endpoints therefore start at bytes 18,
// 25 and 32, and the expected counts show how far reading gets.
TEST(DescriptorReader, MalformedConfigurationsStopWhereTheyBreak) {
    const Bytes good = Configuration();
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t interfaces;
        std::size_t endpoints;  // of the last interface
        const char* problem;    // the start of it; empty: none
    };
    Bytes zeroLength = good;
    // A reader stepping by this length would stay at byte 18 for good, so it has to stop here with
    // no endpoint read.
    zeroLength[9 + 9] = 0;  // the first endpoint's bLength
    Bytes overlong = good;
    overlong[9 + 9 + 7] = 200;
    // The last endpoint keeps 4 of its 7 bytes, so two endpoints remain readable while
    // wTotalLength still says 39.
    Bytes cut(good.begin(), good.end() - 3);
    Bytes shortTotal = good;
    // The low byte of wTotalLength. 5 does not even cover the 9 bytes of the descriptor that holds
    // it, so no interface is read.
    shortTotal[2] = 5;
    Bytes classSpecific = good;
    // Goes between the interface and its first endpoint, and must land in the interface's `others`
    // without costing an endpoint. The total grows from 39 to 44, which still fits the low byte,
    // so the high byte may stay 0.
    classSpecific.insert(classSpecific.begin() + 18, {5, 0x24, 1, 2, 3});
    classSpecific[2] = static_cast<std::uint8_t>(classSpecific.size());
    const std::vector<Case> cases{
        {"whole", good, 1, 3, ""},
        {"endpoint of length 0", zeroLength, 1, 0, "a descriptor at byte 18 of length 0"},
        {"descriptor past the end", overlong, 1, 1, "a descriptor at byte 25 of length 200"},
        {"fewer bytes than wTotalLength", cut, 1, 2, "wTotalLength 39 but only 36 bytes"},
        {"wTotalLength under bLength", shortTotal, 0, 0, "wTotalLength 5 is shorter"},
        {"class-specific descriptor kept", classSpecific, 1, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = ReadConfiguration(c.bytes);
        // Damage behind the first descriptor is no failure: the reader returns what it got, with
        // the problem described. The size assertion below also matters to back(), which must not
        // be called on an empty list.
        ASSERT_TRUE(read);
        ASSERT_EQ(read->interfaces.size(), c.interfaces);
        if (c.interfaces > 0) {
            EXPECT_EQ(read->interfaces.back().endpoints.size(), c.endpoints);
        }
        // rfind from position 0 tests for a prefix. An empty prefix matches any text, so a case
        // without a problem needs the exact comparison that follows.
        EXPECT_EQ(read->problem.rfind(c.problem, 0), 0u) << read->problem;
        if (*c.problem == '\0') {
            EXPECT_EQ(read->problem, "");
        }
        // Listed whatever it holds, saying where it stopped.
        const std::string listing = ListDescriptors({}, c.bytes, nullptr);
        EXPECT_EQ(listing.find("** cut short") != std::string::npos, *c.problem != '\0');
    }
    EXPECT_EQ(ReadConfiguration(classSpecific)->interfaces[0].others.size(), 1u);
    // Without a whole 9-byte configuration descriptor there is nothing to return.
    EXPECT_FALSE(ReadConfiguration(Bytes(good.begin(), good.begin() + 8)));
    EXPECT_FALSE(ReadConfiguration(Bytes{9, 4, 0, 0, 0, 0, 0, 0, 0}));  // not a configuration
    // The parentheses matter: 17 bytes of value 18, one short of a device descriptor, where braces
    // would make two bytes.
    EXPECT_FALSE(ReadDeviceDescriptor(Bytes(17, 18)));
}

TEST(DescriptorReader, StringDescriptorsInUtf8) {
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    };
    // Byte 0 is bLength, byte 1 the type, 3 for a string, then UTF-16 follows, low byte first. The
    // pair D83D DEB5 gives 0x10000 + 0x3D * 0x400 + 0x2B5 = U+1F6B5, four bytes in UTF-8. Another
    // type or a missing type byte is no string at all, while a bare header is an empty one.
    const std::vector<Case> cases{
        {{8, 3, 'T', 0, 'b', 0, 0xE9, 0}, "Tb\xC3\xA9"},
        {{6, 3, 0x3D, 0xD8, 0xB5, 0xDE}, "\xF0\x9F\x9A\xB5"},  // a surrogate pair
        {{4, 3, 0x3D, 0xD8}, "?"},                             // a lone surrogate
        {{5, 3, 'A', 0, 'B'}, "A"},                            // an odd byte is left out
        {{40, 3, 'A', 0}, "A"},                                // bLength beyond the bytes
        {{2, 3}, ""},
        {{4, 2, 'A', 0}, std::nullopt},
        {{3}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadStringDescriptor(c.bytes), c.text);
}

TEST(DescriptorListing, ReadsLikeLsusb) {
    const auto device = Seen({}).device.descriptor.ToBytes();
    const std::string text = ListDescriptors(device, Configuration(),
                                             [](std::uint8_t index) -> std::optional<std::string> {
                                                 if (index == 0) return std::nullopt;
                                                 return "string " + std::to_string(index);
                                             });
    // The lines are searched with their newline, so columns and spacing count too: 39 bytes show
    // as 0x0027 and a packet size of 512 as 0x0200.
    for (const char* line : {
             "  idVendor           0x1209\n",
             "  bcdUSB               2.00\n",
             "    wTotalLength       0x0027\n",
             "      bInterfaceClass       255 Vendor Specific Class\n",
             "        bEndpointAddress     0x81  EP 1 IN\n",
             "        wMaxPacketSize     0x0200  1x 512 bytes\n",
             "        wMaxPacketSize     0x0010  1x 16 bytes\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
}

TEST(ProfileCheck, EachEntryAgainstWhatWasSeen) {
    UsbInterface fullSpeed;
    fullSpeed.bulkPacketSize = 64;
    Bytes mixedBulk = Configuration();
    mixedBulk[9 + 9 + 7 + 4] = 64;  // bulk-out's wMaxPacketSize low byte: 512 -> 576
    UsbInterface bigInterrupt;
    bigInterrupt.interruptPacketSize = 64;
    UsbInterface noInterrupt;
    noInterrupt.interruptIn = 0;
    UsbInterface audio;
    audio.interfaceClass = 1;

    struct Case {
        const char* what;
        DeviceSeen seen;
        std::string entry;
        std::string line;
    };
    std::vector<Case> cases{
        {"the profile's instrument", Seen(Configuration()), "bulk packet size the same both ways",
         "holds (512 bytes)"},
        {"full speed", Seen(Configuration(fullSpeed)), "bulk packet size the same both ways",
         "holds (64 bytes)"},
        {"bulk pipes of two sizes", Seen(mixedBulk), "bulk packet size the same both ways",
         "differs: bulk-in 512 bytes, bulk-out 576 bytes"},
        {"interrupt packets of 64", Seen(Configuration(bigInterrupt)),
         "interrupt packet size 16 bytes", "differs: wMaxPacketSize 64"},
        {"no interrupt pipe", Seen(Configuration(noInterrupt)), "interrupt-in endpoint",
         "differs: none in interface 0"},
        {"an audio interface", Seen(Configuration(audio)), "vendor-specific interface",
         "differs: interface 0 class 1"},
        {"no configuration read", Seen({}), "vendor-specific interface", "not seen"},
        {"nothing sent", Seen(Configuration()), "one frame per bulk-in transfer", "not seen"},
    };
    DeviceSeen product = Seen(Configuration());
    product.device.descriptor.idProduct = 6;
    cases.push_back({"another product", product, "product id 0005", "differs: 0006"});
    DeviceSeen configurations = Seen(Configuration());
    configurations.device.descriptor.bNumConfigurations = 2;
    cases.push_back(
        {"two configurations", configurations, "one configuration", "differs: 2 configurations"});
    // Control requests: the largest message, and the time each took.
    const SetupPacket largest{0xC0, profile::kLargestMessageRequest, 0, 0, 4};
    // The reply is four bytes, low byte first: {29, 0, 0, 0} reads as 29, one under the required
    // 30.
    DeviceSeen small = Seen(Configuration());
    small.controls.push_back(
        {largest, UsbStatus::Ok, {29, 0, 0, 0}, std::chrono::microseconds(80)});
    cases.push_back(
        {"a small message size", small, "largest message at least 30 bytes", "differs: 29 bytes"});
    DeviceSeen refused = Seen(Configuration());
    // A refused request has neither data nor a time here; the entry names the status in place of a
    // size.
    refused.controls.push_back({largest, UsbStatus::Stall, {}, {}});
    cases.push_back({"the size refused", refused, "largest message at least 30 bytes",
                     "differs: refused: stall"});
    // Starts from the quick request of `small`, so two are on record and the entry has to pick out
    // the one over 500 ms.
    DeviceSeen slow = small;
    slow.controls.push_back(
        {{0xC0, 4, 0, 0, 2}, UsbStatus::Ok, {1, 2}, std::chrono::milliseconds(612)});
    cases.push_back({"a slow answer", slow, "control requests answered within 500 ms",
                     "differs: request c0 04 (value 0000, index 0000) took 612.000 ms"});
    cases.push_back({"in time", small, "control requests answered within 500 ms",
                     "holds (1 requests, the longest 0.080 ms)"});
    DeviceSeen split = Seen(Configuration());
    split.bulkIn = 3;
    split.bulkInFull = 1;
    split.bulkInBuffer = 49152;
    cases.push_back({"a frame filling the buffer", split, "one frame per bulk-in transfer",
                     "differs: 1 of 3 transfers filled the 49152-byte buffer"});
    DeviceSeen whole = Seen(Configuration());
    whole.bulkOutWholePackets = 1;
    cases.push_back({"silent after whole packets", whole, "zero-length packet after whole packets",
                     "differs: no answer after a frame of whole packets"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProfileCheck check = CheckProfile(c.seen);
        EXPECT_TRUE(check.seen);
        EXPECT_EQ(LineOf(check.text, c.entry), c.entry + ": " + c.line) << check.text;
        // The flag must agree with the text: set exactly when some line says that it differs.
        EXPECT_EQ(check.differs, check.text.find(": differs: ") != std::string::npos);
    }
    // Entries that were not seen, such as the bulk-in one here, do not count as differing. With no
    // device at all, `seen` itself is false.
    EXPECT_FALSE(CheckProfile(Seen(Configuration())).differs);
    EXPECT_FALSE(CheckProfile(std::nullopt).seen);
}

}  // namespace
}  // namespace tamby::driver
