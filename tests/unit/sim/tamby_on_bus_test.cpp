// The instrument on the virtual bus: it arrives, answers over its pipes, and
// its reboot leaves the bus and comes back on the bus's own timers.
#include "sim/tamby_on_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/support/test_port.h"
#include "tests/unit/sim/tamby_fixture.h"

namespace tamby::sim::test {
namespace {

using namespace std::chrono_literals;

// Counts bus events under a lock and wakes the waiting test. Arrivals are only ever added, so
// after a reboot the same instrument is in the list twice, the newest entry last.
class Listener : public driver::BusListener {
public:
    void OnDeviceArrived(const driver::BusDeviceInfo& device) override {
        std::lock_guard lock(mutex_);
        arrivals.push_back(device);
        changed_.notify_all();
    }
    void OnDeviceLeft(driver::BusDeviceId) override {
        std::lock_guard lock(mutex_);
        ++departures;
        changed_.notify_all();
    }
    // Waits (at most a generous bound) until `arrived` arrivals and `left`
    // departures were seen.
    bool WaitFor(std::size_t arrived, std::size_t left) {
        std::unique_lock lock(mutex_);
        // Both counts are totals since the start and are compared with >=, so a wait also succeeds
        // when more has happened than was asked for.
        return changed_.wait_for(lock, 10s,
                                 [&] { return arrivals.size() >= arrived && departures >= left; });
    }
    driver::BusDeviceId LastId() {
        std::lock_guard lock(mutex_);
        // Needs at least one arrival; call it after a successful WaitFor.
        return arrivals.back().id;
    }

    std::vector<driver::BusDeviceInfo> arrivals;
    std::size_t departures = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// One frame out, one frame back, over the claimed interface.
Bytes Exchange(driver::BusInterface& pipe, const Bytes& frame) {
    // The read is submitted before the write, so a buffer is already waiting when the answer
    // comes. The callbacks hold references to these locals, which therefore have to outlive both
    // transfers.
    Bytes in(4096);
    std::promise<std::size_t> read;
    EXPECT_EQ(pipe.SubmitBulkIn(in,
                                [&](driver::UsbStatus status, std::size_t n) {
                                    // A failed read counts as 0 bytes and so ends as an empty
                                    // result.
                                    read.set_value(status == driver::UsbStatus::Ok ? n : 0);
                                }),
              driver::UsbStatus::Ok);
    std::promise<void> written;
    EXPECT_EQ(pipe.SubmitBulkOut(frame, true,
                                 [&](driver::UsbStatus, std::size_t) { written.set_value(); }),
              driver::UsbStatus::Ok);
    written.get_future().wait();
    auto result = read.get_future();
    if (result.wait_for(10s) != std::future_status::ready) {
        // The pending read still refers to `in` and `read`, so it is cancelled before they go out
        // of scope.
        pipe.CancelAll();
        return {};
    }
    in.resize(result.get());
    return in;
}

TEST(TambyOnBusTest, ArrivesAnswersRebootsAndLeaves) {
    driver::VirtualBus bus;
    Listener listener;
    bus.Start(&listener);
    TambyConfig config = TambyFixture::SmallConfig();
    // With a time set, the bus brings the instrument back by itself; nothing here plays the part
    // of the fixture's Rejoin.
    config.rebootTime = 20ms;
    auto tamby = std::make_shared<VirtualTamby>(config);
    tamby->LoadStore(MakeContainer(210, 600));
    {
        TambyOnBus plug(bus, tamby);
        plug.Plug();
        ASSERT_TRUE(listener.WaitFor(1, 0));
        EXPECT_EQ(listener.arrivals[0].descriptor.idProduct, 5);

        {
            std::unique_ptr<driver::BusInterface> pipe;
            ASSERT_EQ(bus.Open(listener.LastId(), 0, pipe), driver::UsbStatus::Ok);
            const Bytes answer = Exchange(*pipe, tamby::test::CTestPort::MakeFrame(7, 0, 0));
            // 16 header bytes, 14 of payload and 2 of CRC; byte 20 is thus payload byte 4, the
            // mode.
            ASSERT_EQ(answer.size(), 32u);
            EXPECT_EQ(answer[20], kModeOS);

            std::promise<void> sent;
            // The bus reads the frame until the callback.
            const Bytes frame = tamby::test::CTestPort::MakeFrame(7, 0, 4, {kModeUpdate});
            pipe->SubmitBulkOut(frame, true,
                                [&](driver::UsbStatus, std::size_t) { sent.set_value(); });
            sent.get_future().wait();
        }
        // The reboot adds one departure and a second arrival to the first plugging.
        ASSERT_TRUE(listener.WaitFor(2, 1));
        EXPECT_EQ(tamby->Mode(), kModeUpdate);
        EXPECT_TRUE(tamby->IsConnected());
    }
    // The plug's end unplugs it.
    ASSERT_TRUE(listener.WaitFor(2, 2));
    EXPECT_FALSE(tamby->IsConnected());
    const Transcript& log = tamby->GetTranscript();
    // The instrument's own log must agree with the listener: one arrival from the plug and one
    // from the reboot, each followed by a departure.
    EXPECT_EQ(log.Count(TranscriptEntry::Kind::Arrived), 2u);
    EXPECT_EQ(log.Count(TranscriptEntry::Kind::Left), 2u);
    bus.Stop();
}

TEST(TambyOnBusTest, ARebootWithoutATimeWaitsToBePluggedAgain) {
    driver::VirtualBus bus;
    Listener listener;
    bus.Start(&listener);
    TambyConfig config = TambyFixture::SmallConfig();
    // Without a time the departure is open-ended, and only another Plug ends it.
    config.rebootTime.reset();
    auto tamby = std::make_shared<VirtualTamby>(config);  // blank: update mode
    TambyOnBus plug(bus, tamby);
    plug.Plug();
    ASSERT_TRUE(listener.WaitFor(1, 0));
    {
        std::unique_ptr<driver::BusInterface> pipe;
        ASSERT_EQ(bus.Open(listener.LastId(), 0, pipe), driver::UsbStatus::Ok);
        std::promise<void> sent;
        // The bus reads the frame until the callback.
        const Bytes frame = tamby::test::CTestPort::MakeFrame(7, 0, 4, {kModeTest});
        pipe->SubmitBulkOut(frame, true,
                            [&](driver::UsbStatus, std::size_t) { sent.set_value(); });
        sent.get_future().wait();
    }
    ASSERT_TRUE(listener.WaitFor(1, 1));
    bus.Flush();
    EXPECT_FALSE(tamby->IsConnected());
    // WaitFor cannot show that something did not happen, so the exact count is compared: still the
    // first arrival alone.
    EXPECT_EQ(listener.arrivals.size(), 1u);

    plug.Plug();
    ASSERT_TRUE(listener.WaitFor(2, 1));
    // The mode asked for before the departure must survive the time off the bus.
    EXPECT_EQ(tamby->Mode(), kModeTest);
    plug.Unplug();
    // Read without a wait: the listener must have been told by the time Unplug returns.
    EXPECT_EQ(listener.departures, 2u);
    bus.Stop();
}

}  // namespace
}  // namespace tamby::sim::test
