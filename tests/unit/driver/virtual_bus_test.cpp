#include "driver/virtual_bus.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/unit/driver/test_device.h"

namespace tamby::driver {
namespace {

struct Recorder : BusListener {
    void OnDeviceArrived(const BusDeviceInfo& info) override { arrived.push_back(info.id); }
    void OnDeviceLeft(BusDeviceId id) override { left.push_back(id); }
    std::vector<BusDeviceId> arrived, left;
};

TEST(VirtualBus, WholePacketsWithoutZeroLengthPacketRunIntoTheNextTransfer) {
    VirtualBus bus;
    auto device = std::make_shared<test::TestDevice>();
    const BusDeviceId id = bus.Plug(device);
    std::unique_ptr<BusInterface> claimed;
    ASSERT_EQ(bus.Open(id, 0, claimed), UsbStatus::Ok);
    std::unique_ptr<BusInterface> second;
    EXPECT_EQ(bus.Open(id, 0, second), UsbStatus::Busy);
    EXPECT_EQ(bus.Open(id + 100, 0, second), UsbStatus::NoDevice);

    const std::vector<std::uint8_t> whole(64, 1), tail(5, 2);
    for (const auto* data : {&whole, &tail}) {
        std::promise<std::size_t> done;
        ASSERT_EQ(claimed->SubmitBulkOut(*data, false,
                                         [&](UsbStatus, std::size_t n) { done.set_value(n); }),
                  UsbStatus::Ok);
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
    bus.Start(&recorder);
    const BusDeviceId late = bus.Plug(std::make_shared<test::TestDevice>());
    bus.Unplug(early);
    bus.Stop();
    bus.Unplug(late);
    EXPECT_EQ(recorder.arrived, (std::vector<BusDeviceId>{early, late}));
    EXPECT_EQ(recorder.left, (std::vector<BusDeviceId>{early}));
}

}  // namespace
}  // namespace tamby::driver
