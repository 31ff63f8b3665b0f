/*
 * Checks the mapping between USB results and port codes both ways: 1, 8 and 32 shift by 12, while
 * 33, 34 and -1 all become 45, which comes back as 34.
 */
#include "usb/port_error_codes.h"

#include <gtest/gtest.h>

namespace {

using namespace Torvin::USB;

TEST(PortErrorCodes, UsbResultsMapToPortCodesAndBack) {
    const struct {
        std::int32_t usb;
        std::uint32_t port;
    } forward[] = {{0, 0}, {1, 13}, {8, 20}, {32, 44}, {33, 45}, {34, 45}, {-1, 45}};
    for (const auto& c : forward) EXPECT_EQ(PortCodeFromUSBCode(c.usb), c.port) << c.usb;

    const struct {
        std::uint32_t port;
        std::int32_t usb;
    } back[] = {{0, 0}, {13, 1}, {20, 8}, {44, 32}, {45, 34}, {12, 34}, {2, 34}, {0xFFFFFFFF, 34}};
    for (const auto& c : back) EXPECT_EQ(USBCodeFromPortCode(c.port), c.usb) << c.port;
}

}  // namespace
