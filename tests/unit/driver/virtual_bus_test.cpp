/*
 * Plays both ends of an in-process USB bus: a scripted device is plugged in, a host claims one of
 * its interfaces, and the tests compare what the two sides see. Where transfers are made, the
 * order is Plug, then Open with the id that Plug returned, then calls on the claimed interface.
 * Control blocks and returns its status, while bulk and interrupt transfers return at once and
 * report through a callback. The tests turn that callback into a promise and wait on it, because
 * it refers to locals that must outlive the transfer.
 */
#include "driver/virtual_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/unit/driver/test_device.h"

namespace tamby::driver {
namespace {

// Keeps the ids in the order in which the calls came, so that a test can compare sequences. The
// vectors have no lock; they are read after Stop has returned.
struct Recorder : BusListener {
    void OnDeviceArrived(const BusDeviceInfo& info) override { arrived.push_back(info.id); }
    void OnDeviceLeft(BusDeviceId id) override { left.push_back(id); }
    std::vector<BusDeviceId> arrived, left;
};

// The device knows the end of a bulk transfer by a packet shorter than the maximum. 64 bytes fill
// their packet, and with false as the second argument no empty packet follows, so the device goes
// on collecting: the 5 bytes sent next land in the same frame, 64 + 5 = 69 bytes.
TEST(VirtualBus, WholePacketsWithoutZeroLengthPacketRunIntoTheNextTransfer) {
    VirtualBus bus;
    auto device = std::make_shared<test::TestDevice>();
    const BusDeviceId id = bus.Plug(device);
    std::unique_ptr<BusInterface> claimed;
    ASSERT_EQ(bus.Open(id, 0, claimed), UsbStatus::Ok);
    std::unique_ptr<BusInterface> second;
    // A claim is exclusive while its BusInterface is held, and an id that was never handed out is
    // told apart from a busy one.
    EXPECT_EQ(bus.Open(id, 0, second), UsbStatus::Busy);
    EXPECT_EQ(bus.Open(id + 100, 0, second), UsbStatus::NoDevice);

    const std::vector<std::uint8_t> whole(64, 1), tail(5, 2);
    for (const auto* data : {&whole, &tail}) {
        std::promise<std::size_t> done;
        ASSERT_EQ(claimed->SubmitBulkOut(*data, false,
                                         [&](UsbStatus, std::size_t n) { done.set_value(n); }),
                  UsbStatus::Ok);
        // The host counts each transfer by itself, 64 and then 5, although the device has no
        // complete frame after the first. Waiting here also keeps the promise alive until the
        // callback has run.
        EXPECT_EQ(done.get_future().get(), data->size());
    }
    std::vector<std::uint8_t> joined = whole;
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(device->Frames(), std::vector<std::vector<std::uint8_t>>{joined});
}

TEST(VirtualBus, ListenerHearsOfPresentDevicesThenChanges) {
    VirtualBus bus;
    const BusDeviceId early = bus.Plug(std::make_shared<test::TestDevice>());
    Recorder recorder;
    // The device plugged in earlier is reported as well, so a listener needs no separate query for
    // what is already present.
    bus.Start(&recorder);
    const BusDeviceId late = bus.Plug(std::make_shared<test::TestDevice>());
    bus.Unplug(early);
    // From here on the recorder must hear nothing: the departure of the second device is missing
    // from the expected list.
    bus.Stop();
    bus.Unplug(late);
    EXPECT_EQ(recorder.arrived, (std::vector<BusDeviceId>{early, late}));
    EXPECT_EQ(recorder.left, (std::vector<BusDeviceId>{early}));
}

// A device that answers no control request of its own.
struct SilentDevice : test::TestDevice {
    UsbStatus ControlRequest(const SetupPacket&, std::span<const std::uint8_t>,
                             std::vector<std::uint8_t>&) override {
        // This verdict leaves the request open, so the host's call ends by the bus's timeout or by
        // the device's departure.
        return UsbStatus::Timeout;
    }
};

// Submits one transfer and waits for its outcome.
template <class Submit>
std::pair<UsbStatus, std::size_t> Transfer(Submit submit) {
    std::promise<std::pair<UsbStatus, std::size_t>> done;
    // ASSERT_EQ cannot be used in a function that returns a value, hence EXPECT_EQ.
    EXPECT_EQ(submit([&](UsbStatus status, std::size_t n) {
                  done.set_value({status, n});
              }),
              UsbStatus::Ok);
    return done.get_future().get();
}

TEST(VirtualBus, AControlRequestLeftUnansweredTimesOutOrEndsWhenTheDeviceLeaves) {
    VirtualBus bus;
    bus.SetTimeouts(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
    const BusDeviceId id = bus.Plug(std::make_shared<SilentDevice>());
    std::unique_ptr<BusInterface> claimed;
    ASSERT_EQ(bus.Open(id, 0, claimed), UsbStatus::Ok);
    // 0xC0 is a vendor request to the device with data towards the host; the final 2 is the length
    // asked for and matches the size of answer.
    SetupPacket vendor{0xC0, 4, 0, 0, 2};
    std::uint8_t answer[2] = {};
    // A value that no transfer here can yield, so the check for 0 shows that Control sets the
    // count even when it fails.
    std::size_t transferred = 99;
    EXPECT_EQ(claimed->Control(vendor, answer, transferred), UsbStatus::Timeout);
    EXPECT_EQ(transferred, 0u);
    // Descriptors are the bus's to answer: still there.
    SetupPacket descriptor{usb::kRequestDeviceToHost, usb::kRequestGetDescriptor,
                           usb::kDescriptorDevice << 8, 0, usb::kDeviceDescriptorSize};
    std::uint8_t device[18] = {};
    EXPECT_EQ(claimed->Control(descriptor, device, transferred), UsbStatus::Ok);

    // With an hour to wait, only the departure can end the next request in reasonable time, so
    // NoDevice cannot be a timeout in disguise.
    bus.SetTimeouts(std::chrono::hours(1), std::chrono::hours(1));
    auto waiting = std::async(std::launch::async, [&] {
        std::size_t n = 0;
        return claimed->Control(vendor, answer, n);
    });
    // Nothing orders this against the start of the other thread's request. Whether the request is
    // already waiting or comes after the departure, the answer has to be NoDevice.
    bus.Unplug(id);
    EXPECT_EQ(waiting.get(), UsbStatus::NoDevice);
}

TEST(VirtualBus, PipesHaltNakAndFloodAsTheDeviceSets) {
    VirtualBus bus;
    bus.SetTimeouts(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
    auto device = std::make_shared<test::TestDevice>();
    const BusDeviceId id = bus.Plug(device);
    std::unique_ptr<BusInterface> claimed;
    ASSERT_EQ(bus.Open(id, 0, claimed), UsbStatus::Ok);
    std::uint8_t buffer[64] = {};

    // A halted bulk-in ends the read waiting on it with a stall; the host
    // clears the halt before its next read, which gets the data.
    std::promise<UsbStatus> stalled;
    // Nothing is queued yet, so this read is still pending when the halt is set.
    ASSERT_EQ(
        claimed->SubmitBulkIn(buffer, [&](UsbStatus s, std::size_t) { stalled.set_value(s); }),
        UsbStatus::Ok);
    // The top bit of an endpoint address is its direction: 0x81 is endpoint 1 towards the host,
    // 0x01 endpoint 1 from the host.
    device->Host().SetEndpointMode(0, 0x81, EndpointMode::Halted);
    EXPECT_EQ(stalled.get_future().get(), UsbStatus::Stall);
    // Queued while the pipe is still halted, so the data has to survive until the host's next read
    // clears the halt.
    device->Host().QueueBulkIn(0, {7, 8});
    EXPECT_EQ(Transfer([&](auto done) { return claimed->SubmitBulkIn(buffer, done); }),
              std::make_pair(UsbStatus::Ok, std::size_t{2}));

    // A NAKing bulk-out takes nothing: the host's timeout ends the transfer.
    device->Host().SetEndpointMode(0, 0x01, EndpointMode::Nak);
    const std::vector<std::uint8_t> frame(5, 1);
    EXPECT_EQ(Transfer([&](auto done) { return claimed->SubmitBulkOut(frame, false, done); }),
              std::make_pair(UsbStatus::Timeout, std::size_t{0}));
    EXPECT_TRUE(device->Frames().empty());
    // A halt set between transfers is cleared by the host before the next.
    device->Host().SetEndpointMode(0, 0x01, EndpointMode::Halted);
    EXPECT_EQ(Transfer([&](auto done) { return claimed->SubmitBulkOut(frame, false, done); }),
              std::make_pair(UsbStatus::Ok, std::size_t{5}));
    // Clearing the halt let the pipe take data again, so it must be set to NAK once more to keep
    // the next transfer pending for CancelAll.
    device->Host().SetEndpointMode(0, 0x01, EndpointMode::Nak);
    std::promise<UsbStatus> cancelled;
    ASSERT_EQ(claimed->SubmitBulkOut(frame, false,
                                     [&](UsbStatus s, std::size_t) { cancelled.set_value(s); }),
              UsbStatus::Ok);
    claimed->CancelAll();
    EXPECT_EQ(cancelled.get_future().get(), UsbStatus::Cancelled);

    // A flooding interrupt pipe has a packet for every poll.
    device->Host().SetEndpointMode(0, 0x82, EndpointMode::Flooding);
    // Nothing was queued for this pipe, yet each read in turn completes with 16 bytes.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            Transfer([&](auto done) { return claimed->SubmitInterruptIn(buffer, done); }).second,
            16u);
    }
    bus.Unplug(id);
}

// A late transfer waits on the bus's timers, not on its thread: the bus
// carries on meanwhile, and what is queued after it comes after it.
TEST(VirtualBus, LateBulkInKeepsItsPlaceWithoutHoldingTheBus) {
    using namespace std::chrono_literals;
    VirtualBus bus;
    auto device = std::make_shared<test::TestDevice>();
    const BusDeviceId id = bus.Plug(device);
    std::unique_ptr<BusInterface> claimed;
    ASSERT_EQ(bus.Open(id, 0, claimed), UsbStatus::Ok);
    std::uint8_t buffer[64] = {};
    auto read = [&](auto done) { return claimed->SubmitBulkIn(buffer, done); };

    // The lengths 1 and 2 tell the packets apart: the first read must get the late one although
    // the other is ready sooner.
    device->Host().QueueBulkInAfter(5ms, 0, {1});
    device->Host().QueueBulkIn(0, {2, 2});
    EXPECT_EQ(Transfer(read), std::make_pair(UsbStatus::Ok, std::size_t{1}));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(Transfer(read), std::make_pair(UsbStatus::Ok, std::size_t{2}));

    // This packet stays outstanding for the rest of the test. A bus that slept until it was due
    // would never finish the bulk-out below, and Unplug must not wait for it either.
    device->Host().QueueBulkInAfter(24h, 0, {3});
    const std::vector<std::uint8_t> frame(5, 1);
    EXPECT_EQ(Transfer([&](auto done) { return claimed->SubmitBulkOut(frame, false, done); }),
              std::make_pair(UsbStatus::Ok, std::size_t{5}));
    EXPECT_EQ(device->Frames().size(), 1u);
    bus.Unplug(id);
}

}  // namespace
}  // namespace tamby::driver
