// The libusb backend, unchanged, under the driver and the USB manager, with a
// small instrument model behind umockdev's emulated usbfs.
#include "driver/libusb_bus.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/windows.h"
#include "driver/driver.h"
#include "driver/virtual_device.h"
#include "tests/support/event_loop.h"
#include "tests/usb/usbfs_testbed.h"
#include "usb/control_codes.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace Torvin::USB {
namespace {

using tamby::driver::SetupPacket;
using tamby::driver::UsbStatus;

// Product 5 with one vendor-specific interface; echoes every bulk-out
// transfer, and a transfer starting with '!' also sends an interrupt packet.
class EchoTamby : public tamby::driver::VirtualDevice {
public:
    tamby::driver::UsbDeviceDescriptor DeviceDescriptor() const override {
        tamby::driver::UsbDeviceDescriptor d;
        d.idVendor = tamby::driver::kVendorId;
        d.idProduct = 5;
        d.iManufacturer = 1;
        d.iProduct = 2;
        d.iSerialNumber = 3;
        return d;
    }
    std::vector<tamby::driver::UsbInterface> Interfaces() const override {
        tamby::driver::UsbInterface main;
        main.stringIndex = 4;
        return {main};
    }
    std::optional<std::u16string> String(std::uint8_t index) const override {
        switch (index) {
            case 1:
                return u"Sorvel";
            case 2:
                return u"Tamby";
            case 3:
                return u"TB0001234";
            case 4:
                return u"Main";
            default:
                return std::nullopt;
        }
    }
    UsbStatus ControlRequest(const SetupPacket& setup, std::span<const std::uint8_t>,
                             std::vector<std::uint8_t>& in) override {
        switch (setup.bRequest) {
            case 0:
            case 1:
            case 3:
            case 9:
                in = {0, 0};
                return UsbStatus::Ok;
            case 2:
                in = {0, 0};  // OS mode
                return UsbStatus::Ok;
            case 4:
                in = {214, 0};
                return UsbStatus::Ok;
            case 5:
                in = {7, 0};
                return UsbStatus::Ok;
            case 6:
                in = {'T', 'a', 'm', 'b', 'y', ' ', 'O', 'S'};
                return UsbStatus::Ok;
            case 8:
                in = {0x00, 0xC0, 0, 0};  // 49,152 bytes per message
                return UsbStatus::Ok;
            default:
                return UsbStatus::Stall;
        }
    }
    void OnBulkOut(std::uint8_t number, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (host_ == nullptr) return;
        if (!data.empty() && data[0] == '!') {
            std::array<std::uint8_t, 16> packet{};
            std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 16), packet.begin());
            host_->QueueInterrupt(number, packet);
        }
        host_->QueueBulkIn(number, {data.begin(), data.end()});
    }
    void OnConnected(tamby::driver::VirtualDeviceHost& host) override {
        std::lock_guard lock(mutex_);
        host_ = &host;
    }
    void OnDisconnected() override {
        std::lock_guard lock(mutex_);
        host_ = nullptr;
    }

private:
    std::mutex mutex_;
    tamby::driver::VirtualDeviceHost* host_ = nullptr;
};

// The factory's and the stream's view: what the manager reports, as lines.
class Listener : public IFactoryCallback, public IStreamCallback {
public:
    void OnDeviceArrived(std::int8_t slot) override { Add("arrived " + std::to_string(slot)); }
    void OnDeviceRemoved(std::int8_t slot) override { Add("removed " + std::to_string(slot)); }
    void OnError(const USBResult& r) override { Add("error " + std::to_string(r.code)); }
    void OnInterruptData(const USBResult&, const std::uint8_t*, int) override {}
    void OnReadComplete(const USBResult& r, const std::uint8_t* data, int length) override {
        Add("read " + std::to_string(r.code) + " " + std::to_string(length) + " " +
            std::string(data, data + std::min(length, 5)));
    }
    void OnWriteComplete(const USBResult& r, int bytes, int, int) override {
        Add("write " + std::to_string(r.code) + " " + std::to_string(bytes));
    }
    void OnClosed() override { Add("closed"); }

    bool Has(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    long Count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One emulated usbfs for the whole process, made before libusb is first
// initialised.
tamby::test::UsbfsTestbed* testbed = nullptr;

class UsbfsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { testbed = new tamby::test::UsbfsTestbed(); }
    void TearDown() override {
        delete testbed;
        testbed = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new UsbfsEnvironment);

class LibusbBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamby::compat::SetWindowDispatcher(
            [](std::function<void()> f) { wxTheApp->CallAfter(std::move(f)); });
    }
    void TearDown() override {
        testbed->SetClaimedElsewhere(false);
        testbed->Unplug();
        driver_.reset();
        tamby::compat::SetWindowDispatcher(nullptr);
    }
    void InstallDriver() {
        auto bus = tamby::driver::LibusbBus::Create();
        ASSERT_NE(bus, nullptr);
        driver_ = std::make_unique<tamby::driver::Driver>(bus);
    }
    // The first device interface of the generic class, once listed.
    static std::string FirstPath() {
        std::string path;
        tamby::test::RunUntil([&] {
            const GUID& generic = tamby::driver::kGenericInterfaceClass;
            const HDEVINFO set = SetupDiGetClassDevsA(&generic, nullptr, nullptr,
                                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            if (SetupDiEnumDeviceInterfaces(set, nullptr, &generic, 0, &data)) {
                DWORD required = 0;
                SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
                std::vector<char> buffer(required);
                auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
                if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr,
                                                     nullptr)) {
                    path = detail->DevicePath;
                }
            }
            SetupDiDestroyDeviceInfoList(set);
            return !path.empty();
        });
        return path;
    }
    static HANDLE OpenPath(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    std::unique_ptr<tamby::driver::Driver> driver_;
};

TEST_F(LibusbBusTest, PresentInstrumentIsIdentifiedThroughTheWholeUsbLayer) {
    testbed->Plug(std::make_shared<EchoTamby>());
    InstallDriver();
    Listener listener;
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
    testbed->Plug(std::make_shared<EchoTamby>());
    InstallDriver();
    const HANDLE h = OpenPath(FirstPath());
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
    testbed->SetClaimedElsewhere(true);
    testbed->Plug(std::make_shared<EchoTamby>());
    InstallDriver();
    const std::string path = FirstPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Within the process the first handle holds the interface as well.
    testbed->SetClaimedElsewhere(false);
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
    Listener listener;
    CUSBMan manager(&listener, 20);
    testbed->Plug(std::make_shared<EchoTamby>());  // a hotplug arrival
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
    testbed->Plug(std::make_shared<EchoTamby>());
    InstallDriver();
    const HANDLE h = OpenPath(FirstPath());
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
    Listener listener;
    CUSBMan manager(&listener, 20);
    testbed->Plug(std::make_shared<EchoTamby>());
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);
    // The read and the interrupt transfer are waiting on the device.
    ASSERT_TRUE(tamby::test::RunUntil([&] { return testbed->UrbsInFlight() == 2; }));

    testbed->Unplug();
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Has("removed 0"); }));
    const auto lines = listener.Lines();
    const auto closed = std::find(lines.begin(), lines.end(), "closed");
    ASSERT_NE(closed, lines.end());
    EXPECT_LT(closed, std::find(lines.begin(), lines.end(), "removed 0"));
    EXPECT_FALSE(manager.IsSlotInUse(0));
    EXPECT_EQ(testbed->UrbsInFlight(), 0u);

    // It comes back under a new path and is announced again.
    testbed->Plug(std::make_shared<EchoTamby>());
    ASSERT_TRUE(tamby::test::RunUntil([&] { return listener.Count("arrived 0") == 2; }));
}

}  // namespace
}  // namespace Torvin::USB
