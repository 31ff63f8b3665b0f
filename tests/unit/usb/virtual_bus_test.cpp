// The backend conformance scenarios on the virtual bus.
#include "driver/virtual_bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/unit/usb/bus_conformance.h"

namespace tamby::test {
namespace {

class VirtualBusBackend : public BusBackend {
public:
    std::shared_ptr<driver::Bus> Bus() override { return bus_; }
    void Plug(std::shared_ptr<driver::VirtualDevice> model) override {
        device_ = bus_->Plug(std::move(model));
    }
    void Unplug() override {
        if (device_) bus_->Unplug(*device_);
        device_.reset();
    }
    // The bus starts each transfer at once and ends them as the device
    // leaves.
    bool TransfersWaiting(std::size_t) override { return true; }

private:
    std::shared_ptr<driver::VirtualBus> bus_ = std::make_shared<driver::VirtualBus>();
    std::optional<driver::BusDeviceId> device_;
};

INSTANTIATE_TEST_SUITE_P(VirtualBus, BusConformance,
                         ::testing::Values(BackendMaker{
                             "VirtualBus", [] { return std::make_unique<VirtualBusBackend>(); }}),
                         BackendName);

}  // namespace
}  // namespace tamby::test
