// The libusb backend, unchanged, under the driver and the USB manager, with
// device models behind umockdev's emulated usbfs: the backend conformance
// scenarios, and what only real USB does (claims held by other processes,
// stalls, alternate settings, composite devices, misbehaving packets).
#include "driver/libusb_bus.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/window_dispatch.h"
#include "compat/windows.h"
#include "driver/driver.h"
#include "tests/support/echo_instrument.h"
#include "tests/support/event_loop.h"
#include "tests/support/first_device_path.h"
#include "tests/support/stream_lines.h"
#include "tests/unit/usb/bus_conformance.h"
#include "tests/usb/usbfs_environment.h"
#include "usb/device_queries.h"
#include "usb/usb_man.h"

namespace tamby::test {
namespace {

using Torvin::USB::CUSBMan;

class UsbfsBackend : public BusBackend {
public:
    std::shared_ptr<driver::Bus> Bus() override {
        auto bus = driver::LibusbBus::Create();
        EXPECT_NE(bus, nullptr);
        return bus;
    }
    void Plug(std::shared_ptr<driver::VirtualDevice> model) override {
        Testbed().Plug(std::move(model));
    }
    void Unplug() override { Testbed().Unplug(); }
    bool TransfersWaiting(std::size_t count) override { return Testbed().UrbsInFlight() == count; }
};

INSTANTIATE_TEST_SUITE_P(Libusb, BusConformance,
                         ::testing::Values(BackendMaker{
                             "Libusb", [] { return std::make_unique<UsbfsBackend>(); }}),
                         BackendName);

// Collects the driver's trace.
class TraceLines {
public:
    TraceLines() {
        driver::SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~TraceLines() { driver::SetTraceSink(nullptr); }
    bool Has(const std::string& part) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class LibusbBusTest : public ::testing::Test {
protected:
    void SetUp() override { DispatchWindowMessagesOnLoop(); }
    void TearDown() override {
        Testbed().SetClaimedElsewhere(false);
        Testbed().SetDiscardHeld(false);
        Testbed().Unplug();
        driver_.reset();
        compat::SetWindowDispatcher(nullptr);
    }
    void InstallDriver() {
        auto bus = driver::LibusbBus::Create();
        ASSERT_NE(bus, nullptr);
        driver_ = std::make_unique<driver::Driver>(bus);
    }
    static HANDLE OpenPath(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    // Opens the first device interface with an event registered for its
    // interrupt packets.
    HANDLE OpenWithEvent(HANDLE event) {
        const HANDLE h = OpenPath(FirstDevicePath());
        if (h == INVALID_HANDLE_VALUE) return h;
        const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event));
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_REGISTER_EVENT, const_cast<std::uint32_t*>(&value),
                                    sizeof value, nullptr, 0, &returned, nullptr));
        return h;
    }
    static void Write(HANDLE h, const std::string& frame) {
        OVERLAPPED write{};
        DWORD written = 0;
        if (!WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &write)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        ASSERT_TRUE(GetOverlappedResult(h, &write, &written, TRUE));
    }
    static std::string NextPacket(HANDLE h, HANDLE event) {
        if (WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) return "(none)";
        std::uint8_t packet[kEventDataSize] = {};
        DWORD returned = 0;
        if (!DeviceIoControl(h, IOCTL_GET_EVENT_DATA, nullptr, 0, packet, sizeof packet, &returned,
                             nullptr)) {
            return "(failed)";
        }
        return std::string(packet, packet + returned).c_str();
    }

    std::unique_ptr<driver::Driver> driver_;
};

// Takes the override of file permissions out of the calling thread's
// effective capabilities (threads it starts inherit them), so that a test run
// as root meets file modes as a user does; puts it back when destroyed.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutPermissionOverride() { syscall(SYS_capset, &header_, saved_); }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
};

// The system refuses this user the device node: libusb's refusal reaches the
// driver's notice and the open fails for want of permission, not as "held by
// another application".
TEST_F(LibusbBusTest, DeviceThisUserMayNotOpenIsReportedAsSuch) {
    TraceLines trace;
    Testbed().Plug(std::make_shared<EchoInstrument>());
    const std::string node = Testbed().NodeFile();
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    std::mutex mutex;
    std::vector<std::string> told;
    {
        WithoutPermissionOverride user;
        InstallDriver();
        driver_->SetInaccessibleHandler([&](const std::string& what) {
            std::lock_guard lock(mutex);
            told.push_back(what);
        });
        ASSERT_TRUE(RunUntil([&] {
            std::lock_guard lock(mutex);
            return !told.empty();
        }));
        EXPECT_TRUE(trace.Has("libusb: libusb_open failed: LIBUSB_ERROR_ACCESS"));

        EXPECT_EQ(OpenPath(FirstDevicePath()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }
    chmod(node.c_str(), 0666);
    // The bus may tell of the refusal again meanwhile: the handler, which
    // writes to this test's locals, is gone once the driver is.
    driver_.reset();
    EXPECT_NE(told[0].find("may not open"), std::string::npos);
}

TEST_F(LibusbBusTest, ClaimHeldByAnotherProcessIsRefusedAsAccessDenied) {
    Testbed().SetClaimedElsewhere(true);
    Testbed().Plug(std::make_shared<EchoInstrument>());
    InstallDriver();
    const std::string path = FirstDevicePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    Testbed().SetClaimedElsewhere(false);
    const HANDLE first = OpenPath(path);
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    CloseHandle(first);
}

// A stalled bulk-out fails that write, and the halt is cleared before the
// next one, which goes through.
TEST_F(LibusbBusTest, StalledWriteFailsAndTheNextOneGoesThrough) {
    TraceLines trace;
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    Testbed().Plug(std::make_shared<EchoInstrument>());
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);

    Testbed().Halt(0x01);
    const std::string frame = "hello";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    manager.WriteAsync(0, bytes, 5, 1);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("write 8 0"); }));
    EXPECT_TRUE(
        trace.Has("bulk-out transfer on endpoint 0x01 (0 of 5 bytes) ended with "
                  "LIBUSB_TRANSFER_STALL"));

    manager.WriteAsync(0, bytes, 5, 2);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("read 0 5 hello"); }));
    EXPECT_EQ(Testbed().HaltsCleared(), 1);
    EXPECT_TRUE(trace.Has("halt of endpoint 0x01 cleared"));
    manager.ClosePort(0);
}

// An instrument that never takes a frame: the write times out as a failed
// write instead of holding every later one.
TEST_F(LibusbBusTest, WriteTheDeviceNeverTakesFailsAtItsTimeout) {
    TraceLines trace;
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    Testbed().Plug(std::make_shared<EchoInstrument>());
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    manager.OpenPort(0, &listener, true);

    Testbed().SetBulkOutRefused(true);
    const std::string frame = "hello";
    manager.WriteAsync(0, reinterpret_cast<const std::uint8_t*>(frame.data()), 5, 1);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("write 8 0"); }));
    EXPECT_TRUE(trace.Has("ended with LIBUSB_TRANSFER_TIMED_OUT"));
    Testbed().SetBulkOutRefused(false);
    manager.ClosePort(0);
}

// A stalled interrupt pipe is cleared and armed again by itself.
TEST_F(LibusbBusTest, StalledInterruptPipeIsClearedAndArmedAgain) {
    TraceLines trace;
    Testbed().Plug(std::make_shared<EchoInstrument>());
    InstallDriver();
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE h = OpenWithEvent(event);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(RunUntil([&] { return Testbed().UrbsInFlight() == 1; }));

    Testbed().Halt(0x82);
    ASSERT_TRUE(RunUntil([&] { return Testbed().HaltsCleared() == 1; }));
    EXPECT_TRUE(trace.Has("interrupt-in of interface 0 failed (stall): re-armed"));
    Write(h, "!after");
    EXPECT_EQ(NextPacket(h, event), "!after");
    CloseHandle(h);
    CloseHandle(event);
}

// A device that sends more than the driver's 16 bytes in one interrupt
// packet: the packet is dropped, the pipe goes on.
TEST_F(LibusbBusTest, OversizedInterruptPacketIsDroppedAndThePipeGoesOn) {
    TraceLines trace;
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->interfaces[0].interruptPacketSize = 64;
    Testbed().Plug(instrument);
    InstallDriver();
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE h = OpenWithEvent(event);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    Testbed().QueueRawInterrupt(0, std::vector<std::uint8_t>(20, 'x'));
    ASSERT_TRUE(RunUntil([&] { return trace.Has("interrupt packet of 20 bytes dropped"); }));
    Write(h, "!small");
    EXPECT_EQ(NextPacket(h, event), "!small");
    CloseHandle(h);
    CloseHandle(event);
}

// Pipes only in alternate setting 1 (setting 0 has none): that setting is
// selected when the interface is opened.
TEST_F(LibusbBusTest, EndpointsOfAnAlternateSettingAreUsed) {
    TraceLines trace;
    auto instrument = std::make_shared<EchoInstrument>();
    instrument->interfaces[0].alternateSetting = 1;
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    Testbed().Plug(instrument);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    EXPECT_TRUE(trace.Has("interface 0 setting 1 class 0xff: bulk-in 0x81, bulk-out 0x01"));
    manager.OpenPort(0, &listener, true);
    EXPECT_EQ(Testbed().SelectedSetting(), 1);
    const std::string frame = "alt";
    manager.WriteAsync(0, reinterpret_cast<const std::uint8_t*>(frame.data()), 3, 1);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("read 0 3 alt"); }));
    manager.ClosePort(0);
}

// A composite device whose first interface is not the vendor's (audio,
// say): only the vendor interface is served, under its own number.
TEST_F(LibusbBusTest, CompositeDeviceServesOnlyItsVendorInterface) {
    TraceLines trace;
    auto instrument = std::make_shared<EchoInstrument>();
    driver::UsbInterface audio;
    audio.number = 0;
    audio.interfaceClass = 0x01;
    audio.bulkIn = audio.bulkOut = 0;
    audio.interruptIn = 0x83;
    driver::UsbInterface main = instrument->interfaces[0];
    main.number = 1;
    main.bulkIn = 0x84;
    main.bulkOut = 0x04;
    main.interruptIn = 0x85;
    instrument->interfaces = {audio, main};
    InstallDriver();
    StreamLines listener;
    CUSBMan manager(&listener, 20);
    Testbed().Plug(instrument);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("arrived 0"); }));
    EXPECT_TRUE(trace.Has("interface 0 of class 0x01 skipped"));
    EXPECT_FALSE(manager.IsSlotInUse(1));
    EXPECT_EQ(manager.GetDeviceInfo(0)->GetInterfaceNumber(), 1);
    manager.OpenPort(0, &listener, true);
    const std::string frame = "two";
    manager.WriteAsync(0, reinterpret_cast<const std::uint8_t*>(frame.data()), 3, 1);
    ASSERT_TRUE(RunUntil([&] { return listener.Has("read 0 3 two"); }));
    manager.ClosePort(0);
}

// The bus's arrivals and departures, as they are told.
class DeviceEvents : public driver::BusListener {
public:
    void OnDeviceArrived(const driver::BusDeviceInfo& device) override {
        std::lock_guard lock(mutex_);
        arrived_.push_back(device.id);
        changed_.notify_all();
    }
    void OnDeviceLeft(driver::BusDeviceId id) override {
        std::lock_guard lock(mutex_);
        left_.push_back(id);
        changed_.notify_all();
    }
    // The device that arrived after the first `seen` arrivals, 0 if none came.
    driver::BusDeviceId Arrival(std::size_t seen) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_.size() > seen; });
        return arrived_.size() > seen ? arrived_[seen] : 0;
    }
    bool Departed(driver::BusDeviceId id) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(left_.begin(), left_.end(), id) != left_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<driver::BusDeviceId> arrived_;
    std::vector<driver::BusDeviceId> left_;
};

// Opens a device the testbed has just plugged. Now and then, right after a
// plug, umockdev's preload hands libusb the new node without its ioctl
// emulation (every usbfs request then fails with ENOTTY, and the claim with
// LIBUSB_ERROR_OTHER); a second open gets the emulated node. Only the rounds
// of plugging below meet it often enough to matter.
driver::UsbStatus OpenPlugged(driver::Bus& bus, driver::BusDeviceId id,
                              std::unique_ptr<driver::BusInterface>& claimed) {
    driver::UsbStatus status = driver::UsbStatus::Error;
    for (int attempt = 0; attempt < 3 && status == driver::UsbStatus::Error; ++attempt) {
        status = bus.Open(id, 0, claimed);
    }
    return status;
}

// The configuration's bytes that an arrival carries (the first-contact
// report lists them) are those the device sent, rebuilt from what libusb
// read: every interface and setting, in order.
TEST_F(LibusbBusTest, AnArrivalCarriesTheConfigurationAsTheDeviceSentIt) {
    auto instrument = std::make_shared<EchoInstrument>();
    driver::UsbInterface audio;
    audio.number = 0;
    audio.interfaceClass = 0x01;
    audio.bulkIn = audio.bulkOut = 0;
    audio.interruptIn = 0x83;
    driver::UsbInterface main = instrument->interfaces[0];
    main.number = 1;
    main.alternateSetting = 1;
    instrument->interfaces = {audio, main};
    struct Arrivals : driver::BusListener {
        void OnDeviceArrived(const driver::BusDeviceInfo& device) override {
            std::lock_guard lock(mutex);
            configuration = device.configuration;
            arrived.notify_all();
        }
        void OnDeviceLeft(driver::BusDeviceId) override {}
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<std::uint8_t> configuration;
    } arrivals;
    auto bus = driver::LibusbBus::Create();
    ASSERT_NE(bus, nullptr);
    bus->Start(&arrivals);
    Testbed().Plug(instrument);
    std::unique_lock lock(arrivals.mutex);
    ASSERT_TRUE(arrivals.arrived.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return !arrivals.configuration.empty(); }));
    EXPECT_EQ(arrivals.configuration, instrument->ConfigurationBytes());
    lock.unlock();
    bus->Stop();
}

// A pipe stalls, then the instrument leaves (as while it reboots), while
// another thread keeps sending on the stalled pipe and cancelling: the halt
// clearing that each send asks for and the departure's cancellation cross
// on the interface and the bus, many times over. Nothing hangs, every
// transfer started gets its one callback, and every departure is told.
TEST_F(LibusbBusTest, StallThenDepartureWhileSendsAndCancelsRun) {
    constexpr int kRounds = 30;
    constexpr std::uint8_t kBulkOut = 0x01;
    auto bus = driver::LibusbBus::Create();
    ASSERT_NE(bus, nullptr);
    DeviceEvents events;
    bus->Start(&events);
    static const std::uint8_t frame[] = {'s', 't', 'a', 'l', 'l'};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Testbed().Plug(std::make_shared<EchoInstrument>());
        const driver::BusDeviceId id = events.Arrival(static_cast<std::size_t>(round));
        ASSERT_NE(id, 0u);
        std::unique_ptr<driver::BusInterface> claimed;
        ASSERT_EQ(OpenPlugged(*bus, id, claimed), driver::UsbStatus::Ok);

        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int finished = 0;
        int stalled = 0;
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                Testbed().Halt(kBulkOut);
                const auto status = claimed->SubmitBulkOut(
                    frame, false, [&](driver::UsbStatus status, std::size_t) {
                        std::lock_guard lock(mutex);
                        if (status == driver::UsbStatus::Stall) ++stalled;
                        ++finished;
                        changed.notify_all();
                    });
                std::unique_lock lock(mutex);
                if (status == driver::UsbStatus::Ok) ++started;
                if (round % 2 == 0) {
                    lock.unlock();
                    claimed->CancelAll();
                } else {
                    // Every other round each send runs its course.
                    changed.wait(lock, [&] { return finished == started; });
                }
            }
        });
        // The pipe has stalled at least once before the cable comes out, so
        // the sends that follow go through the halt's clearing.
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return stalled > 0; }));
        }
        Testbed().Unplug();
        EXPECT_TRUE(events.Departed(id));
        stop = true;
        sender.join();
        claimed->CancelAll();
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(finished, started);
        }
        claimed.reset();
    }
    bus->Stop();
}

// The system does not give back cancelled reads. CancelAll gives up on them
// after its deadline and tells each caller at once that it was cancelled;
// data that comes in later lands in the transfer's own buffer, never in the
// caller's, and an interface destroyed meanwhile keeps its handle until the
// system gives its transfer back, here as the device leaves (the sanitizers
// watch the memory).
TEST_F(LibusbBusTest, CancelThatTheSystemNeverEndsIsGivenUpOn) {
    TraceLines trace;
    auto bus = driver::LibusbBus::Create();
    ASSERT_NE(bus, nullptr);
    DeviceEvents events;
    bus->Start(&events);
    Testbed().Plug(std::make_shared<EchoInstrument>());
    const driver::BusDeviceId id = events.Arrival(0);
    ASSERT_NE(id, 0u);
    std::unique_ptr<driver::BusInterface> claimed;
    ASSERT_EQ(bus->Open(id, 0, claimed), driver::UsbStatus::Ok);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<driver::UsbStatus, std::size_t>> outcomes;
    const auto record = [&](driver::UsbStatus status, std::size_t bytes) {
        std::lock_guard lock(mutex);
        outcomes.emplace_back(status, bytes);
        changed.notify_all();
    };
    const auto outcome = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() > n; });
        return outcomes.size() > n ? outcomes[n] : std::pair(driver::UsbStatus::Error, SIZE_MAX);
    };

    Testbed().SetDiscardHeld(true);
    std::array<std::uint8_t, 64> given{};
    given.fill(0xee);
    ASSERT_EQ(claimed->SubmitBulkIn(given, record), driver::UsbStatus::Ok);
    claimed->CancelAll();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first, driver::UsbStatus::Cancelled);
    }
    EXPECT_TRUE(trace.Has("1 cancelled transfer(s) of interface 0 not back after 200 ms"));
    EXPECT_EQ(Testbed().UrbsInFlight(), 1u);

    // The first chunk ends the read given up on, the second the next read:
    // by then the first has come back, and its callback was not called.
    std::array<std::uint8_t, 64> next{};
    ASSERT_EQ(claimed->SubmitBulkIn(next, record), driver::UsbStatus::Ok);
    Testbed().QueueBulkIn(0, {1, 2, 3});
    Testbed().QueueBulkIn(0, {4, 5});
    EXPECT_EQ(outcome(1), std::pair(driver::UsbStatus::Ok, std::size_t{2}));
    EXPECT_EQ(next[0], 4);
    EXPECT_TRUE(std::all_of(given.begin(), given.end(), [](std::uint8_t b) { return b == 0xee; }));

    // Destroyed with a read the system keeps: the interface is given back at
    // once, which ends the read in the system, and the handle closes once
    // it is back. The claim is the handle's: the next open claims the
    // interface, instead of finding it held.
    std::array<std::uint8_t, 64> last{};
    ASSERT_EQ(claimed->SubmitBulkIn(last, record), driver::UsbStatus::Ok);
    claimed.reset();
    EXPECT_EQ(outcome(2).first, driver::UsbStatus::Cancelled);
    EXPECT_EQ(Testbed().Claims(), 0u);
    EXPECT_TRUE(RunUntil(
        [&] { return trace.Has("interface 0 closed after its last transfer came back"); }));
    EXPECT_EQ(Testbed().UrbsInFlight(), 0u);
    ASSERT_EQ(bus->Open(id, 0, claimed), driver::UsbStatus::Ok);
    EXPECT_EQ(Testbed().Claims(), 1u);
    claimed.reset();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes.size(), 3u);
    }
    bus->Stop();
}

}  // namespace
}  // namespace tamby::test
