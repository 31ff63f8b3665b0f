// The virtual Tamby behind umockdev's emulated usbfs, under the libusb
// backend as it ships: identified through the whole USB layer, and updated
// from its OS through both reboots, each of which takes it off the emulated
// bus and brings it back through udev.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compat/window_dispatch.h"
#include "driver/driver.h"
#include "driver/libusb_bus.h"
#include "sim/virtual_tamby.h"
#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"
#include "tests/usb/usbfs_environment.h"
#include "usb/factory.h"
#include "usb/usb_man.h"

namespace {

using tamby::sim::VirtualTamby;
using tamby::test::Bytes;
using tamby::test::Container;
using tamby::test::Program;
using Kind = tamby::sim::TranscriptEntry::Kind;

class TambyOverUsbfs : public ::testing::Test {
protected:
    void SetUp() override {
        tamby::test::DispatchWindowMessagesOnLoop();
        auto bus = tamby::driver::LibusbBus::Create();
        ASSERT_NE(bus, nullptr);
        driver_ = std::make_unique<tamby::driver::Driver>(bus);
    }
    void TearDown() override {
        program_.reset();
        tamby::test::Testbed().Unplug();
        driver_.reset();
        tamby::test::RunFor(std::chrono::milliseconds(20));  // let queued window messages drain
        tamby::compat::SetWindowDispatcher(nullptr);
    }

    // A small instrument holding `installed`, on the emulated bus.
    std::shared_ptr<VirtualTamby> PlugTamby(const Bytes& installed) {
        auto tamby = std::make_shared<VirtualTamby>(tamby::test::SmallTamby());
        tamby->LoadStore(installed);
        tamby::test::Testbed().Plug(tamby);
        return tamby;
    }

    // Runs the event loop until `done`, with the manager's rescan timer fired
    // as soon as it runs: arrivals and departures count at once.
    bool Run(const std::function<bool()>& done) {
        return tamby::test::RunUntil([&] {
            program_->FireRescan();
            return done();
        });
    }

    std::unique_ptr<tamby::driver::Driver> driver_;
    std::unique_ptr<Program> program_;
};

TEST_F(TambyOverUsbfs, IsIdentifiedInEitherMode) {
    struct Case {
        const char* name;
        Bytes installed;
        std::uint16_t mode;
        std::uint16_t version;
        std::uint16_t build;
    } cases[] = {
        {"its OS", Container(210, 4), 0, 210, 4},
        // Without a valid OS its boot code stays in charge.
        {"no OS", Bytes(64, 0xFF), 4, 105, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlugTamby(c.installed);
        program_ = std::make_unique<Program>(Container(214, 648));
        Torvin::USB::CUSBMan* manager = program_->Factory().GetManager();
        ASSERT_TRUE(Run([&] { return manager->GetDeviceInfo(0) != nullptr; }));
        const Torvin::USB::CUSBDeviceInfo& info = *manager->GetDeviceInfo(0);
        EXPECT_EQ(info.GetVendorId(), tamby::driver::kVendorId);
        EXPECT_EQ(info.GetProductId(), 5u);
        EXPECT_EQ(info.GetInterfaceFunction(), 0u);
        EXPECT_EQ(info.GetInterfaceNumber(), 0u);
        EXPECT_EQ(info.GetManufacturer(), "Morvath Tonik AB");
        EXPECT_EQ(info.GetProductName(), "Sorvel Tamby");
        EXPECT_EQ(info.GetSerialNumber(), "TB0001234");
        EXPECT_EQ(info.GetInterfaceDescription(), "Tamby control and update");
        EXPECT_EQ(info.GetVendorAnswer0(), 2u);  // hardware revision
        EXPECT_EQ(info.GetVendorAnswer1(), 1u);  // boot loader
        EXPECT_EQ(info.GetBuildKind(), 0u);
        EXPECT_EQ(info.GetFirmwareMode(), c.mode);
        EXPECT_EQ(info.GetVersion(), c.version);
        EXPECT_EQ(info.GetBuild(), c.build);
        EXPECT_EQ(info.GetMaxMessageSize(), 4096u);

        // The engine behind the window's port and filter takes it as its own.
        ASSERT_TRUE(Run([&] {
            return program_->Identified() ||
                   program_->Engine().GetState() == CUpdateEngine::State::Failed;
        }));
        EXPECT_TRUE(program_->Identified()) << program_->Progress().Last();
        TearDown();
        SetUp();
    }
}

TEST_F(TambyOverUsbfs, WholeUpdateFromItsOsThroughBothReboots) {
    const Bytes container = Container(214, 648);
    auto tamby = PlugTamby(Container(210, 4));
    program_ = std::make_unique<Program>(container);
    ASSERT_TRUE(Run([&] { return program_->Identified(); })) << program_->Progress().Last();
    EXPECT_EQ(program_->Progress().Last(), "Your current OS is v2.10.");

    ASSERT_TRUE(program_->Engine().ProcessFile(container.data(),
                                               static_cast<std::uint32_t>(container.size())));
    ASSERT_TRUE(Run([&] { return program_->ShowedSuccess() || !program_->Engine().IsBusy(); }))
        << program_->Progress().Last();
    EXPECT_EQ(program_->Progress().Last(), "Update completed successfully.");
    EXPECT_EQ(program_->Progress().progress.back(), 100);

    // Into the update mode and back into the new OS, leaving the bus each time.
    EXPECT_EQ(tamby->RequestCount(tamby::sim::Request::Reboot), 2u);
    EXPECT_EQ(tamby->GetTranscript().Count(Kind::Left), 2u);
    EXPECT_EQ(tamby->GetTranscript().Count(Kind::Arrived), 3u);
    EXPECT_EQ(tamby->Mode(), tamby::sim::kModeOS);
    EXPECT_EQ(tamby->RunningVersion(), (tamby::sim::FirmwareVersion{214, 648}));
    const Bytes store = tamby->StoreBytes();
    ASSERT_GE(store.size(), container.size());
    EXPECT_TRUE(std::equal(container.begin(), container.end(), store.begin()))
        << "the store differs from the container";
    EXPECT_TRUE(std::all_of(store.begin() + static_cast<std::ptrdiff_t>(container.size()),
                            store.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << "the store holds more than the container";
}

// Pulled out in the middle of the transfer: libusb ends what is pending and
// the update fails, whichever the engine hears of first: the port closing, or
// the bulk read that could not be armed again on a device that is gone.
TEST_F(TambyOverUsbfs, PulledDuringTheTransferEndsInLostContact) {
    const Bytes container = Container(214, 648);
    auto tamby = PlugTamby(Container(210, 4));
    tamby->AddFault(tamby::sim::Fault::LeaveBus({tamby::sim::Request::XfrData, 2}));
    program_ = std::make_unique<Program>(container);
    ASSERT_TRUE(Run([&] { return program_->Identified(); })) << program_->Progress().Last();

    ASSERT_TRUE(program_->Engine().ProcessFile(container.data(),
                                               static_cast<std::uint32_t>(container.size())));
    ASSERT_TRUE(Run([&] { return program_->Engine().GetState() == CUpdateEngine::State::Failed; }))
        << program_->Progress().Last();
    const std::string last = program_->Progress().Last();
    EXPECT_TRUE(last.rfind("ERROR: Lost contact with ", 0) == 0 ||
                last.rfind("CtrlProtocol::OnError 19 (Bulk pipe read failed: ", 0) == 0)
        << last;
    EXPECT_FALSE(program_->ShowedSuccess());
    EXPECT_FALSE(tamby->IsConnected());
}

}  // namespace
