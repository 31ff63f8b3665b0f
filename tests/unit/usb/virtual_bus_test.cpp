// The USB manager and the query helpers over the user-space driver and the
// virtual bus, with the small echoing instrument of the test support.
#include "driver/virtual_bus.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "driver/driver.h"
#include "tests/support/echo_instrument.h"
#include "tests/support/event_loop.h"
#include "tests/support/first_device_path.h"
#include "tests/support/stream_lines.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace Torvin::USB {
namespace {

using tamby::test::EchoInstrument;
using tamby::test::StreamLines;

class VirtualBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamby::test::DispatchWindowMessagesOnLoop();
        bus_ = std::make_shared<tamby::driver::VirtualBus>();
        driver_ = std::make_unique<tamby::driver::Driver>(bus_);
    }
    void TearDown() override {
        driver_.reset();
        bus_.reset();
        tamby::compat::SetWindowDispatcher(nullptr);
    }

    std::shared_ptr<tamby::driver::VirtualBus> bus_;
    std::unique_ptr<tamby::driver::Driver> driver_;
};

TEST_F(VirtualBusTest, QueryHelpersReadTheDeviceAsTheManagerDoes) {
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->modeAnswer = {4};  // one byte short
    bus_->Plug(instrument);
    const std::string path = tamby::test::FirstDevicePath();
    ASSERT_FALSE(path.empty());
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Exclusive: a second open is refused as held.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    std::string text;
    ASSERT_TRUE(QueryDriverName(h, text));
    EXPECT_NE(text.rfind("MORVAUSB", 0), 0u);
    std::uint16_t vendor = 0, product = 0;
    ASSERT_TRUE(QueryDeviceDescriptor(h, vendor, product));
    EXPECT_EQ(vendor, tamby::driver::kVendorId);
    EXPECT_EQ(product, 5);
    struct StringCase {
        DWORD code;
        const char* text;
    };
    for (const auto& c :
         {StringCase{IOCTL_GET_MANUFACTURER_INDEX, "Sorvel"},
          StringCase{IOCTL_GET_PRODUCT_INDEX, "Tamby"}, StringCase{IOCTL_GET_SERIAL_INDEX, "TB-42"},
          StringCase{IOCTL_GET_INTERFACE_STRING_INDEX, "Main"}}) {
        ASSERT_TRUE(QueryStringDescriptor(h, c.code, text)) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::uint16_t number = 0xFFFF, word = 0xFFFF;
    ASSERT_TRUE(QueryInterfaceNumber(h, number));
    EXPECT_EQ(number, 0);
    ASSERT_TRUE(QueryInterfaceVendorWord(h, 9, number, word));
    EXPECT_EQ(word, 0);
    ASSERT_TRUE(QueryInterfaceDescription(h, number, text));
    EXPECT_EQ(text, "Tamby OS");
    std::uint32_t size = 0;
    ASSERT_TRUE(QueryVendorDword(h, 8, size));
    EXPECT_EQ(size, 512u);
    ASSERT_TRUE(QueryVendorWord(h, 4, word));
    EXPECT_EQ(word, 214);
    // The mode comes back as 1 byte: failed, the field keeps its value.
    word = 0xFFFF;
    EXPECT_FALSE(QueryVendorWord(h, 2, word));
    EXPECT_EQ(word, 0xFFFF);
    EXPECT_FALSE(QueryVendorWord(h, 7, word));  // stalled
    CloseHandle(h);
}

TEST_F(VirtualBusTest, InstrumentArrivesEchoesAndLeaves) {
    StreamLines stream;
    CUSBMan manager(&stream, 20);
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->modeAnswer = {4, 0};  // the update mode
    const auto id = bus_->Plug(instrument);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("arrived 0"); }));
    const CUSBDeviceInfo* info = manager.GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetProductName(), "Tamby");
    EXPECT_EQ(info->GetVersion(), 214);
    EXPECT_EQ(info->GetFirmwareMode(), 4);
    EXPECT_EQ(info->GetMaxMessageSize(), 512u);
    EXPECT_FALSE(info->HasEventChannel());

    manager.OpenPort(0, &stream, true);
    const std::uint8_t frame[] = {'h', 'e', 'l', 'l', 'o'};
    manager.WriteAsync(0, frame, sizeof(frame), 7);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("read 0 5 hello"); }));
    EXPECT_TRUE(stream.Has("write 0 5"));
    EXPECT_EQ(manager.WriteSync(0, frame, 2), 2);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("read 0 2 he"); }));

    bus_->Unplug(id);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("removed 0"); }));
    const auto lines = stream.Lines();
    const auto closed = std::find(lines.begin(), lines.end(), "closed");
    ASSERT_NE(closed, lines.end());
    EXPECT_LT(closed - lines.begin(),
              std::find(lines.begin(), lines.end(), "removed 0") - lines.begin());
    EXPECT_FALSE(manager.IsSlotInUse(0));
}

}  // namespace
}  // namespace Torvin::USB
