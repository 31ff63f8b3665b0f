#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/tamby_config.h"

// The instrument's erasable store: erase blocks of a fixed size, erased bytes
// read 0xFF, and programming can only clear bits, as flash memory does.

namespace tamby::sim {

class FlashStore {
public:
    // A store of `size` bytes, all erased. A block size of 0 makes every
    // block number out of range.
    FlashStore(std::uint32_t size, std::uint32_t blockSize);

    std::uint32_t Size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    std::uint32_t BlockSize() const { return blockSize_; }
    // The last block may be shorter than the others.
    std::uint32_t BlockCount() const;
    void SetBlockSize(std::uint32_t blockSize) { blockSize_ = blockSize; }

    // False for a block out of range.
    bool Erase(std::uint32_t block);
    // Whether every byte of the range reads 0xFF; false for a range that
    // leaves the store.
    bool IsErased(std::uint64_t offset, std::uint64_t length) const;
    // ANDs the data into the store; false (and nothing written) for a range
    // that leaves the store.
    bool Program(std::uint64_t offset, std::span<const std::uint8_t> data);
    // As the factory does: erases everything, then writes `content` from the
    // start (cut to the store's size).
    void Load(std::span<const std::uint8_t> content);

    std::span<const std::uint8_t> Bytes() const { return bytes_; }

    // The version and build of the OS image in the store: the container at
    // its start, validated as the program validates it, region 0 being the
    // OS. Empty when the store holds no valid OS.
    std::optional<FirmwareVersion> InstalledOs() const;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t blockSize_;
};

}  // namespace tamby::sim
