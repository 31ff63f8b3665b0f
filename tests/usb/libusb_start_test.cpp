// How the libusb backend starts, and says why it cannot: libusb_init failing
// (this program's libusb_init, below, fails on request), a kernel without the
// USB subsystem, and libusb's own log in the driver's trace.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "driver/driver_trace.h"
#include "driver/libusb_bus.h"
#include "driver/usb_subsystem.h"

namespace {

std::atomic<bool> failInit{false};

}  // namespace

// Linked into the program before libusb, so the backend calls this one.
extern "C" int LIBUSB_CALL libusb_init(libusb_context** context) {
    if (failInit) return LIBUSB_ERROR_OTHER;
    using Init = int (*)(libusb_context**);
    static const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "libusb_init"));
    return real(context);
}

namespace tamby::driver {
namespace {

class LibusbStart : public ::testing::Test {
protected:
    void SetUp() override {
        SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        SetTraceSink(nullptr);
        failInit = false;
        unsetenv("TAMBY_LIBUSB_DEBUG");
    }
    bool Traced(const std::string& part) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(LibusbStart, FailingInitIsReportedWithLibusbsName) {
    failInit = true;
    std::string whyNot;
    EXPECT_EQ(LibusbBus::Create(kVendorId, &whyNot), nullptr);
    EXPECT_EQ(whyNot, "libusb_init: LIBUSB_ERROR_OTHER");
    EXPECT_TRUE(Traced("libusb: libusb_init failed: LIBUSB_ERROR_OTHER"));
}

TEST_F(LibusbStart, AKernelWithoutUsbIsNamed) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "sysfs-of-test";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "bus");
    EXPECT_EQ(UsbSubsystemMissing(root.string()),
              "the running kernel has no USB subsystem: " + root.string() + "/bus/usb is missing");
    EXPECT_TRUE(Traced("/bus/usb is missing"));
    std::filesystem::create_directories(root / "bus" / "usb");
    EXPECT_EQ(UsbSubsystemMissing(root.string()), "");
    std::filesystem::remove_all(root);
}

// Whether or not libusb can start here, what it says goes to the trace.
TEST_F(LibusbStart, LibusbsOwnLogGoesToTheTrace) {
    setenv("TAMBY_LIBUSB_DEBUG", "4", 1);
    std::string whyNot;
    auto bus = LibusbBus::Create(kVendorId, &whyNot);
    EXPECT_TRUE(Traced("libusb log: "));
    if (bus) {
        EXPECT_TRUE(Traced("log level 4 (TAMBY_LIBUSB_DEBUG)"));
    }
}

}  // namespace
}  // namespace tamby::driver
