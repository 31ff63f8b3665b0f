// The USB manager and the query helpers over the user-space driver and the
// virtual bus, with a small instrument model of the test's own.
#include "driver/virtual_bus.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/windows.h"
#include "driver/driver.h"
#include "driver/virtual_device.h"
#include "tests/support/event_loop.h"
#include "usb/control_codes.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace Torvin::USB {
namespace {

using namespace std::chrono_literals;
using tamby::driver::SetupPacket;
using tamby::driver::UsbStatus;

// Product 5, one "Main" interface, OS 2.14 build 7; echoes each bulk-out
// transfer back on bulk-in.
class EchoInstrument : public tamby::driver::VirtualDevice {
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
                return u"TB-42";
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
                in = {0, 0};
                break;
            case 2:  // update mode
                in = {4, 0};
                if (shortModeAnswer) in.resize(1);
                break;
            case 4:
                in = {214, 0};
                break;
            case 5:
                in = {7, 0};
                break;
            case 6:
                in = {'T', 'a', 'm', 'b', 'y', ' ', 'O', 'S'};
                break;
            case 8:
                in = {0x00, 0x02, 0, 0};
                break;
            case 9:
                in = {0, 0};
                break;
            default:
                return UsbStatus::Stall;
        }
        return UsbStatus::Ok;
    }
    void OnBulkOut(std::uint8_t number, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (host_) host_->QueueBulkIn(number, {data.begin(), data.end()});
    }
    void OnConnected(tamby::driver::VirtualDeviceHost& host) override {
        std::lock_guard lock(mutex_);
        host_ = &host;
    }
    void OnDisconnected() override {
        std::lock_guard lock(mutex_);
        host_ = nullptr;
    }

    bool shortModeAnswer = false;

private:
    std::mutex mutex_;
    tamby::driver::VirtualDeviceHost* host_ = nullptr;
};

class Stream : public IFactoryCallback, public IStreamCallback {
public:
    void OnDeviceArrived(std::int8_t slot) override { Add("arrived " + std::to_string(slot)); }
    void OnDeviceRemoved(std::int8_t slot) override { Add("removed " + std::to_string(slot)); }
    void OnError(const USBResult& r) override { Add("error " + std::to_string(r.code)); }
    void OnInterruptData(const USBResult&, const std::uint8_t*, int) override {}
    void OnReadComplete(const USBResult& r, const std::uint8_t* data, int length) override {
        Add("read " + std::to_string(r.code) + " " + std::string(data, data + length));
    }
    void OnWriteComplete(const USBResult& r, int bytes, int, int) override {
        Add("write " + std::to_string(r.code) + " " + std::to_string(bytes));
    }
    void OnClosed() override { Add("closed"); }

    bool Has(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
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

class VirtualBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamby::compat::SetWindowDispatcher(
            [](std::function<void()> f) { wxTheApp->CallAfter(std::move(f)); });
        bus_ = std::make_shared<tamby::driver::VirtualBus>();
        driver_ = std::make_unique<tamby::driver::Driver>(bus_);
    }
    void TearDown() override {
        driver_.reset();
        bus_.reset();
        tamby::compat::SetWindowDispatcher(nullptr);
    }
    // The path of the first interface of the generic class.
    std::string FirstPath() {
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

    std::shared_ptr<tamby::driver::VirtualBus> bus_;
    std::unique_ptr<tamby::driver::Driver> driver_;
};

TEST_F(VirtualBusTest, QueryHelpersReadTheDeviceAsTheManagerDoes) {
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->shortModeAnswer = true;
    bus_->Plug(instrument);
    const std::string path = FirstPath();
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
    Stream stream;
    CUSBMan manager(&stream, 20);
    const auto id = bus_->Plug(std::make_shared<EchoInstrument>());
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
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("read 0 hello"); }));
    EXPECT_TRUE(stream.Has("write 0 5"));
    EXPECT_EQ(manager.WriteSync(0, frame, 2), 2);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return stream.Has("read 0 he"); }));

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
