/*
 * Registers a global gtest environment during static initialisation, which owns the testbed;
 * Testbed() dereferences its pointer, so it may be called only between SetUp and TearDown.
 */
#include "tests/usb/usbfs_environment.h"

#include <gtest/gtest.h>

namespace tamby::test {
namespace {

UsbfsTestbed* testbed = nullptr;

class UsbfsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { testbed = new UsbfsTestbed(); }
    void TearDown() override {
        delete testbed;
        testbed = nullptr;
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new UsbfsEnvironment);

}  // namespace

UsbfsTestbed& Testbed() { return *testbed; }

}  // namespace tamby::test
