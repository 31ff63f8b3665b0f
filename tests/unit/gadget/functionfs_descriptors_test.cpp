/*
 * Takes apart the two byte blobs that FunctionFS expects on ep0, descriptors and strings, and
 * compares them with the device model they were built from. DescribeForFunctionFs asks the model
 * for its interfaces and strings and returns both blobs, along with a list that ties each pipe to
 * its endpoint file. The tests read the header fields with Le32 and cut the descriptor part up
 * with Split. All numbers in the blobs are little-endian.
 */
#include "sim/gadget/functionfs_descriptors.h"

#include <gtest/gtest.h>
#include <linux/usb/functionfs.h>

#include <map>
#include <stdexcept>

#include "sim/virtual_tamby.h"

namespace tamby::sim {
namespace {

// A blob that is too short makes at() throw, which fails the test instead of reading past the end.
// The top byte is cast before the shift, since a promoted int would be shifted into its sign bit.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

// A device with the interfaces and strings a test gives it.
class FakeDevice final : public driver::VirtualDevice {
public:
    // Set these before DescribeForFunctionFs is called.
    std::vector<driver::UsbInterface> interfaces;
    std::map<std::uint8_t, std::u16string> strings;

    driver::UsbDeviceDescriptor DeviceDescriptor() const override { return {}; }
    std::vector<driver::UsbInterface> Interfaces() const override { return interfaces; }
    std::optional<std::u16string> String(std::uint8_t index) const override {
        const auto found = strings.find(index);
        if (found == strings.end()) return std::nullopt;
        return found->second;
    }
    driver::UsbStatus ControlRequest(const driver::SetupPacket&, std::span<const std::uint8_t>,
                                     std::vector<std::uint8_t>&) override {
        return driver::UsbStatus::Stall;
    }
    void OnBulkOut(std::uint8_t, std::span<const std::uint8_t>) override {}
    void OnConnected(driver::VirtualDeviceHost&) override {}
    void OnDisconnected() override {}
};

// The descriptors of one speed, split at their lengths.
std::vector<std::vector<std::uint8_t>> Split(const std::vector<std::uint8_t>& blob, bool high) {
    // One count serves for both speeds, so this relies on the full-speed and high-speed lists
    // being equally long.
    const std::uint32_t count = Le32(blob, 12);
    // The header is five 32-bit fields: magic, length, flags and the two counts.
    std::size_t at = 20;
    std::vector<std::vector<std::uint8_t>> all;
    for (std::uint32_t i = 0; i < 2 * count; ++i) {
        // Every USB descriptor starts with its own length, which leads to the next one. The loop
        // is bounded by the count, so even a length of 0 cannot keep it running.
        const std::size_t length = blob.at(at);
        EXPECT_GE(length, 2u);
        all.emplace_back(blob.begin() + at, blob.begin() + at + length);
        at += length;
    }
    // Nothing may follow the last descriptor.
    EXPECT_EQ(at, blob.size());
    // The full-speed descriptors come first, the high-speed ones after them.
    return high ? decltype(all)(all.begin() + count, all.end())
                : decltype(all)(all.begin(), all.begin() + count);
}

TEST(FunctionFsDescriptors, TheInstrumentIsOneVendorInterfaceWithItsThreePipes) {
    const FunctionFsLayout layout = DescribeForFunctionFs(VirtualTamby());
    const auto& d = layout.descriptors;
    EXPECT_EQ(Le32(d, 0), static_cast<std::uint32_t>(FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
    EXPECT_EQ(Le32(d, 4), d.size());
    // Vendor requests to the device, not only to the interface, reach the model.
    EXPECT_EQ(Le32(d, 8), static_cast<std::uint32_t>(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                                                      FUNCTIONFS_ALL_CTRL_RECIP));
    EXPECT_EQ(Le32(d, 12), 4u);
    EXPECT_EQ(Le32(d, 16), 4u);

    for (const bool high : {false, true}) {
        const auto descriptors = Split(d, high);
        ASSERT_EQ(descriptors.size(), 4u);
        // Interface 0 with 3 endpoints, vendor class 0xFF, and string 1 as its name.
        EXPECT_EQ(descriptors[0], (std::vector<std::uint8_t>{9, 4, 0, 0, 3, 0xFF, 0, 0, 1}));
        const std::uint8_t bulk = high ? 2 : 0;  // 512 or 64, high byte
        // Packet sizes are stored low byte first: 512 is 0x0200, giving 0 and 2, while 64 gives 64
        // and 0.
        const std::uint8_t bulkLow = high ? 0 : 64;
        EXPECT_EQ(descriptors[1], (std::vector<std::uint8_t>{7, 5, 0x81, 2, bulkLow, bulk, 0}));
        EXPECT_EQ(descriptors[2], (std::vector<std::uint8_t>{7, 5, 0x02, 2, bulkLow, bulk, 0}));
        // Both intervals mean 1 ms. Full speed counts frames of 1 ms, so 1; high speed takes the
        // value as an exponent, 2^(4-1) = 8 microframes of 125 µs.
        EXPECT_EQ(descriptors[3],
                  (std::vector<std::uint8_t>{7, 5, 0x83, 3, 16, 0, static_cast<std::uint8_t>(high ? 4 : 1)}));
    }

    ASSERT_EQ(layout.pipes.size(), 3u);
    EXPECT_EQ(layout.pipes[0].kind, PipeKind::BulkIn);
    EXPECT_EQ(layout.pipes[1].kind, PipeKind::BulkOut);
    EXPECT_EQ(layout.pipes[2].kind, PipeKind::InterruptIn);
    // File 0 is ep0, so the pipes start at 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layout.pipes[i].file, i + 1);
    EXPECT_EQ(BulkPacketSize(layout.pipes[0], /*fullSpeed=*/true), 64);
    EXPECT_EQ(BulkPacketSize(layout.pipes[0], /*fullSpeed=*/false), 512);

    const auto& s = layout.strings;
    EXPECT_EQ(Le32(s, 0), static_cast<std::uint32_t>(FUNCTIONFS_STRINGS_MAGIC));
    EXPECT_EQ(Le32(s, 4), s.size());
    EXPECT_EQ(Le32(s, 8), 1u);   // strings
    EXPECT_EQ(Le32(s, 12), 1u);  // languages
    // The language code 0x0409, US English, comes first, then the text in UTF-8 with a closing
    // zero.
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 16, s.end()),
              (std::vector<std::uint8_t>{0x09, 0x04, 'C', 'o', 'n', 't', 'r', 'o', 'l', 0}));
}

TEST(FunctionFsDescriptors, InterfacesNumberTheirPipesAndStringsInOrder) {
    FakeDevice device;
    driver::UsbInterface first;
    first.number = 0;
    first.stringIndex = 7;  // the model's index; FunctionFS numbers its own from 1
    driver::UsbInterface second;
    second.number = 1;
    second.stringIndex = 9;  // the model has no such string
    // A zero removes a pipe, so this interface keeps its bulk-in alone: 3 + 1 = 4 endpoints in
    // all.
    second.bulkOut = 0;
    second.interruptIn = 0;
    device.interfaces = {first, second};
    device.strings[7] = u"Ma\u00efn";

    const FunctionFsLayout layout = DescribeForFunctionFs(device);
    EXPECT_EQ(Le32(layout.descriptors, 12), 6u);  // 2 interfaces, 4 endpoints
    // Entry 0 is the first interface, 1 to 3 are its endpoints, 4 is the second interface and 5
    // its one endpoint.
    const auto high = Split(layout.descriptors, true);
    EXPECT_EQ(high[0][8], 1);  // iInterface
    EXPECT_EQ(high[4][2], 1);  // interface number
    // Index 0 means no string, the result for an index the model cannot resolve.
    EXPECT_EQ(high[4][8], 0);
    // Endpoint numbers run on across interfaces: the fourth endpoint, towards the host.
    EXPECT_EQ(high[5][2], 0x84);

    ASSERT_EQ(layout.pipes.size(), 4u);
    EXPECT_EQ(layout.pipes[3].interfaceNumber, 1);
    EXPECT_EQ(layout.pipes[3].kind, PipeKind::BulkIn);
    EXPECT_EQ(layout.pipes[3].file, 4);

    const auto& s = layout.strings;
    EXPECT_EQ(Le32(s, 8), 1u);
    // The text starts after 16 bytes of header and 2 of language code. U+00EF becomes the two
    // bytes C3 AF in UTF-8.
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 18, s.end()),
              (std::vector<std::uint8_t>{'M', 'a', 0xC3, 0xAF, 'n', 0}));
}

TEST(FunctionFsDescriptors, WithoutStringsBothCountsAreZero) {
    FakeDevice device;
    device.interfaces.emplace_back();
    // Binding a member of the temporary to a reference keeps the whole layout alive to the end of
    // the test.
    const auto& s = DescribeForFunctionFs(device).strings;
    // The header alone: without strings even the language code is left out.
    EXPECT_EQ(s.size(), 16u);
    EXPECT_EQ(Le32(s, 8), 0u);
    EXPECT_EQ(Le32(s, 12), 0u);
}

TEST(FunctionFsDescriptors, RefusesWhatFunctionFsCannotPresent) {
    FakeDevice none;
    EXPECT_THROW(DescribeForFunctionFs(none), std::invalid_argument);
    FakeDevice gap;
    driver::UsbInterface second;
    // Interface numbers must start at 0, so a lone number 1 is refused, just like a device with no
    // interfaces.
    second.number = 1;
    gap.interfaces = {second};
    EXPECT_THROW(DescribeForFunctionFs(gap), std::invalid_argument);
}

}  // namespace
}  // namespace tamby::sim
