#pragma once

#include <cstdint>
#include <vector>

namespace Torvin::USB {

// Which device a port wants. -2 stands for any product or any function.
struct DeviceFilter {
    static constexpr std::int32_t kAny = -2;

    std::vector<std::int32_t> products;
    std::int32_t function = kAny;
};

}  // namespace Torvin::USB
