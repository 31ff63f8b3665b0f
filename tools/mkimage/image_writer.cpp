/*
 * Builds container images in memory from specs. WriteContainer fills the output with 0xFF, writes
 * the regions in table order, each clipped to the container, and lays the region table over the
 * first 32 bytes at the end. An image region goes through WriteImageInto, which makes each
 * section's bytes, puts their checksums into the section's record and writes the header once the
 * records are complete. Contents come from seeded generators, so equal specs give equal bytes.
 */
#include "tools/mkimage/image_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tamby::tools {
namespace {

// xorshift32: a small, fixed generator so every build writes the same bytes.
class ByteStream {
public:
    // A zero state would stay zero through every shift and xor, so seed 0 is replaced by a fixed
    // nonzero one.
    explicit ByteStream(std::uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {}

    std::uint8_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 24);
    }

private:
    std::uint32_t state_;
};

std::vector<std::uint8_t> MakeBytes(std::uint32_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    ByteStream stream(seed);
    for (auto& b : bytes) b = stream.Next();
    return bytes;
}

std::uint64_t Sum(std::span<const std::uint8_t> bytes) {
    std::uint64_t sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return sum;
}

// Moves the bytes up or down, spread evenly over all of them, until their sum
// is `target`. The caller has checked that 0 <= target <= 255 * size.
void AdjustSum(std::vector<std::uint8_t>& bytes, std::uint64_t target) {
    const auto n = static_cast<std::int64_t>(bytes.size());
    std::int64_t delta = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(Sum(bytes));
    // What bytes stopped at 0 or 255 could not take stays in delta for the next pass. For 4
    // mid-range bytes with sum 400 and target 410, the first pass adds 2 to each (delta 10 to 2)
    // and the second adds 1 to two of them. An empty vector with target 0 never reaches the
    // division by n.
    while (delta != 0) {
        std::int64_t step = delta / n;
        if (step == 0) step = delta > 0 ? 1 : -1;
        for (auto& b : bytes) {
            if (delta == 0) break;
            std::int64_t want = std::clamp<std::int64_t>(step, -std::abs(delta), std::abs(delta));
            std::int64_t next = std::clamp<std::int64_t>(b + want, 0, 255);
            delta -= next - b;
            b = static_cast<std::uint8_t>(next);
        }
    }
}

// The stored bytes of one section; fills in the checksums the record carries.
std::vector<std::uint8_t> MakeSectionBytes(const SectionSpec& s, std::uint32_t& checksum,
                                           std::uint32_t& packed_checksum) {
    std::vector<std::uint8_t> bytes = MakeBytes(s.StoredSize(), s.seed);
    if (s.packed_size == 0) {
        checksum = s.checksum.value_or(ComplementSum32(bytes));
        packed_checksum = 0;
        return bytes;
    }
    // This checksum is of the unpacked content, which is never made here, so it can only come from
    // the spec.
    checksum = s.checksum.value_or(0);
    if (s.packed_checksum) {
        // The checksum is the complement of the sum, so the sum to reach is the complement of the
        // checksum: 0xF6AB1299 asks for 0x0954ED66, or 156,560,742. Over the default image's
        // 1,370,306 packed bytes that is a mean of about 114.
        const std::uint64_t target = static_cast<std::uint32_t>(~*s.packed_checksum);
        if (target > 255ull * bytes.size())
            throw std::invalid_argument("no packed bytes of this size have that packed checksum");
        AdjustSum(bytes, target);
    }
    packed_checksum = ComplementSum32(bytes);
    return bytes;
}

// High byte first: build 648 (0x0288) is stored as 02 88.
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Writes an image whose region is `region_size` bytes long into `out`, which
// holds the part of the region that lies inside the container.
void WriteImageInto(std::span<std::uint8_t> out, const OsImageSpec& spec,
                    std::uint32_t region_size) {
    // 20 bytes and 16 records of 44 bytes make exactly the 724 of the header, so a 17th record
    // would run past the array.
    if (spec.sections.size() > kMaxSections)
        throw std::invalid_argument("an OS image holds at most 16 sections");
    if (region_size < kImageHeaderSize)
        throw std::invalid_argument("region too small for an OS image header");

    std::array<std::uint8_t, kImageHeaderSize> header{};
    Put16(&header[0], spec.version);
    header[2] = spec.format;
    Put16(&header[4], spec.build);
    std::copy(spec.info.begin(), spec.info.end(), &header[8]);
    header[19] = static_cast<std::uint8_t>(spec.sections.size());

    auto put = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (bytes.empty() || at >= out.size()) return;
        const auto n = std::min<std::uint64_t>(bytes.size(), out.size() - at);
        std::memcpy(out.data() + at, bytes.data(), n);
    };

    std::uint64_t cursor = kImageHeaderSize;
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& s = spec.sections[i];
        const std::uint64_t offset = s.offset.value_or(cursor);
        // Checked against the full region, not `out`: the container's end may cut a section off,
        // its own region may not. The 64-bit sum cannot wrap.
        if (offset + s.StoredSize() > region_size)
            throw std::invalid_argument("section does not fit in its region");
        std::uint32_t checksum = 0;
        std::uint32_t packed_checksum = 0;
        put(offset, MakeSectionBytes(s, checksum, packed_checksum));
        cursor = offset + s.StoredSize();

        std::uint8_t* r = &header[20 + kSectionRecordSize * i];
        std::memcpy(r, s.name.data(), 4);
        Put32(r + 4, static_cast<std::uint32_t>(offset));
        Put32(r + 8, s.size);
        Put32(r + 12, s.load_address);
        Put32(r + 16, checksum);
        Put32(r + 20, s.packed_size);
        Put32(r + 24, packed_checksum);
    }

    // The sum covers bytes 8 to 723, so the section count and all records must be in place first;
    // version, format and build do not affect it. If those bytes are all zero, 0xFFFF is stored,
    // or 0xFFFE when broken on purpose.
    std::uint16_t sum = 0;
    for (std::uint32_t i = 8; i < kImageHeaderSize; ++i)
        sum = static_cast<std::uint16_t>(sum + header[i]);
    std::uint16_t header_checksum = static_cast<std::uint16_t>(~sum);
    if (spec.break_header_checksum) header_checksum ^= 0x0001;
    Put16(&header[6], header_checksum);
    // Written after the sections, so the header wins over a section whose offset lies below 724.
    put(0, header);
}

OsImageSpec PackedImage(std::uint16_t version, std::uint16_t build, std::uint8_t info9,
                        std::uint32_t region_size, std::uint32_t seed) {
    OsImageSpec image;
    image.version = version;
    image.build = build;
    image.info[1] = info9;
    SectionSpec code;
    code.offset = kImageHeaderSize;
    code.packed_size = region_size - kImageHeaderSize;
    // Dividing first keeps the product within 32 bits even for a quarter of the largest container;
    // 76 packed bytes give 76 / 5 * 7 = 105. The region must be at least 724 bytes long, or the
    // packed size wraps.
    code.size = code.packed_size / 5 * 7;  // packed content is smaller than what it unpacks to
    code.seed = seed;
    image.sections.push_back(code);
    return image;
}

}  // namespace

std::uint32_t ComplementSum32(std::span<const std::uint8_t> bytes) {
    return ~static_cast<std::uint32_t>(Sum(bytes));
}

// Region 1 starts where region 0 ends (0x20 + 0x14EB96 = 0x14EBB6), and region 2 ends with the
// container at 0x600000. The gap from 0x16ED0C to 0x240000 stays 0xFF.
ContainerSpec DefaultContainer() {
    ContainerSpec spec;
    spec.size = 6291456;

    RegionSpec& os = spec.regions[0];
    os.offset = 0x20;
    os.size = 0x14EB96;
    os.content = RegionSpec::Content::kImage;
    os.image = PackedImage(214, 648, 0x64, os.size, 1);
    SectionSpec& code = os.image.sections[0];
    code.size = 1920928;
    code.load_address = 0x30000400;
    code.checksum = 0xF3BBB0DD;
    code.packed_checksum = 0xF6AB1299;

    RegionSpec& second = spec.regions[1];
    second.offset = 0x14EBB6;
    second.size = 0x20156;
    second.content = RegionSpec::Content::kImage;
    second.image = PackedImage(36, 78, 0x65, second.size, 2);
    second.image.sections[0].load_address = 0x00000400;
    second.image.sections[0].checksum = 0x5A5A0F0F;

    RegionSpec& data = spec.regions[2];
    data.offset = 0x240000;
    data.size = 0x3C0000;
    data.content = RegionSpec::Content::kData;
    data.seed = 3;
    return spec;
}

std::uint32_t MinimumScaledSize() { return 8192; }

ContainerSpec ScaledContainer(std::uint32_t size, std::uint16_t version, std::uint16_t build) {
    if (size < MinimumScaledSize())
        throw std::invalid_argument("container too small (at least 8192 bytes)");
    ContainerSpec spec;
    spec.size = size;

    RegionSpec& os = spec.regions[0];
    os.offset = kContainerHeaderSize;
    os.size = size / 4;
    os.content = RegionSpec::Content::kImage;
    os.image = PackedImage(version, build, 0x64, os.size, 1);

    RegionSpec& second = spec.regions[1];
    second.offset = os.offset + os.size;
    // At least 800, so that the 724-byte header leaves room for section bytes. At size 8192 the
    // regions span 32 to 2080, 2080 to 2880 and 3072 to 8192.
    second.size = std::max<std::uint32_t>(size / 48, 800);
    second.content = RegionSpec::Content::kImage;
    second.image = PackedImage(36, 78, 0x65, second.size, 2);

    RegionSpec& data = spec.regions[2];
    data.offset = static_cast<std::uint32_t>(std::uint64_t{size} * 3 / 8);
    data.size = size - data.offset;
    data.content = RegionSpec::Content::kData;
    data.seed = 3;
    return spec;
}

std::vector<std::uint8_t> WriteContainer(const ContainerSpec& spec) {
    if (spec.size < kContainerHeaderSize)
        throw std::invalid_argument("container smaller than its 32-byte header");
    std::vector<std::uint8_t> out(spec.size, 0xFF);
    for (const RegionSpec& r : spec.regions) {
        if (r.content == RegionSpec::Content::kNone || r.size == 0) continue;
        // Only the part inside the container is written.
        const std::uint64_t begin = std::min<std::uint64_t>(r.offset, spec.size);
        const std::uint64_t end =
            std::min<std::uint64_t>(std::uint64_t{r.offset} + r.size, spec.size);
        // Empty for a region that starts past the end; a region of 1000 bytes at 8000 in a
        // container of 8192 keeps 192.
        std::span<std::uint8_t> inside(out.data() + begin, end - begin);
        if (r.content == RegionSpec::Content::kImage) {
            // Passing the full region size lays the image out as if nothing were cut off, so a bad
            // image throws even when none of it lies inside.
            WriteImageInto(inside, r.image, r.size);
        } else {
            ByteStream stream(r.seed);
            for (auto& b : inside) b = stream.Next();
        }
    }
    // The table goes last: it wins over a region laid over the header.
    for (std::uint32_t i = 0; i < kRegionCount; ++i) {
        Put32(&out[8 * i], spec.regions[i].offset);
        Put32(&out[8 * i + 4], spec.regions[i].size);
    }
    return out;
}

std::vector<std::uint8_t> WriteOsImage(const OsImageSpec& spec, std::uint32_t size) {
    std::vector<std::uint8_t> out(size, 0xFF);
    WriteImageInto(out, spec, size);
    return out;
}

}  // namespace tamby::tools
