// The libusb backend, unchanged, under the driver and the USB manager, with
// the small echoing instrument of the test support behind umockdev's
// emulated usbfs.
#include "driver/libusb_bus.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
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
#include "tests/usb/usbfs_environment.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace Torvin::USB {
namespace {

using tamby::test::EchoInstrument;
using tamby::test::StreamLines;

// The instrument of these tests: in its OS mode, 49,152 bytes per message.
std::shared_ptr<EchoInstrument> EchoTamby() {
    auto tamby = std::make_shared<EchoInstrument>();
    tamby->serialNumber = u"TB0001234";
    tamby->maxMessageSize = 49152;
    return tamby;
}

class LibusbBusTest : public ::testing::Test {
protected:
    void SetUp() override { tamby::test::DispatchWindowMessagesOnLoop(); }
    void TearDown() override {
        tamby::test::Testbed().SetClaimedElsewhere(false);
        tamby::test::Testbed().Unplug();
        driver_.reset();
        tamby::compat::SetWindowDispatcher(nullptr);
    }
    void InstallDriver() {
        auto bus = tamby::driver::LibusbBus::Create();
        ASSERT_NE(bus, nullptr);
        driver_ = std::make_unique<tamby::driver::Driver>(bus);
    }
    static HANDLE OpenPath(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    std::unique_ptr<tamby::driver::Driver> driver_;
};

TEST_F(LibusbBusTest, PresentInstrumentIsIdentifiedThroughTheWholeUsbLayer) {
    tamby::test::Testbed().Plug(EchoTamby());
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    manager.ScheduleRescan();
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("arrived 0"); }));
    const CUSBDeviceInfo* info = manager.GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetManufacturer(), "Sorvel");
    EXPECT_EQ(info->GetProductName(), "Tamby");
    EXPECT_EQ(info->GetSerialNumber(), "TB0001234");
    EXPECT_EQ(info->GetVersion(), 214);
    EXPECT_EQ(info->GetFirmwareMode(), 0);
    EXPECT_EQ(info->GetMaxMessageSize(), 49152u);
}

TEST_F(LibusbBusTest, ControlRequestsKeepTheDriversContract) {
    tamby::test::Testbed().Plug(EchoTamby());
    InstallDriver();
    const HANDLE h = OpenPath(tamby::test::FirstDevicePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string text;
    ASSERT_TRUE(QueryStringDescriptor(h, IOCTL_GET_INTERFACE_STRING_INDEX, text));
    EXPECT_EQ(text, "Main");
    std::uint16_t number = 0xFFFF;
    ASSERT_TRUE(QueryInterfaceNumber(h, number));
    ASSERT_TRUE(QueryInterfaceDescription(h, number, text));
    EXPECT_EQ(text, "Tamby OS");
    // A stalled request fails as a general failure with its own text.
    std::uint16_t word = 0xABCD;
    EXPECT_FALSE(QueryVendorWord(h, 7, word));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(word, 0xABCD);
    CloseHandle(h);
}

TEST_F(LibusbBusTest, ClaimHeldByAnotherProcessIsRefusedAsAccessDenied) {
    tamby::test::Testbed().SetClaimedElsewhere(true);
    tamby::test::Testbed().Plug(EchoTamby());
    InstallDriver();
    const std::string path = tamby::test::FirstDevicePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Within the process the first handle holds the interface as well.
    tamby::test::Testbed().SetClaimedElsewhere(false);
    const HANDLE first = OpenPath(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(first);
    const HANDLE again = OpenPath(path);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(LibusbBusTest, FramesTravelBothWays) {
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    tamby::test::Testbed().Plug(EchoTamby());  // a hotplug arrival
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);

    const std::string hello = "hello";
    manager.WriteAsync(0, reinterpret_cast<const std::uint8_t*>(hello.data()), 5, 1);
    // The echo may be reaped before the write: both come, in either order.
    ASSERT_TRUE(tamby::test::RunUntil(
        [&] { return listener.Has("read 0 5 hello") && listener.Has("write 0 5"); }));

    // One frame larger than libusb's 16 KiB URBs stays one transfer.
    std::vector<std::uint8_t> big(40000, 'b');
    EXPECT_EQ(manager.WriteSync(0, big.data(), static_cast<int>(big.size())), 40000);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("read 0 40000 bbbbb"); }));
    manager.ClosePort(0);
}

// The manager does not listen for interrupts of this product: the driver's
// handle is asked directly.
TEST_F(LibusbBusTest, InterruptPacketsAreQueuedAndAnnounced) {
    tamby::test::Testbed().Plug(EchoTamby());
    InstallDriver();
    const HANDLE h = OpenPath(tamby::test::FirstDevicePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_REGISTER_EVENT, const_cast<std::uint32_t*>(&value),
                                sizeof value, nullptr, 0, &returned, nullptr));

    const char ping[] = "!ping";
    OVERLAPPED write{};
    DWORD written = 0;
    if (!WriteFile(h, ping, 5, nullptr, &write)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(GetOverlappedResult(h, &write, &written, TRUE));
    EXPECT_EQ(written, 5u);

    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    std::uint8_t packet[16] = {};
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_GET_EVENT_DATA, nullptr, 0, packet, 16, &returned, nullptr));
    ASSERT_EQ(returned, 16u);
    EXPECT_EQ(std::string(packet, packet + 5), "!ping");
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_GET_EVENT_DATA, nullptr, 0, packet, 16, &returned, nullptr));
    EXPECT_EQ(returned, 0u);  // the queue is empty
    CloseHandle(h);
    CloseHandle(event);
}

TEST_F(LibusbBusTest, UnplugWithTransfersPendingClosesThenRemoves) {
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    tamby::test::Testbed().Plug(EchoTamby());
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);
    // The read and the interrupt transfer are waiting on the device.
    ASSERT_TRUE(tamby::test::RunUntil([&] { return tamby::test::Testbed().UrbsInFlight() == 2; }));

    tamby::test::Testbed().Unplug();
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("removed 0"); }));
    const auto lines = listener.Lines();
    const auto closed = std::find(lines.begin(), lines.end(), "closed");
    ASSERT_NE(closed, lines.end());
    EXPECT_LT(closed, std::find(lines.begin(), lines.end(), "removed 0"));
    EXPECT_FALSE(manager.IsSlotInUse(0));
    EXPECT_EQ(tamby::test::Testbed().UrbsInFlight(), 0u);

    // It comes back under a new path and is announced again.
    tamby::test::Testbed().Plug(EchoTamby());
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Count("arrived 0") == 2; }));
}

}  // namespace
}  // namespace Torvin::USB
