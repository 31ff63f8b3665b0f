// Writes OS image containers: the 32-byte region table, OS images with their
// 724-byte header and section records, deterministic section contents, and
// 0xFF in every byte no region claims. Used by the mkimage tool, by tests and
// by the virtual instrument to build containers in memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamby::tools {

inline constexpr std::uint32_t kContainerHeaderSize = 32;
inline constexpr std::uint32_t kImageHeaderSize = 724;
inline constexpr std::uint32_t kSectionRecordSize = 44;
inline constexpr std::uint32_t kMaxSections = 16;
inline constexpr std::uint32_t kRegionCount = 4;

// One section record and how its stored bytes are made.
struct SectionSpec {
    std::array<char, 4> name{'C', 'O', 'D', 'E'};
    // Where the stored bytes begin, from the first byte of the image header.
    // Empty: right after the header or the previous section.
    std::optional<std::uint32_t> offset;
    std::uint32_t size = 0;  // content size; the stored size when unpacked
    std::uint32_t load_address = 0x30000400;
    // Unpacked: empty means the true checksum of the stored bytes. Packed: the
    // checksum of the content the instrument unpacks, stored as given (0 if empty).
    std::optional<std::uint32_t> checksum;
    std::uint32_t packed_size = 0;  // 0: stored unpacked
    // Packed only. Given: the stored bytes are chosen so that it is true of
    // them. Empty: computed from the stored bytes.
    std::optional<std::uint32_t> packed_checksum;
    std::uint32_t seed = 1;  // seeds the stored bytes

    std::uint32_t StoredSize() const { return packed_size != 0 ? packed_size : size; }
};

// One OS image: its header fields and its sections.
struct OsImageSpec {
    std::uint16_t version = 100;
    std::uint8_t format = 1;
    std::uint16_t build = 1;
    std::array<std::uint8_t, 11> info{};  // header bytes 8 to 18
    std::vector<SectionSpec> sections;
    bool break_header_checksum = false;  // store a header checksum that is wrong
};

// One entry of the region table and what the region holds.
struct RegionSpec {
    enum class Content { kNone, kImage, kData };

    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    Content content = Content::kNone;
    OsImageSpec image;       // for kImage: written at the start of the region
    std::uint32_t seed = 1;  // for kData: seeds the region's bytes
};

struct ContainerSpec {
    std::uint32_t size = 0;
    std::array<RegionSpec, kRegionCount> regions;
};

// The container the program ships with: 6,291,456 bytes, OS image version 214
// build 648 in region 0, a second image in region 1, data in region 2.
ContainerSpec DefaultContainer();

// A container of `size` bytes laid out like the default one: a packed OS
// image in region 0 over about a quarter of it, a second image in region 1,
// data in the last five eighths, region 3 absent. `size` must be at least
// MinimumScaledSize().
ContainerSpec ScaledContainer(std::uint32_t size, std::uint16_t version, std::uint16_t build);
std::uint32_t MinimumScaledSize();

// Builds the container. A region's content is written only where it lies
// inside the container, so region tables that point outside it (for tests)
// can be written too. Throws std::invalid_argument on a spec that cannot be
// written (too many sections, sections outside their region, a packed
// checksum that no stored bytes of that size can meet).
std::vector<std::uint8_t> WriteContainer(const ContainerSpec& spec);

// Builds one OS image of exactly `size` bytes (0xFF after the last section).
std::vector<std::uint8_t> WriteOsImage(const OsImageSpec& spec, std::uint32_t size);

// The one's complement of the 32-bit sum of the bytes, as section records store it.
std::uint32_t ComplementSum32(std::span<const std::uint8_t> bytes);

}  // namespace tamby::tools
