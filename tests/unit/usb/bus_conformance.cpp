// What the driver and the USB manager see of an instrument, the same on
// every bus backend: identification, exclusive open, frames both ways,
// interrupt packets, and a departure with transfers under way.
#include "tests/unit/usb/bus_conformance.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/window_dispatch.h"
#include "compat/windows.h"
#include "driver/driver.h"
#include "tests/support/echo_instrument.h"
#include "tests/support/event_loop.h"
#include "tests/support/first_device_path.h"
#include "tests/support/stream_lines.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace tamby::test {

// Routes window messages to the test loop before the backend exists. The driver is not installed
// here: each test calls InstallDriver() itself and so picks whether the instrument is there before
// the driver or arrives later.
void BusConformance::SetUp() {
    DispatchWindowMessagesOnLoop();
    backend_ = GetParam().make();
}

// The order matters. The device goes while the driver is still installed, the driver goes before
// the backend whose bus it was built on, and the dispatcher is cleared last. A test that stops
// right after its own Unplug() gets here with nothing plugged, so a backend must accept a second
// Unplug().
void BusConformance::TearDown() {
    backend_->Unplug();
    driver_.reset();
    backend_.reset();
    compat::SetWindowDispatcher(nullptr);
}

// Asks the backend for its bus, which it gives once per test, so a test must not call this twice.
void BusConformance::InstallDriver() {
    driver_ = std::make_unique<driver::Driver>(backend_->Bus());
}

namespace {

using namespace Torvin::USB;

// Share mode 0 asks for the device exclusively, and the overlapped flag lets a transfer on the
// handle stay pending. The caller checks for INVALID_HANDLE_VALUE and closes the handle.
HANDLE OpenPath(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

TEST_P(BusConformance, QueryHelpersReadTheDeviceAsTheManagerDoes) {
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->modeAnswer = {4};  // one byte short
    backend_->Plug(instrument);
    InstallDriver();
    const std::string path = FirstDevicePath();
    ASSERT_FALSE(path.empty());
    const HANDLE h = OpenPath(path, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Exclusive: a second open is refused as held, also within the process.
    EXPECT_EQ(OpenPath(path, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    std::string text;
    ASSERT_TRUE(QueryDriverName(h, text));
    // With position 0, rfind can match only at the start: it gives 0 for a name with this prefix
    // and npos for the rest. The check is therefore that the name does not begin with it.
    EXPECT_NE(text.rfind("MORVAUSB", 0), 0u);
    std::uint16_t vendor = 0, product = 0;
    ASSERT_TRUE(QueryDeviceDescriptor(h, vendor, product));
    EXPECT_EQ(vendor, driver::kVendorId);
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
    // Both start at a value the device does not answer with, so the zeros expected below prove
    // that the helpers wrote them.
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
    // A stalled request fails as the device's refusal, with its own error.
    EXPECT_FALSE(QueryVendorWord(h, 7, word));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(word, 0xFFFF);
    CloseHandle(h);

    // Closing the first handle ends the exclusive hold, so the same path opens again, this time
    // for writing too.
    const HANDLE again = OpenPath(path);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_P(BusConformance, PresentInstrumentIsIdentifiedThroughTheWholeUsbLayer) {
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->serialNumber = u"TB0001234";
    instrument->maxMessageSize = 49152;
    // Two bytes, low byte first: 4 + 0 * 256 = 4, the value GetFirmwareMode() must give below.
    instrument->modeAnswer = {4, 0};  // the update mode
    backend_->Plug(instrument);
    InstallDriver();
    StreamLines listener;
    // The listener is declared before the manager and so is destroyed after it, which keeps the
    // manager's pointer to it valid to the end.
    CUSBMan manager(&listener, 20);
    // The instrument was plugged before the manager existed, so the test asks for a scan instead
    // of counting on an arrival notice.
    manager.ScheduleRescan();
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    const CUSBDeviceInfo* info = manager.GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetManufacturer(), "Sorvel");
    EXPECT_EQ(info->GetProductName(), "Tamby");
    EXPECT_EQ(info->GetSerialNumber(), "TB0001234");
    EXPECT_EQ(info->GetVersion(), 214);
    EXPECT_EQ(info->GetFirmwareMode(), 4);
    EXPECT_EQ(info->GetMaxMessageSize(), 49152u);
    EXPECT_FALSE(info->HasEventChannel());
}

TEST_P(BusConformance, FramesTravelBothWays) {
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    // No rescan is asked for here: the manager has to notice the plug by itself.
    backend_->Plug(std::make_shared<EchoInstrument>());  // an arrival while running
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);

    const std::string hello = "hello";
    // The string outlives the wait below, so its bytes stay valid until the write is reported.
    manager.WriteAsync(0, reinterpret_cast<const std::uint8_t*>(hello.data()), 5, 1);
    // The echo may be reaped before the write: both come, in either order.
    ASSERT_TRUE(RunUntil(
        [&] { return listener.Has("read 0 5 hello") && listener.Has("write 0 5"); }));
    // Sending only two bytes gives a line of its own, "read 0 2 he", which the earlier "read 0 5
    // hello" cannot satisfy.
    EXPECT_EQ(manager.WriteSync(0, reinterpret_cast<const std::uint8_t*>(hello.data()), 2), 2);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("read 0 2 he"); }));

    // One frame larger than libusb's 16 KiB URBs stays one transfer.
    std::vector<std::uint8_t> big(40000, 'b');
    // 40000 bytes would fill two pieces of 16384 and leave 7232 for a third. The single read line
    // with the full length shows that the pieces were not reported one by one.
    EXPECT_EQ(manager.WriteSync(0, big.data(), static_cast<int>(big.size())), 40000);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("read 0 40000 bbbbb"); }));
    manager.ClosePort(0);
}

// The manager does not listen for interrupts of this product: the driver's
// handle is asked directly.
TEST_P(BusConformance, InterruptPacketsAreQueuedAndAnnounced) {
    backend_->Plug(std::make_shared<EchoInstrument>());
    InstallDriver();
    const HANDLE h = OpenPath(FirstDevicePath());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Auto-reset and not signalled at first, so the wait further down succeeds only if the driver
    // sets the event.
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The registration request carries the handle as a 4-byte value, hence the narrowing.
    const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_REGISTER_EVENT, const_cast<std::uint32_t*>(&value),
                                sizeof value, nullptr, 0, &returned, nullptr));

    const char ping[] = "!ping";
    OVERLAPPED write{};
    DWORD written = 0;
    // The write may finish at once or stay pending, and both are fine. GetOverlappedResult() waits
    // for it in either case, so the OVERLAPPED on the stack outlives the transfer.
    if (!WriteFile(h, ping, 5, nullptr, &write)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(GetOverlappedResult(h, &write, &written, TRUE));
    EXPECT_EQ(written, 5u);

    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    std::uint8_t packet[kEventDataSize] = {};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_EVENT_DATA, nullptr, 0, packet, sizeof packet,
                                &returned, nullptr));
    ASSERT_EQ(returned, kEventDataSize);
    EXPECT_EQ(std::string(packet, packet + 5), "!ping");
    // An empty queue is not an error: the call succeeds with 0 bytes, so a reader has to look at
    // the count to know when to stop.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_EVENT_DATA, nullptr, 0, packet, sizeof packet,
                                &returned, nullptr));
    EXPECT_EQ(returned, 0u);  // the queue is empty
    // No unregister request is sent, so the device handle is closed first, while the event
    // registered on it still exists.
    CloseHandle(h);
    CloseHandle(event);
}

TEST_P(BusConformance, UnplugWithTransfersPendingClosesThenRemoves) {
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    backend_->Plug(std::make_shared<EchoInstrument>());
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);
    // The read and the interrupt transfer wait on the device.
    ASSERT_TRUE(RunUntil([&] { return backend_->TransfersWaiting(2); }));

    // Pulled only once both transfers are known to wait. Any earlier, the device might leave with
    // nothing pending and the test would prove less.
    backend_->Unplug();
    ASSERT_TRUE(RunUntil([&] { return listener.Has("removed 0"); }));
    const auto lines = listener.Lines();
    const auto closed = std::find(lines.begin(), lines.end(), "closed");
    ASSERT_NE(closed, lines.end());
    // Both iterators point into the one snapshot taken above, so comparing them compares the order
    // in which the lines were logged.
    EXPECT_LT(closed, std::find(lines.begin(), lines.end(), "removed 0"));
    EXPECT_FALSE(manager.IsSlotInUse(0));
    EXPECT_TRUE(backend_->TransfersWaiting(0));

    // It comes back under a new path and is announced again.
    backend_->Plug(std::make_shared<EchoInstrument>());
    // Counts to two because the line from the first arrival is still in the log and would satisfy
    // Has() at once.
    ASSERT_TRUE(RunUntil([&] { return listener.Count("arrived 0") == 2; }));
}

}  // namespace
}  // namespace tamby::test
