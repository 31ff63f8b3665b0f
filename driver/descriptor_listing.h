#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

// A device's descriptors listed as `lsusb -v` lists them, from the bytes the
// device sent, so that an owner's report reads like the tool they know.

namespace tamby::driver {

// The text of string descriptor `index`, when the device was asked for it.
using StringLookup = std::function<std::optional<std::string>(std::uint8_t index)>;

// Device and configuration descriptor bytes as the device sent them; either
// may be empty or malformed, which the listing says where it stops.
std::string ListDescriptors(std::span<const std::uint8_t> device,
                            std::span<const std::uint8_t> configuration,
                            const StringLookup& strings);

}  // namespace tamby::driver
