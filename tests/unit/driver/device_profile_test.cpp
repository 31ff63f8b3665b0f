#include "driver/device_profile.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "compat/windows.h"
#include "driver/interface_file.h"

namespace tamby::driver {
namespace {

using profile::AlternateSetting;

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

TEST(DeviceProfile, EndpointsComeFromTheFirstSettingThatHasAny) {
    const std::vector<AlternateSetting> settings = {
        {1, 0, 0xFF, 0, 0, 4, {}},
        {1,
         1,
         0xFF,
         0,
         0,
         4,
         {{0x83, kInterrupt, 64},
          {0x81, kBulk, 64},
          {0x02, kBulk, 64},
          {0x85, kBulk, 512},  // a second bulk-in is not used
          {0x01, kBulk, 512}}},
        {1, 2, 0xFF, 0, 0, 4, {{0x86, kBulk, 512}}},
    };
    const auto chosen = profile::ChooseEndpoints(settings);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->number, 1);
    EXPECT_EQ(chosen->alternateSetting, 1);
    EXPECT_EQ(chosen->stringIndex, 4);
    EXPECT_EQ(chosen->bulkIn, 0x81);
    EXPECT_EQ(chosen->bulkOut, 0x02);
    EXPECT_EQ(chosen->bulkPacketSize, 64);
    EXPECT_EQ(chosen->interruptIn, 0x83);
    EXPECT_EQ(chosen->interruptPacketSize, 64);

    // No setting with an endpoint: nothing to serve.
    EXPECT_FALSE(profile::ChooseEndpoints(std::vector<AlternateSetting>{settings[0]}));
    // A setting with only some pipes leaves the others absent.
    const auto partial = profile::ChooseEndpoints(
        std::vector<AlternateSetting>{{0, 0, 0xFF, 0, 0, 0, {{0x81, kBulk, 512}}}});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->bulkOut, 0);
    EXPECT_EQ(partial->interruptIn, 0);
}

// The layer above tells these outcomes apart by their Win32 error alone.
TEST(DeviceProfile, EachBusOutcomeHasItsOwnWin32Error) {
    const UsbStatus failures[] = {
        UsbStatus::Stall,        UsbStatus::NoDevice, UsbStatus::Cancelled, UsbStatus::Busy,
        UsbStatus::AccessDenied, UsbStatus::Timeout,  UsbStatus::Overflow,  UsbStatus::Error};
    std::set<DWORD> errors;
    for (UsbStatus status : failures) {
        const DWORD error = ToWin32(status);
        EXPECT_NE(error, ERROR_SUCCESS) << StatusName(status);
        EXPECT_TRUE(errors.insert(error).second) << StatusName(status);
    }
    // What the contract fixes: a claim held elsewhere is ERROR_ACCESS_DENIED.
    EXPECT_EQ(ToWin32(UsbStatus::Busy), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ToWin32(UsbStatus::Ok), ERROR_SUCCESS);
}

}  // namespace
}  // namespace tamby::driver
