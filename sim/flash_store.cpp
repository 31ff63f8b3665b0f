/*
 * Models flash in a byte vector: erasing sets a block to 0xFF, programming clears bits, and
 * InstalledOs reads the result as a container. Program does not require an erased range; over
 * other content, old and new bits mix, and IsErased is how a caller can find out first.
 */
#include "sim/flash_store.h"

#include <algorithm>

#include "image/bin_file.h"
#include "image/cab_file.h"

namespace tamby::sim {

FlashStore::FlashStore(std::uint32_t size, std::uint32_t blockSize)
    : bytes_(size, 0xFF), blockSize_(blockSize) {}

std::uint32_t FlashStore::BlockCount() const {
    if (blockSize_ == 0) return 0;
    // Rounds up, in 64 bits so the sum cannot wrap: 1000 bytes in blocks of 300 make 4 blocks.
    return static_cast<std::uint32_t>((std::uint64_t{Size()} + blockSize_ - 1) / blockSize_);
}

bool FlashStore::Erase(std::uint32_t block) {
    if (block >= BlockCount()) return false;
    const std::uint64_t begin = std::uint64_t{block} * blockSize_;
    // Stops a short last block at the end of the store.
    const std::uint64_t end = std::min<std::uint64_t>(begin + blockSize_, Size());
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(begin),
              bytes_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
    return true;
}

bool FlashStore::IsErased(std::uint64_t offset, std::uint64_t length) const {
    // Comparing with the space left avoids adding offset and length, which could wrap. An empty
    // range inside the store counts as erased.
    if (offset > Size() || length > Size() - offset) return false;
    const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::all_of(first, first + static_cast<std::ptrdiff_t>(length),
                       [](std::uint8_t b) { return b == 0xFF; });
}

bool FlashStore::Program(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > Size() || data.size() > Size() - offset) return false;
    std::uint8_t* target = bytes_.data() + offset;
    // A 0 bit stays 0 until an erase: 0xF0 programmed over 0x3C leaves 0x30.
    for (std::size_t i = 0; i < data.size(); ++i) target[i] &= data[i];
    return true;
}

void FlashStore::Load(std::span<const std::uint8_t> content) {
    std::fill(bytes_.begin(), bytes_.end(), 0xFF);
    const std::size_t n = std::min(content.size(), bytes_.size());
    std::copy_n(content.begin(), n, bytes_.begin());
}

std::optional<FirmwareVersion> FlashStore::InstalledOs() const {
    const CCabFile container(bytes_.data(), Size());
    if (!container.IsValid() || !container.IsRegionPresent(0)) return std::nullopt;
    const std::uint32_t offset = container.GetRegionOffset(0);
    // Offset 0 is where the container itself starts, so it counts as no OS.
    if (offset == 0) return std::nullopt;
    const CBinFile os(bytes_.data() + offset, container.GetRegionSize(0));
    if (!os.Validate()) return std::nullopt;
    return FirmwareVersion{os.GetVersion(), os.GetBuild()};
}

}  // namespace tamby::sim
