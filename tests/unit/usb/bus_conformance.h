#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "driver/bus.h"
#include "driver/driver.h"
#include "driver/virtual_device.h"

// The scenarios every bus backend must pass under the driver and the USB
// manager, written once (bus_conformance.cpp) and instantiated per backend:
//
//   INSTANTIATE_TEST_SUITE_P(Name, BusConformance,
//                            ::testing::Values(tamby::test::BackendMaker{"Name", make}),
//                            tamby::test::BackendName);

namespace tamby::test {

// A backend under test and the means to put a device model on it.
class BusBackend {
public:
    virtual ~BusBackend() = default;
    // The bus the driver is installed on; once per test.
    virtual std::shared_ptr<driver::Bus> Bus() = 0;
    // Connects the model (before or after the driver is installed).
    virtual void Plug(std::shared_ptr<driver::VirtualDevice> model) = 0;
    virtual void Unplug() = 0;
    // Whether `count` transfers wait on the device.
    virtual bool TransfersWaiting(std::size_t count) = 0;
};

struct BackendMaker {
    std::string name;
    std::function<std::unique_ptr<BusBackend>()> make;
};

inline std::string BackendName(const ::testing::TestParamInfo<BackendMaker>& info) {
    return info.param.name;
}

class BusConformance : public ::testing::TestWithParam<BackendMaker> {
protected:
    void SetUp() override;
    void TearDown() override;
    void InstallDriver();

    std::unique_ptr<BusBackend> backend_;
    std::unique_ptr<driver::Driver> driver_;
};

}  // namespace tamby::test
