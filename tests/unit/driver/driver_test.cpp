/*
 * Checks the USB driver end to end through the Win32 calls a client would use. Tests plug a
 * TestDevice into the virtual bus, find its interface path with Paths, open it and then send
 * control codes or overlapped reads and writes. Completions come back through one I/O completion
 * port, which Wait turns into a plain record. The device's Host() supplies incoming data, and
 * unplugging, latency and link rate bring about the failure and delay cases. A device must be
 * plugged in before OpenMain can find it.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/window_dispatch.h"
#include "compat/windows.h"
#include "driver/virtual_bus.h"
#include "tests/unit/driver/test_device.h"

namespace tamby::driver {
namespace {

using test::TestDevice;

// Lists the paths of the interfaces present at the moment of the call, in enumeration order, so
// calling it before and after a change shows what came or went.
std::vector<std::string> Paths(const GUID& interfaceClass) {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data); ++i) {
        DWORD required = 0;
        // The first call passes no buffer and serves only to learn the size; the second fetches
        // the path into storage of that size.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> storage(required + 8);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
        // Must hold the size of the fixed structure, not of the buffer; the buffer's length is
        // passed separately as required.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

struct Completion {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    // Null when no completion was taken from the port. This tells a timeout from a transfer that
    // ended in an error, since ok is FALSE for both.
    LPOVERLAPPED overlapped = nullptr;
};

// Five seconds is an upper limit that keeps a missing completion from hanging the run. Tests that
// expect no completion pass a short time instead.
Completion Wait(HANDLE port, DWORD milliseconds = 5000) {
    Completion c;
    c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, milliseconds);
    // Read at once, before another call can replace the error.
    c.error = c.ok ? ERROR_SUCCESS : GetLastError();
    return c;
}

class DriverTest : public ::testing::Test {
protected:
    // INVALID_HANDLE_VALUE with no existing port creates a new one that is not yet bound to a
    // file.
    void SetUp() override { port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }
    void TearDown() override { CloseHandle(port); }

    // Opens the first interface path of the generic class for overlapped I/O,
    // bound to the port with key 3.
    HANDLE OpenMain(DWORD access = GENERIC_READ | GENERIC_WRITE) {
        const auto paths = Paths(kDriverClassGeneric);
        if (paths.empty()) return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileA(paths[0].c_str(), access, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        // Skipped when the open failed, which also leaves CreateFileA's error in place for tests
        // that read it afterwards.
        if (h != INVALID_HANDLE_VALUE) CreateIoCompletionPort(h, port, 3, 0);
        return h;
    }

    DWORD Ioctl(HANDLE h, DWORD code, std::vector<std::uint8_t> in, std::vector<std::uint8_t>& out,
                DWORD outSize) {
        // Filled with 0xEE so that bytes the driver never wrote do not pass for zeros.
        out.assign(outSize, 0xEE);
        // If the driver left the count unset, out would grow to 65535 bytes and the caller's
        // comparison would fail.
        DWORD returned = 0xFFFF;
        const BOOL ok = DeviceIoControl(
            h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
            out.empty() ? nullptr : out.data(), outSize, &returned, nullptr);
        // Trims out to the bytes returned and empties it on failure, so failing cases can expect
        // an empty result.
        out.resize(ok ? returned : 0);
        return ok ? ERROR_SUCCESS : GetLastError();
    }

    DWORD Control(HANDLE h, const SetupPacket& setup, std::vector<std::uint8_t>& out,
                  DWORD outSize) {
        // The setup packet travels as the input buffer and the answer as the output. outSize is
        // separate from the length inside the packet, so a test can make the two disagree.
        const auto bytes = setup.ToBytes();
        return Ioctl(h, IOCTL_CONTROL_TRANSFER, {bytes.begin(), bytes.end()}, out, outSize);
    }

    // Declared before driver, which is built from it. The device is only created here; each test
    // plugs it in when needed.
    std::shared_ptr<VirtualBus> bus = std::make_shared<VirtualBus>();
    Driver driver{bus};
    std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();
    HANDLE port = nullptr;
};

TEST_F(DriverTest, VendorInterfacesAppearOnTheGenericClassAsDevicesComeAndGo) {
    std::vector<WPARAM> changes;
    std::vector<std::function<void()>> queued;
    // Collects the work without running it, so the window sees its messages only when the test
    // replays them below.
    tamby::compat::SetWindowDispatcher([&](std::function<void()> f) { queued.push_back(f); });
    WNDCLASSA windowClass{};
    windowClass.lpszClassName = "DriverTestWindow";
    // A window procedure is a plain function pointer and its lambda cannot capture, so a static
    // pointer leads it to the local list.
    static std::vector<WPARAM>* sink;
    sink = &changes;
    windowClass.lpfnWndProc = [](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_DEVICECHANGE) sink->push_back(wParam);
        return TRUE;
    };
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("DriverTestWindow", "NULL", WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                                nullptr, nullptr, nullptr, nullptr);

    EXPECT_TRUE(Paths(kDriverClassGeneric).empty());
    const BusDeviceId first = bus->Plug(device);
    bus->Plug(std::make_shared<TestDevice>(0x0001, 5));  // another maker's device
    const auto one = Paths(kDriverClassGeneric);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(one[0].find("vid_1209&pid_0005&mi_00"), std::string::npos) << one[0];
    for (const GUID& other : {kDriverClassTrace, kDriverClassGantry, kDriverClassPavane}) {
        EXPECT_TRUE(Paths(other).empty());
    }
    // Same ids as the first device, yet it has to get a path of its own; the check after the
    // unplug compares the two.
    bus->Plug(std::make_shared<TestDevice>());
    EXPECT_EQ(Paths(kDriverClassGeneric).size(), 2u);
    bus->Unplug(first);
    const auto left = Paths(kDriverClassGeneric);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], one[0]);

    // Has to run before the window is destroyed, since a destroyed window gets no more messages.
    for (auto& f : queued) f();
    // Three devices were plugged in, but the other maker's causes no arrival message.
    EXPECT_EQ(changes, (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEARRIVAL,
                                            DBT_DEVICEREMOVECOMPLETE}));
    DestroyWindow(window);
    UnregisterClassA("DriverTestWindow", nullptr);
    // The dispatcher refers to the local queued list and must be gone before the test returns.
    tamby::compat::SetWindowDispatcher(nullptr);
}

TEST_F(DriverTest, ControlCodesAnswerWithTheirBuffers) {
    bus->Plug(device);
    HANDLE h = OpenMain(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        DWORD code;
        std::vector<std::uint8_t> in;
        DWORD outSize;
        DWORD error;
        std::vector<std::uint8_t> out;
    } cases[] = {
        {IOCTL_GET_MANUFACTURER_INDEX, {}, 1, ERROR_SUCCESS, {1}},
        {IOCTL_GET_PRODUCT_INDEX, {}, 1, ERROR_SUCCESS, {2}},
        {IOCTL_GET_SERIAL_INDEX, {}, 1, ERROR_SUCCESS, {3}},
        {IOCTL_GET_INTERFACE_STRING_INDEX, {}, 1, ERROR_SUCCESS, {4}},
        {IOCTL_GET_INTERFACE_NUMBER, {}, 2, ERROR_SUCCESS, {0, 0}},
        {IOCTL_GET_EVENT_DATA, {}, 16, ERROR_SUCCESS, {}},
        {IOCTL_GET_PRODUCT_INDEX, {}, 0, ERROR_INSUFFICIENT_BUFFER, {}},
        {IOCTL_GET_INTERFACE_NUMBER, {}, 1, ERROR_INSUFFICIENT_BUFFER, {}},
        {IOCTL_GET_EVENT_DATA, {}, 15, ERROR_INSUFFICIENT_BUFFER, {}},
        {IOCTL_REGISTER_EVENT, {1, 2, 3}, 0, ERROR_INVALID_PARAMETER, {}},
        {IOCTL_REGISTER_EVENT, {0, 0, 0, 0}, 0, ERROR_INVALID_PARAMETER, {}},
        {IOCTL_REGISTER_EVENT, {4, 0, 0, 0, 0, 0, 0, 1}, 0, ERROR_INVALID_PARAMETER, {}},
        {IOCTL_UNREGISTER_EVENT, {1}, 0, ERROR_INVALID_PARAMETER, {}},
        {IOCTL_CONTROL_TRANSFER, {0x80, 6, 0, 1, 0, 0, 18}, 18, ERROR_INVALID_PARAMETER, {}},
        {DriverControlCode(0x802), {}, 16, ERROR_INVALID_FUNCTION, {}},
    };
    // Success may come with no bytes: event data with no packet waiting returns an empty answer,
    // while a 15-byte buffer is refused even then. Event registration rejects a 3-byte handle, a
    // null one and an 8-byte one with its top byte set, which does not fit in 32 bits. The control
    // transfer fails because its setup packet has 7 bytes where 8 are needed.
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out;
        EXPECT_EQ(Ioctl(h, c.code, c.in, out, c.outSize), c.error) << std::hex << c.code;
        EXPECT_EQ(out, c.out) << std::hex << c.code;
    }

    std::vector<std::uint8_t> name;
    ASSERT_EQ(Ioctl(h, IOCTL_GET_DRIVER_NAME, {}, name, 255), ERROR_SUCCESS);
    const std::string text(name.begin(), name.end());
    EXPECT_FALSE(text.empty());
    // Starting rfind at 0 lets it match only at the very beginning, so this says the name must not
    // start with that text.
    EXPECT_NE(text.rfind("MORVAUSB", 0), 0u) << text;
    CloseHandle(h);
}

TEST_F(DriverTest, ControlTransfersReachTheDevice) {
    bus->Plug(device);
    HANDLE h = OpenMain(GENERIC_READ);
    std::vector<std::uint8_t> out;

    // The setup fields are request type, request, value, index and length. Here they ask for the
    // standard device descriptor, whose type 1 is the high byte of the value, at its full 18
    // bytes.
    ASSERT_EQ(Control(h, {0x80, 6, 0x0100, 0, 18}, out, 18), ERROR_SUCCESS);
    ASSERT_EQ(out.size(), 18u);
    // USB descriptors store words low byte first: the vendor id is at offset 8, the product id at
    // 10.
    EXPECT_EQ(out[8] | (out[9] << 8), kVendorId);
    EXPECT_EQ(out[10] | (out[11] << 8), 5);

    // Index 0 is the language table.
    ASSERT_EQ(Control(h, {0x80, 6, 0x0300, 0x0409, 2}, out, 2), ERROR_SUCCESS);
    // Only two bytes were asked for, but the first still gives the full length, 4. A client can
    // use that to size its next request.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 3}));
    ASSERT_EQ(Control(h, {0x80, 6, 0x0300, 0x0409, 4}, out, 255), ERROR_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));

    // Value 0x0302 means string descriptor 2. Its 12 bytes are a two-byte header and five UTF-16
    // characters of two bytes each.
    ASSERT_EQ(Control(h, {0x80, 6, 0x0302, 0x0409, 254}, out, 255), ERROR_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{12, 3, 'T', 0, 'a', 0, 'm', 0, 'b', 0, 'y', 0}));
    // A string the device does not have makes the request fail, not come back empty.
    EXPECT_EQ(Control(h, {0x80, 6, 0x0309, 0x0409, 2}, out, 2), ERROR_GEN_FAILURE);

    ASSERT_EQ(Control(h, {0xC0, 2, 0, 0, 2}, out, 2), ERROR_SUCCESS);
    EXPECT_EQ(out.size(), 1u);  // short answers come back short
    ASSERT_EQ(Control(h, {0xC0, 4, 0, 0, 2}, out, 2), ERROR_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{214, 0}));
    ASSERT_EQ(Control(h, {0xC1, 6, 0, 0, 255}, out, 255), ERROR_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{'o', 'k'}));
    EXPECT_EQ(Control(h, {0xC1, 9, 0, 0, 2}, out, 2), ERROR_GEN_FAILURE);
    // This request succeeded above with a two-byte buffer. One byte is less than the packet's own
    // length of 2, so it is refused, not cut short.
    EXPECT_EQ(Control(h, {0xC0, 4, 0, 0, 2}, out, 1), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(h);
}

TEST_F(DriverTest, InterfacesOpenExclusively) {
    bus->Plug(device);
    HANDLE first = OpenMain();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Asking for read access alone does not help; one open handle of any kind keeps the interface
    // taken.
    EXPECT_EQ(OpenMain(GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Closing gives up the claim, so the next open has to succeed.
    CloseHandle(first);
    HANDLE again = OpenMain(GENERIC_READ);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    EXPECT_EQ(
        CreateFileA("\\\\?\\usb#nothing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverTest, ReadsCompleteWithTheDevicesDataInPieces) {
    bus->Plug(device);
    HANDLE h = OpenMain();
    char buffer[4] = {};
    OVERLAPPED read{};
    // The device has nothing queued yet, so the read has to stay pending.
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Six bytes against a four-byte buffer: the first read gets 1 to 4 and the rest waits for the
    // next read, which returns the remaining two.
    device->Host().QueueBulkIn(0, {1, 2, 3, 4, 5, 6});
    Completion c = Wait(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.key, 3u);
    EXPECT_EQ(c.overlapped, &read);
    EXPECT_EQ(c.bytes, 4u);
    EXPECT_EQ(buffer[3], 4);
    // Cleared before reuse; the first completion has been collected, so the structure is free
    // again.
    read = {};
    ReadFile(h, buffer, sizeof buffer, nullptr, &read);
    c = Wait(port);
    EXPECT_EQ(c.bytes, 2u);
    EXPECT_EQ(buffer[1], 6);
    CloseHandle(h);
}

TEST_F(DriverTest, EachWriteIsOneFrameAlsoForWholePackets) {
    bus->Plug(device);
    HANDLE h = OpenMain();
    // 64 bytes fill their last bulk packet, so no short packet marks the end of the write. The
    // three bytes that follow would show up in the same frame if the boundary were lost.
    std::vector<std::uint8_t> whole(64, 0x11), shorter(3, 0x22);
    for (auto* frame : {&whole, &shorter}) {
        // The structure must outlive its transfer, which is why the completion is collected inside
        // the loop body.
        OVERLAPPED write{};
        EXPECT_FALSE(
            WriteFile(h, frame->data(), static_cast<DWORD>(frame->size()), nullptr, &write));
        const Completion c = Wait(port);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.bytes, frame->size());
    }
    EXPECT_EQ(device->Frames(), (std::vector<std::vector<std::uint8_t>>{whole, shorter}));
    CloseHandle(h);
}

TEST_F(DriverTest, CancelledReadsEndAbortedAndLeaveTheirBufferAlone) {
    bus->Plug(device);
    HANDLE h = OpenMain();
    char buffer[8];
    // Repeated because the outcome depends on timing: the data may arrive before the cancel, and
    // the read succeeds, or after it, and the read is aborted. Both are accepted.
    for (int round = 0; round < 200; ++round) {
        OVERLAPPED read{};
        ReadFile(h, buffer, sizeof buffer, nullptr, &read);
        std::thread feeder([&] { device->Host().QueueBulkIn(0, {7, 7, 7}); });
        CancelIo(h);
        std::memset(buffer, 0, sizeof buffer);  // ours again once CancelIo returned
        feeder.join();
        const Completion c = Wait(port);
        EXPECT_EQ(c.overlapped, &read);
        if (!c.ok) {
            EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
        }
        // A read must report once, either as data or as aborted, never as both.
        EXPECT_FALSE(Wait(port, 0).overlapped);  // one packet per transfer
        bus->Flush();
        // After the flush no delivery is still on its way. A late write into the buffer would have
        // left a 7 where the zero is.
        EXPECT_EQ(buffer[0], 0);
        // Drain what the device queued for a read that was already cancelled.
        read = {};
        // The second read takes any leftover packet or is cancelled; collecting its completion
        // leaves the port empty for the next round.
        ReadFile(h, buffer, sizeof buffer, nullptr, &read);
        CancelIo(h);
        Wait(port);
    }
    CloseHandle(h);
}

TEST_F(DriverTest, UnpluggingEndsPendingTransfersAndTheDevice) {
    const BusDeviceId id = bus->Plug(device, std::chrono::hours(1));  // writes stay in flight
    // Kept from before the unplug, so that opening the stale path can be tried at the end.
    const auto path = Paths(kDriverClassGeneric).at(0);
    HANDLE h = OpenMain();
    char in[8], out[4] = {};
    OVERLAPPED read{}, write{};
    ReadFile(h, in, sizeof in, nullptr, &read);
    WriteFile(h, out, sizeof out, nullptr, &write);
    // A null overlapped means the wait timed out, so both transfers are still in flight when the
    // device goes.
    EXPECT_FALSE(Wait(port, 20).overlapped);
    bus->Unplug(id);
    std::vector<LPOVERLAPPED> ended;
    for (int i = 0; i < 2; ++i) {
        const Completion c = Wait(port);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.error, ERROR_DEVICE_NOT_CONNECTED);
        ended.push_back(c.overlapped);
    }
    // The transfers end in the order they were issued, the read first.
    EXPECT_EQ(ended, (std::vector<LPOVERLAPPED>{&read, &write}));
    read = {};
    // The handle stays open after the device is gone, but new transfers fail at once and add no
    // completion.
    EXPECT_FALSE(ReadFile(h, in, sizeof in, nullptr, &read));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    std::vector<std::uint8_t> answer;
    EXPECT_EQ(Control(h, {0x80, 6, 0x0100, 0, 18}, answer, 18), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(h));
    // A fresh open gives a different error from the open handle: the path no longer exists at all.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverTest, InterruptPacketsQueueAndSetTheRegisteredEvent) {
    bus->Plug(device);
    HANDLE h = OpenMain();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Handle values fit in 32 bits, so the cast loses nothing. The bytes are then laid out low
    // byte first.
    const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
    std::vector<std::uint8_t> none;
    const std::vector<std::uint8_t> handle4{
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    // The 8-byte form has a zero upper half. Registering with this one and unregistering with the
    // 4-byte one shows that both name the same event.
    std::vector<std::uint8_t> handle8 = handle4;
    handle8.resize(8, 0);

    // A packet that came before registration is announced by it.
    std::array<std::uint8_t, 16> first{}, second{};
    // The marks sit in the first byte of one packet and the last of the other, so a packet that is
    // shifted or cut short is noticed.
    first[0] = 1;
    second[15] = 2;
    device->Host().QueueInterrupt(0, first);
    // Makes sure the packet has arrived before the event is registered, which is the case under
    // test.
    bus->Flush();
    ASSERT_EQ(Ioctl(h, IOCTL_REGISTER_EVENT, handle8, none, 0), ERROR_SUCCESS);
    // The event is auto-reset, so this wait uses up the signal and the next one needs a new
    // packet.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    CancelIo(h);  // the interrupt pipe keeps running
    device->Host().QueueInterrupt(0, second);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    std::vector<std::uint8_t> packet;
    // Neither packet has been fetched so far, so both must still be there, in order of arrival.
    for (const auto& expected : {first, second}) {
        ASSERT_EQ(Ioctl(h, IOCTL_GET_EVENT_DATA, {}, packet, 16), ERROR_SUCCESS);
        EXPECT_EQ(packet, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    }
    ASSERT_EQ(Ioctl(h, IOCTL_GET_EVENT_DATA, {}, packet, 16), ERROR_SUCCESS);
    EXPECT_TRUE(packet.empty());

    ASSERT_EQ(Ioctl(h, IOCTL_UNREGISTER_EVENT, handle4, none, 0), ERROR_SUCCESS);
    device->Host().QueueInterrupt(0, first);
    // Without the flush, the zero-time wait below could pass merely because the packet had not
    // arrived yet.
    bus->Flush();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_EQ(Ioctl(h, IOCTL_GET_EVENT_DATA, {}, packet, 16), ERROR_SUCCESS);
    // Unregistering stops the signal, not the queue: the packet is still kept and can be fetched.
    EXPECT_EQ(packet.size(), 16u);
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(DriverTest, LatencyAndLinkRateHoldTransfersBack) {
    bus->Plug(device, std::chrono::hours(1));
    HANDLE h = OpenMain();
    char in[4];
    OVERLAPPED read{};
    ReadFile(h, in, sizeof in, nullptr, &read);
    // Data is there and a read is waiting, so only the one-hour latency keeps the read from
    // completing.
    device->Host().QueueBulkIn(0, {1});
    EXPECT_FALSE(Wait(port, 50).overlapped);
    CancelIo(h);
    EXPECT_EQ(Wait(port).error, ERROR_OPERATION_ABORTED);
    CloseHandle(h);

    auto fast = std::make_shared<TestDevice>();
    const BusDeviceId id = bus->Plug(fast);
    bus->SetLinkRate(1);  // one byte a second
    // The first device is still plugged in, so back() is used to pick the one added last.
    HANDLE slow = CreateFileA(Paths(kDriverClassGeneric).back().c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    CreateIoCompletionPort(slow, port, 4, 0);
    char out[100] = {};
    OVERLAPPED write{};
    // At one byte a second, 100 bytes need about 100 seconds, far longer than the 50 ms wait
    // below.
    WriteFile(slow, out, sizeof out, nullptr, &write);
    EXPECT_FALSE(Wait(port, 50).overlapped);
    bus->Unplug(id);
    EXPECT_EQ(Wait(port).error, ERROR_DEVICE_NOT_CONNECTED);
    // A write cut off by the unplug must not reach the device as a partial frame.
    EXPECT_TRUE(fast->Frames().empty());
    CloseHandle(slow);
}

TEST_F(DriverTest, ADeviceThatRejoinsComesBackUnderANewPath) {
    bus->Plug(device);
    const auto before = Paths(kDriverClassGeneric);
    device->Host().Disconnect(std::chrono::milliseconds(0));
    // Polls for at most about a second, 500 times 2 ms. The list may still show the old path or be
    // empty for a while, so the loop stops only at a single path that differs from the old one.
    for (int i = 0; i < 500; ++i) {
        const auto now = Paths(kDriverClassGeneric);
        if (now.size() == 1 && now != before) break;
        Sleep(2);
    }
    // Read once more after the loop, so that running out of tries shows up as a failed check.
    const auto after = Paths(kDriverClassGeneric);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);
}

}  // namespace
}  // namespace tamby::driver
