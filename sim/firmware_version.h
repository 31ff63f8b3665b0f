#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The version and build of an instrument's firmware, and how the command
// lines and the logs of the virtual instrument write them: VERSION/BUILD,
// the version with two decimals, as in "2.10/600" (version 2.10, build 600).

namespace tamby::sim {

struct FirmwareVersion {
    std::uint16_t version = 0;  // hundredths: 210 is 2.10
    std::uint16_t build = 0;

    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// "2.10/600"; null unless the text is exactly that form and in range.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text);

// The text ParseFirmwareVersion reads back as `version`.
std::string FormatFirmwareVersion(const FirmwareVersion& version);

// What to write instead of a text ParseFirmwareVersion refused.
inline constexpr std::string_view kFirmwareVersionHint = "VERSION/BUILD, e.g. 2.10/600";

}  // namespace tamby::sim
