// An open interface file over a backend of the test's own, whose CancelAll
// ends the transfers it holds from within the call, as both backends do for
// what they cancel or give up on.
#include "driver/interface_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/win_types.h"

namespace tamby::driver {
namespace {

class InlineCancelBus : public BusInterface {
public:
    UsbStatus Control(const SetupPacket&, std::span<std::uint8_t>, std::size_t&) override {
        return UsbStatus::Ok;
    }
    UsbStatus SubmitBulkIn(std::span<std::uint8_t>, TransferCallback done) override {
        running.push_back(std::move(done));
        return UsbStatus::Ok;
    }
    UsbStatus SubmitBulkOut(std::span<const std::uint8_t>, bool, TransferCallback done) override {
        running.push_back(std::move(done));
        return UsbStatus::Ok;
    }
    UsbStatus SubmitInterruptIn(std::span<std::uint8_t>, TransferCallback done) override {
        ++interruptsArmed;
        running.push_back(std::move(done));
        return UsbStatus::Ok;
    }
    void CancelAll() override {
        if (cancelsSeen) cancelsSeen->push_back(running.size());
        auto ending = std::move(running);
        running.clear();
        for (auto& done : ending) done(UsbStatus::Cancelled, 0);
    }
    std::vector<TransferCallback> running;
    int interruptsArmed = 0;
    // What each cancel found running; outlives the bus, which the file's
    // close destroys.
    std::vector<std::size_t>* cancelsSeen = nullptr;
};

DWORD EventControl(InterfaceFile& file, DWORD code, std::uint32_t event) {
    DWORD returned = 0;
    return file.Control(code, &event, sizeof event, nullptr, 0, returned);
}

// A callback of a cancelled transfer runs with none of the file's locks
// held: another thread starts a transfer on the file meanwhile, at once.
// (Under a lock it would wait until CancelAll had returned.)
TEST(InterfaceFile, CancelledTransfersEndWithNoLockHeld) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "cancel");
        UsbInterface interface;
        interface.bulkIn = 0x81;
        interface.bulkOut = 0x02;
        auto owned = std::make_unique<InlineCancelBus>();
        InterfaceFile file(BusDeviceInfo{}, interface, std::move(owned));
        std::uint8_t buffer[8] = {};
        int ended = 0;
        bool otherThreadGotThrough = false;
        ASSERT_EQ(file.StartRead(buffer, sizeof buffer,
                                 [&](DWORD error, DWORD) {
                                     EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
                                     ++ended;
                                     auto other = std::async(std::launch::async, [&] {
                                         return file.StartWrite(buffer, 1, [](DWORD, DWORD) {});
                                     });
                                     otherThreadGotThrough =
                                         other.wait_for(std::chrono::seconds(30)) ==
                                         std::future_status::ready;
                                 }),
                  static_cast<DWORD>(ERROR_SUCCESS));
        if (closing) {
            file.Close();
        } else {
            file.CancelAll();
        }
        EXPECT_EQ(ended, 1);
        EXPECT_TRUE(otherThreadGotThrough);
    }
}

// Once the file closes nothing starts on it, not even from a callback of
// what the close cancels.
TEST(InterfaceFile, NothingStartsOnceClosingBegan) {
    UsbInterface interface;
    interface.bulkIn = 0x81;
    auto owned = std::make_unique<InlineCancelBus>();
    InlineCancelBus& bus = *owned;
    InterfaceFile file(BusDeviceInfo{}, interface, std::move(owned));
    std::uint8_t buffer[8] = {};
    DWORD again = ERROR_SUCCESS;
    ASSERT_EQ(file.StartRead(buffer, sizeof buffer,
                             [&](DWORD, DWORD) {
                                 again = file.StartRead(buffer, sizeof buffer, [](DWORD, DWORD) {});
                                 EXPECT_TRUE(bus.running.empty());
                             }),
              static_cast<DWORD>(ERROR_SUCCESS));
    file.Close();
    EXPECT_EQ(again, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The interrupt pipe runs on after a cancel while someone listens to it; a
// handle whose listener has gone stays stopped, so that its close has
// nothing left to cancel.
TEST(InterfaceFile, TheInterruptPipeRunsOnAfterACancelOnlyWhileListenedTo) {
    UsbInterface interface;
    interface.bulkIn = 0x81;
    interface.interruptIn = 0x83;
    auto owned = std::make_unique<InlineCancelBus>();
    InlineCancelBus& bus = *owned;
    std::vector<std::size_t> cancelsSeen;
    bus.cancelsSeen = &cancelsSeen;
    InterfaceFile file(BusDeviceInfo{}, interface, std::move(owned));
    file.Start();
    EXPECT_EQ(bus.interruptsArmed, 1);
    ASSERT_EQ(EventControl(file, IOCTL_REGISTER_EVENT, 0x1234), static_cast<DWORD>(ERROR_SUCCESS));
    file.CancelAll();
    EXPECT_EQ(bus.interruptsArmed, 2);
    ASSERT_EQ(EventControl(file, IOCTL_UNREGISTER_EVENT, 0x1234),
              static_cast<DWORD>(ERROR_SUCCESS));
    file.CancelAll();
    EXPECT_EQ(bus.interruptsArmed, 2);
    file.Close();
    EXPECT_EQ(cancelsSeen, (std::vector<std::size_t>{1, 1, 0}));
}

}  // namespace
}  // namespace tamby::driver
