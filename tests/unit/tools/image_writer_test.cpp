/*
 * Reads written containers and OS images back byte by byte and recomputes their checksums, so that
 * a header field is compared with the data it describes. The default container is built once for
 * its suite and held to fixed offsets, sizes and sums; the other tests build small images of their
 * own to try layout, clipping and refusals. A container opens with four pairs of offset and size,
 * one for each region, and the offsets inside an image count from that image's start.
 */
#include "tools/mkimage/image_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamby::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, for `n` up to 4: the bytes 02 88 give 648. Reading past the end throws through at()
// and so fails the test.
std::uint32_t Be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
    return v;
}

// Starts at byte 8, so the version, the build and the checksum field itself at bytes 6 and 7 stay
// out of the sum. The total is cut to 16 bits, then complemented.
std::uint16_t HeaderSum(const Bytes& b, std::size_t image) {
    std::uint16_t sum = 0;
    for (std::size_t i = image + 8; i < image + kImageHeaderSize; ++i)
        sum = static_cast<std::uint16_t>(sum + b.at(i));
    return static_cast<std::uint16_t>(~sum);
}

// Computes the sum from the bytes; callers compare it with the field in the header. The range must
// lie inside `b`.
std::uint32_t StoredChecksum(const Bytes& b, std::size_t from, std::size_t n) {
    return ComplementSum32(std::span(b).subspan(from, n));
}

// Shares one 6 MiB container among its tests, which get it as const because a change would reach
// the others. It exists only between the suite's set-up and tear-down.
class DefaultContainerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bytes_ = new Bytes(WriteContainer(DefaultContainer())); }
    static void TearDownTestSuite() { delete bytes_; }
    static const Bytes& B() { return *bytes_; }
    static inline Bytes* bytes_ = nullptr;
};

TEST_F(DefaultContainerTest, RegionTableAsShipped) {
    ASSERT_EQ(B().size(), 6291456u);
    // Region 1 starts where region 0 ends, 0x20 + 0x14EB96 = 0x14EBB6, and region 2 ends the
    // container, 0x240000 + 0x3C0000 = 6291456. Region 3 is unused.
    const std::uint32_t table[8] = {0x20, 0x14EB96, 0x14EBB6, 0x20156, 0x240000, 0x3C0000, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Be(B(), 4 * i, 4), table[i]) << "word " << i;
}

TEST_F(DefaultContainerTest, OsImageHeaderAsShipped) {
    const std::size_t o = 0x20;
    struct Field {
        std::size_t at;
        int n;
        std::uint32_t value;
    } fields[] = {
        {0, 2, 214},         {2, 1, 1},        {3, 1, 0},           {4, 2, 648},
        {6, 2, 0xF524},      {8, 1, 0x00},     {9, 1, 0x64},        {19, 1, 1},
        {20, 4, 0x434F4445}, {24, 4, 724},     {28, 4, 1920928},    {32, 4, 0x30000400},
        {36, 4, 0xF3BBB0DD}, {40, 4, 1370306}, {44, 4, 0xF6AB1299},
    };
    for (const auto& f : fields) EXPECT_EQ(Be(B(), o + f.at, f.n), f.value) << "offset " << f.at;
    // With these two loops every header byte is checked: what the table above leaves out must be
    // zero.
    for (std::size_t i = 10; i < 19; ++i) EXPECT_EQ(B()[o + i], 0) << "offset " << i;
    for (std::size_t i = 48; i < kImageHeaderSize; ++i) EXPECT_EQ(B()[o + i], 0) << "offset " << i;
}

TEST_F(DefaultContainerTest, ChecksumsAreTrueOfTheirBytes) {
    // OS image: header checksum and packed "CODE" bytes, which end region 0.
    EXPECT_EQ(HeaderSum(B(), 0x20), 0xF524);
    EXPECT_EQ(StoredChecksum(B(), 0x20 + 724, 1370306), 0xF6AB1299u);
    EXPECT_EQ(0x20 + 724 + 1370306, 0x14EBB6);

    // Second image in region 1.
    const std::size_t r1 = 0x14EBB6;
    EXPECT_EQ(Be(B(), r1, 2), 36u);
    EXPECT_EQ(Be(B(), r1 + 4, 2), 78u);
    EXPECT_EQ(Be(B(), r1 + 8, 2), 0x0065u);
    EXPECT_EQ(B()[r1 + 19], 1);
    EXPECT_EQ(Be(B(), r1 + 20, 4), 0x434F4445u);
    EXPECT_EQ(Be(B(), r1 + 6, 2), HeaderSum(B(), r1));
    const std::uint32_t packed = Be(B(), r1 + 40, 4);
    // Section offset plus packed size equals the region's size, so the packed bytes run to the
    // region's very end.
    EXPECT_EQ(Be(B(), r1 + 24, 4) + packed, 0x20156u);
    EXPECT_EQ(Be(B(), r1 + 44, 4), StoredChecksum(B(), r1 + Be(B(), r1 + 24, 4), packed));
}

TEST_F(DefaultContainerTest, GapBetweenRegionsIsErased) {
    // ASSERT stops at the first wrong byte; the gap is long enough for EXPECT to flood the output.
    for (std::size_t i = 0x14EBB6 + 0x20156; i < 0x240000; ++i) ASSERT_EQ(B()[i], 0xFF) << i;
}

TEST_F(DefaultContainerTest, BuildStepWritesTheSameContainer) {
#ifdef TAMBY_OS_IMAGE_GIVEN
    GTEST_SKIP() << "the build embeds a given container";
#else
    std::ifstream in(TAMBY_OS_IMAGE_FILE, std::ios::binary);
    ASSERT_TRUE(in) << TAMBY_OS_IMAGE_FILE;
    const Bytes file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(file == B());
#endif
}

TEST(ImageWriterTest, UnpackedSectionCarriesTrueChecksum) {
    OsImageSpec spec;
    spec.sections.resize(2);
    spec.sections[0].size = 100;
    spec.sections[1].name = {'D', 'A', 'T', 'A'};
    spec.sections[1].size = 50;
    spec.sections[1].seed = 9;
    const Bytes b = WriteOsImage(spec, 1000);
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(Be(b, 6, 2), HeaderSum(b, 0));
    EXPECT_EQ(b[19], 2);
    // Section records are 44 bytes long and start at byte 20, so the second is at 64. Within a
    // record, +4 is the offset, +8 the size, +16 the checksum and +20 the packed size.
    for (std::size_t rec : {20u, 64u}) {
        const std::uint32_t off = Be(b, rec + 4, 4);
        const std::uint32_t size = Be(b, rec + 8, 4);
        EXPECT_EQ(Be(b, rec + 16, 4), StoredChecksum(b, off, size));
        EXPECT_EQ(Be(b, rec + 20, 4), 0u);  // unpacked
    }
    // The 724-byte header and the 100 bytes of the first section come before it; its own 50 bytes
    // then end at 874.
    EXPECT_EQ(Be(b, 64 + 4, 4), 824u);  // placed after the first section
    EXPECT_EQ(b[874], 0xFF);            // after the last section
}

TEST(ImageWriterTest, BrokenHeaderChecksumIsWrong) {
    OsImageSpec spec;
    spec.sections.resize(1);
    spec.sections[0].size = 10;
    spec.break_header_checksum = true;
    const Bytes b = WriteOsImage(spec, 734);
    EXPECT_NE(Be(b, 6, 2), HeaderSum(b, 0));
}

TEST(ImageWriterTest, ScaledContainerFitsAndValidates) {
    for (std::uint32_t size : {MinimumScaledSize(), 10000u, 65536u, 1000003u}) {
        const Bytes b = WriteContainer(ScaledContainer(size, 300, 7));
        ASSERT_EQ(b.size(), size);
        EXPECT_EQ(Be(b, 0x20, 2), 300u);
        EXPECT_EQ(Be(b, 0x24, 2), 7u);
        for (int r = 0; r < 2; ++r) {
            const std::uint32_t at = Be(b, 8 * r, 4);
            const std::uint32_t rsize = Be(b, 8 * r + 4, 4);
            EXPECT_EQ(Be(b, at + 6, 2), HeaderSum(b, at)) << size;
            // The one section starts right after the header and fills the rest of its region; +44
            // is the checksum of its packed bytes.
            EXPECT_EQ(Be(b, at + 44, 4), StoredChecksum(b, at + 724, rsize - 724)) << size;
        }
        // Region 1 ends before region 2 starts; region 2 ends the container.
        EXPECT_LE(Be(b, 8, 4) + Be(b, 12, 4), Be(b, 16, 4));
        EXPECT_EQ(Be(b, 16, 4) + Be(b, 20, 4), size);
    }
}

TEST(ImageWriterTest, RegionPastTheEndIsWrittenOnlyInside) {
    ContainerSpec spec = ScaledContainer(8192, 1, 1);
    // Region 2 now ends one byte past the container. The table must still give the size asked for,
    // 5121, although only 5120 bytes fit.
    spec.regions[2].size += 1;
    spec.regions[3].offset = 0x10;
    // 0x10 + 0xFFFFFFF0 is 0 in 32 bits, so an end computed in that width would seem to lie inside
    // the container.
    spec.regions[3].size = 0xFFFFFFF0;
    spec.regions[3].content = RegionSpec::Content::kData;
    const Bytes b = WriteContainer(spec);
    ASSERT_EQ(b.size(), 8192u);
    EXPECT_EQ(Be(b, 20, 4), 8192u - 3072u + 1u);
    EXPECT_EQ(Be(b, 24, 4), 0x10u);  // the table wins over region 3's bytes
    EXPECT_EQ(Be(b, 28, 4), 0xFFFFFFF0u);
}

TEST(ImageWriterTest, RefusesWhatCannotBeWritten) {
    auto with_sections = [](std::size_t n) {
        OsImageSpec s;
        s.sections.resize(n);
        for (auto& sec : s.sections) sec.size = 1;
        return s;
    };
    // The header has room for 16 records: 20 + 16 * 44 = 724.
    EXPECT_THROW(WriteOsImage(with_sections(17), 4096), std::invalid_argument);
    EXPECT_THROW(WriteOsImage(with_sections(1), 724), std::invalid_argument);  // no room
    EXPECT_NO_THROW(WriteOsImage(with_sections(1), 725));
    // Even without sections the header itself needs 724 bytes.
    EXPECT_THROW(WriteOsImage(with_sections(0), 723), std::invalid_argument);

    OsImageSpec packed = with_sections(1);
    packed.sections[0].packed_size = 4;
    packed.sections[0].packed_checksum = 0;  // would need a sum of 0xFFFFFFFF
    EXPECT_THROW(WriteOsImage(packed, 1024), std::invalid_argument);
    // Four bytes add up to at most 1020, and only four times 0xFF gets there, so this checksum
    // leaves the writer a single choice.
    packed.sections[0].packed_checksum = ~std::uint32_t{4 * 255};  // every byte 0xFF
    const Bytes b = WriteOsImage(packed, 1024);
    for (int i = 724; i < 728; ++i) EXPECT_EQ(b[i], 0xFF);

    EXPECT_THROW(ScaledContainer(MinimumScaledSize() - 1, 1, 1), std::invalid_argument);
    ContainerSpec tiny;
    // One byte less than the region table's eight 4-byte words.
    tiny.size = 31;
    EXPECT_THROW(WriteContainer(tiny), std::invalid_argument);
}

}  // namespace
}  // namespace tamby::tools
