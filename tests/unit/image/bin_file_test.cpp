/*
 * Builds containers in memory with the image writer, damages chosen bytes and checks which of two
 * validators notices: CCabFile over the whole container or CBinFile over one image in it. The
 * helpers edit big-endian header fields and section records in place. An edit inside the summed
 * part of the header needs FixHeaderChecksum afterwards, or the checksum failure would hide the
 * check being tested. The fixture builds its container once, and the tests that change bytes work
 * on their own copy.
 */
#include "image/bin_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "image/cab_file.h"
#include "image/sum16.h"
#include "tools/mkimage/image_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImage = 0x20;  // region 0 of the default container
constexpr uint32_t kImageSize = 0x14EB96;
// The image header takes 724 bytes: 20, then sixteen records of 44. The packed bytes follow and
// end with the image, as 724 + 1370306 = 1371030 = 0x14EB96.
constexpr uint32_t kCode = kImage + 724;  // its packed "CODE" bytes

// Indexes 0 to 15 stay inside the header; Record(1) is 32 + 20 + 44 = 96, counted from the start
// of the container.
uint32_t Record(unsigned i) { return kImage + 20 + 44 * i; }

// Stores the most significant byte first; at() throws if the field would leave the buffer.
void Put32(Bytes& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The array type admits four characters and a terminator, and the copy leaves the terminator out.
void Name(Bytes& b, uint32_t record, const char (&name)[5]) { std::memcpy(&b.at(record), name, 4); }

// Makes the header checksum of the image at `at` true again.
void FixHeaderChecksum(Bytes& b, uint32_t at) {
    // The sum covers bytes 8 to 723, so it leaves out its own field and the bytes before it, among
    // them the format at byte 2. For the default image the stored complement is 0xF524, so those
    // bytes sum to 0x0ADB.
    const uint16_t sum = static_cast<uint16_t>(~Sum16(&b.at(at + 8), 716));
    b.at(at + 6) = static_cast<uint8_t>(sum >> 8);
    b.at(at + 7) = static_cast<uint8_t>(sum);
}

// A second section: a copy of the "CODE" record under another name.
void AddSection(Bytes& b, const char (&name)[5]) {
    // Both records now point at the same stored bytes and checksums, so the second section's data
    // check passes and its name alone decides the result.
    std::memcpy(&b.at(Record(1)), &b.at(Record(0)), 44);
    Name(b, Record(1), name);
    b.at(kImage + 19) = 2;
}

// Leaves the stored bytes alone and edits the record so that they count as plain data. The header
// checksum is stale afterwards.
void Unpack(Bytes& b) {
    Put32(b, Record(0) + 8, 1370306);      // size: the stored bytes
    Put32(b, Record(0) + 16, 0xF6AB1299);  // checksum: true of them
    Put32(b, Record(0) + 20, 0);           // not packed
}

class DefaultContainerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Built once for the suite and handed out as a const reference, since a change made by one
        // test would reach the next.
        shipped_ = new Bytes(tamby::tools::WriteContainer(tamby::tools::DefaultContainer()));
    }
    static void TearDownTestSuite() { delete shipped_; }
    static const Bytes& Shipped() { return *shipped_; }
    static inline Bytes* shipped_ = nullptr;
};

TEST_F(DefaultContainerTest, IsValidAndReportsItsVersion) {
    const Bytes& b = Shipped();
    const CCabFile cab(b.data(), static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(cab.IsValid());
    ASSERT_EQ(cab.GetRegionOffset(0), kImage);
    ASSERT_EQ(cab.GetRegionSize(0), kImageSize);

    const CBinFile image(b.data() + kImage, kImageSize);
    EXPECT_TRUE(image.Validate());
    EXPECT_EQ(image.GetVersion(), 214);
    EXPECT_EQ(image.GetBuild(), 648);
    EXPECT_EQ(image.GetFormat(), 1);
    EXPECT_EQ(image.GetHeaderChecksum(), 0xF524);
    EXPECT_EQ(image.GetSectionCount(), 1);
    EXPECT_EQ(image.GetData(), b.data() + kImage);  // used in place
    EXPECT_EQ(image.GetSize(), kImageSize);

    const CBinSection& code = image.GetSection(0);
    EXPECT_EQ(code.GetName(), "CODE");
    EXPECT_TRUE(code.IsCode());
    EXPECT_TRUE(code.IsPacked());
    EXPECT_EQ(code.GetOffset(), 724u);
    EXPECT_EQ(code.GetSize(), 1920928u);
    EXPECT_EQ(code.GetLoadAddress(), 0x30000400u);
    EXPECT_EQ(code.GetChecksum(), 0xF3BBB0DDu);
    EXPECT_EQ(code.GetPackedSize(), 1370306u);
    EXPECT_EQ(code.GetPackedChecksum(), 0xF6AB1299u);
    // Asking past the section count yields a section that is not code, and index 16, past the last
    // of the sixteen records, yields size 0.
    EXPECT_FALSE(image.GetSection(1).IsCode());
    EXPECT_EQ(image.GetSection(16).GetSize(), 0u);

    const CBinFile second(b.data() + cab.GetRegionOffset(1), cab.GetRegionSize(1));
    EXPECT_TRUE(second.Validate());
    EXPECT_EQ(second.GetVersion(), 36);
    EXPECT_EQ(second.GetBuild(), 78);
}

// Region 0 ends at 0x20 + 0x14EB96 = 0x14EBB6, so a second region at 0x14EBB5 overlaps it. A
// packed size of 1370307 ends at 1371031, one past the image. Offset 0xFFFFFFFF plus 1370306 would
// wrap to 1370305 in 32 bits and seem to fit, so this case guards the bounds check against
// overflow.
TEST_F(DefaultContainerTest, Mutations) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> mutate;
        bool fixHeader;  // make the header checksum true after the change
        // The two results are independent: the image is checked at a fixed place and size, so
        // damage to the region table leaves it valid.
        bool cabValid;
        bool imageValid;
    } cases[] = {
        {"unchanged", [](Bytes&) {}, false, true, true},
        {"header byte 8 changed", [](Bytes& b) { b[kImage + 8] ^= 0x01; }, false, true, false},
        {"header byte 300 changed", [](Bytes& b) { b[kImage + 300] = 0x5A; }, false, true, false},
        {"header byte 723 changed", [](Bytes& b) { b[kImage + 723] = 0x01; }, false, true, false},
        {"first eight bytes 0xFF", [](Bytes& b) { std::fill_n(b.begin() + kImage, 8, 0xFF); },
         false, true, false},
        {"format 2", [](Bytes& b) { b[kImage + 2] = 2; }, false, true, false},
        {"format 0", [](Bytes& b) { b[kImage + 2] = 0; }, false, true, false},
        {"two CODE sections", [](Bytes& b) { AddSection(b, "CODE"); }, true, true, false},
        {"CODE and DATA", [](Bytes& b) { AddSection(b, "DATA"); }, true, true, true},
        {"no CODE section", [](Bytes& b) { Name(b, Record(0), "DATA"); }, true, true, false},
        {"code in lower case", [](Bytes& b) { Name(b, Record(0), "code"); }, true, true, false},
        {"name byte 0x7F",
         [](Bytes& b) {
             // The literal is split because a hex escape swallows every hex digit after it, and A
             // is one. 0x7F is one above the highest accepted name byte, 0x7E.
             AddSection(b,
                        "DA\x7F"
                        "A");
         },
         true, true, false},
        {"name byte 0x1F",
         [](Bytes& b) {
             // Split for the same reason; 0x1F lies just below the lowest accepted byte, 0x20.
             AddSection(b,
                        "\x1F"
                        "ATA");
         },
         true, true, false},
        {"name bytes 0x20 and 0x7E", [](Bytes& b) { AddSection(b, " ~~ "); }, true, true, true},
        {"CODE record past the count", [](Bytes& b) { Name(b, Record(1), "CODE"); }, true, true,
         true},
        {"section count 0", [](Bytes& b) { b[kImage + 19] = 0; }, true, true, false},
        {"section count 17", [](Bytes& b) { b[kImage + 19] = 17; }, true, true, false},
        {"packed byte changed", [](Bytes& b) { b[kCode + 1000] ^= 0x01; }, false, true, false},
        {"last packed byte changed", [](Bytes& b) { b[kImage + kImageSize - 1] ^= 0x80; }, false,
         true, false},
        {"checksum of a packed section not checked", [](Bytes& b) { Put32(b, Record(0) + 16, 0); },
         true, true, true},
        {"only the low 16 bits of the packed checksum",
         [](Bytes& b) { Put32(b, Record(0) + 24, 0x00001299); }, true, true, true},
        {"low 16 bits of the packed checksum wrong",
         [](Bytes& b) { Put32(b, Record(0) + 24, 0xF6AB1298); }, true, true, false},
        {"section stored unpacked", Unpack, true, true, true},
        {"unpacked section byte changed",
         [](Bytes& b) {
             Unpack(b);
             // This byte lies past the header, so the later header fix cannot hide the change; the
             // checksum that Unpack stored has to catch it.
             b[kCode + 5] ^= 0x01;
         },
         true, true, false},
        {"regions overlap by one byte", [](Bytes& b) { Put32(b, 8, 0x14EBB5); }, false, false,
         true},
        {"region one byte past the end", [](Bytes& b) { Put32(b, 20, 0x3C0001); }, false, false,
         true},
        {"section one byte past the image", [](Bytes& b) { Put32(b, Record(0) + 20, 1370307); },
         true, true, false},
        {"section offset near 4 GiB", [](Bytes& b) { Put32(b, Record(0) + 4, 0xFFFFFFFF); }, true,
         true, false},
        {"all regions absent", [](Bytes& b) { std::fill_n(b.begin(), 32, 0xFF); }, false, false,
         true},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one mutation from leaking into the next.
        Bytes b = Shipped();
        c.mutate(b);
        // Must come after the mutation, because it sums the bytes as changed.
        if (c.fixHeader) FixHeaderChecksum(b, kImage);
        EXPECT_EQ(CCabFile(b.data(), static_cast<uint32_t>(b.size())).IsValid(), c.cabValid)
            << c.what;
        EXPECT_EQ(CBinFile(b.data() + kImage, kImageSize).Validate(), c.imageValid) << c.what;
    }
}

TEST_F(DefaultContainerTest, ShortImagesAreInvalidAndReadOnlyTheirBytes) {
    // Exact copies on the heap, so that the sanitizer catches any read past them.
    for (uint32_t size : {0u, 8u, 723u, 724u, 724u + 1370305u}) {
        const Bytes image(Shipped().begin() + kImage, Shipped().begin() + kImage + size);
        EXPECT_FALSE(CBinFile(image.data(), size).Validate()) << size;
    }
    const Bytes image(Shipped().begin() + kImage, Shipped().begin() + kImage + kImageSize);
    EXPECT_TRUE(CBinFile(image.data(), kImageSize).Validate());
    // A null pointer is invalid even with a size that would otherwise pass.
    EXPECT_FALSE(CBinFile(nullptr, kImageSize).Validate());
}

TEST(BinFileTest, SixteenUnpackedSectionsValidate) {
    tamby::tools::OsImageSpec spec;
    spec.version = 301;
    spec.build = 9;
    spec.sections.resize(16);
    for (unsigned i = 0; i < 16; ++i) {
        // The sizes 0 to 150 add up to 1200, which with the 724 bytes of header fits into 2048.
        spec.sections[i].size = 10 * i;  // the first is empty
        spec.sections[i].seed = i + 1;
        // Section 5 keeps the default name, which is expected to read as code; the others run from
        // SECA to SECP, so there is exactly one code section.
        if (i != 5) spec.sections[i].name = {'S', 'E', 'C', static_cast<char>('A' + i)};
    }
    Bytes b = tamby::tools::WriteOsImage(spec, 2048);
    const CBinFile image(b.data(), 2048);
    EXPECT_TRUE(image.Validate());
    EXPECT_EQ(image.GetVersion(), 301);
    EXPECT_EQ(image.GetBuild(), 9);
    EXPECT_EQ(image.GetSectionCount(), 16);
    EXPECT_TRUE(image.GetSection(5).IsCode());
    EXPECT_FALSE(image.GetSection(15).IsPacked());

    b[image.GetSection(15).GetOffset()] ^= 0x10;  // last section's last check
    EXPECT_FALSE(CBinFile(b.data(), 2048).Validate());
}

TEST(BinFileTest, WrittenContainersAsTheyAreMeant) {
    auto spec = tamby::tools::ScaledContainer(8192, 250, 12);
    Bytes b = tamby::tools::WriteContainer(spec);
    ASSERT_TRUE(CCabFile(b.data(), 8192).IsValid());
    const CBinFile image(b.data() + spec.regions[0].offset, spec.regions[0].size);
    EXPECT_TRUE(image.Validate());
    EXPECT_EQ(image.GetVersion(), 250);
    EXPECT_EQ(image.GetBuild(), 12);

    // Spoils the image header alone, so the container check still passes and the image check
    // fails.
    spec.regions[0].image.break_header_checksum = true;
    // The earlier image object points into the buffer replaced here, so it must not be used from
    // this point on.
    b = tamby::tools::WriteContainer(spec);
    EXPECT_TRUE(CCabFile(b.data(), 8192).IsValid());
    EXPECT_FALSE(CBinFile(b.data() + spec.regions[0].offset, spec.regions[0].size).Validate());
}

}  // namespace
