#pragma once

#include <optional>
#include <string>

#include "driver/first_contact.h"

// The first-contact report: each entry of the device profile against what
// the driver saw of the instrument, one line each ("holds", "differs:
// <seen>" or "not seen"), then its descriptors as `lsusb -v` lists them.

namespace tamby::driver {

struct ProfileCheck {
    bool seen = false;     // an instrument was seen at all
    bool differs = false;  // at least one entry differs
    std::string text;      // the lines, each ended by a newline
};

ProfileCheck CheckProfile(const std::optional<DeviceSeen>& seen);

}  // namespace tamby::driver
