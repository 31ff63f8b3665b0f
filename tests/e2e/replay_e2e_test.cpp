// A whole update recorded through the recording bus, then played back to the
// same program from the capture, in one process: the recorded instrument on
// the virtual bus's thread, the USB manager's workers and the window's
// thread, as ThreadSanitizer sees them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/window_dispatch.h"
#include "driver/driver.h"
#include "driver/usb_capture.h"
#include "driver/virtual_bus.h"
#include "sim/recorded_instrument.h"
#include "sim/replay_script.h"
#include "sim/tamby_on_bus.h"
#include "sim/usbmon_capture.h"
#include "sim/virtual_tamby.h"
#include "tests/support/event_loop.h"
#include "tests/unit/update/recording_progress.h"
#include "tools/mkimage/image_writer.h"
#include "update/update_engine.h"
#include "usb/device_filter.h"
#include "usb/factory.h"
#include "usb/port_usb.h"

namespace {

using namespace std::chrono_literals;
using tamby::test::RunUntil;

// Built once, on the first call, and kept for the life of the process. Both programs and both
// calls in Update() therefore get the same bytes at the same address, and the playback can be
// compared with the recording.
const std::vector<uint8_t>& Container() {
    static const auto bytes =
        tamby::tools::WriteContainer(tamby::tools::ScaledContainer(64 * 1024, 214, 648));
    return bytes;
}

class Window : public wxEvtHandler {};

// The program's side of one update on a bus: factory, port and engine.
class Program {
public:
    // Members are built in declaration order, so the window and driver exist before the factory,
    // the factory before the port, and the port before the engine. Destruction runs the other way,
    // so the engine goes before the port it points to. Reordering the fields would break this.
    explicit Program(std::shared_ptr<tamby::driver::Bus> bus)
        : driver_(std::move(bus)),
          factory_(&window_, -1),
          port_(&factory_, Filter(), &window_, false),
          engine_(&progress, &port_) {}

    // Waits for the identification, updates, and says how it ended.
    std::string Update() {
        if (!engine_.LoadImage(Container().data(), Container().size())) return "no image";
        // The first enable recorded marks the identification as done. On a timeout the last text
        // is returned, so the caller's comparison fails and prints how far it got.
        if (!RunUntil([&] { return !progress.enables.empty(); }, 30s)) return progress.Last();
        if (!engine_.ProcessFile(Container().data(), Container().size())) return progress.Last();
        // The result is not checked: if the 60 s run out, the last text differs from the success
        // text and the caller's comparison fails.
        RunUntil([&] { return !engine_.IsBusy(); }, 60s);
        return progress.Last();
    }

    tamby::test::RecordingProgress progress;

private:
    // Static because it runs in the constructor's initializer list, before the object is complete.
    static Torvin::USB::DeviceFilter Filter() {
        Torvin::USB::DeviceFilter filter;
        filter.products = {5};
        filter.function = 0;
        return filter;
    }
    Window window_;
    tamby::driver::Driver driver_;
    Torvin::USB::CFactory factory_;
    Torvin::USB::CPortUSB port_;
    CUpdateEngine engine_;
};

class ReplayE2E : public ::testing::Test {
protected:
    void SetUp() override { tamby::test::DispatchWindowMessagesOnLoop(); }
    // Queued events are drained while the dispatcher is still set; only then is it removed.
    void TearDown() override {
        EXPECT_TRUE(tamby::test::DrainQueuedEvents());
        tamby::compat::SetWindowDispatcher(nullptr);
        std::filesystem::remove(capture_);
    }
    // The process id in the name keeps test processes running at the same time from writing to one
    // file.
    const std::string capture_ = (std::filesystem::temp_directory_path() /
                                  ("replay_e2e_" + std::to_string(getpid()) + ".pcap"))
                                     .string();
};

TEST_F(ReplayE2E, ARecordedUpdatePlaysBackToTheSameEnd) {
    {
        // This scope ends the recording side, program first, then instrument, bus and capture
        // handle, before the file is read below.
        std::string error;
        std::shared_ptr<tamby::driver::UsbCapture> file =
            tamby::driver::UsbCapture::Create(capture_, error);
        ASSERT_TRUE(file) << error;
        auto bus = std::make_shared<tamby::driver::VirtualBus>();
        tamby::sim::TambyConfig config;
        config.rebootTime = 50ms;
        auto tamby = std::make_shared<tamby::sim::VirtualTamby>(config);
        // Version 210 build 4 in the store makes the 214 build 648 container a real change.
        tamby->LoadStore(
            tamby::tools::WriteContainer(tamby::tools::ScaledContainer(64 * 1024, 210, 4)));
        tamby::sim::TambyOnBus onBus(*bus, tamby);
        onBus.Plug();
        Program program(tamby::driver::MakeRecordingBus(bus, file));
        ASSERT_EQ(program.Update(), "Update completed successfully.");
    }

    std::string error;
    auto records = tamby::sim::ReadCapture(capture_, error);
    ASSERT_TRUE(records) << error;
    auto script = tamby::sim::BuildScript(*records, error);
    ASSERT_TRUE(script) << error;
    EXPECT_EQ(script->connections.size(), 3u);  // before, between and after its reboots
    std::vector<std::string> mismatches;
    // The callback appends to mismatches without a lock. The vector is declared before the
    // instrument so that it outlives it.
    auto recorded = std::make_shared<tamby::sim::RecordedInstrument>(
        std::move(*script), [&](const std::string& text) { mismatches.push_back(text); });
    auto bus = std::make_shared<tamby::driver::VirtualBus>();
    bus->Plug(recorded);
    {
        Program program(bus);
        EXPECT_EQ(program.Update(), "Update completed successfully.");
    }
    // The program has already gone out of scope; the test lets go of the bus too before it reads
    // mismatches, which the callback fills.
    bus.reset();
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    EXPECT_TRUE(recorded->Played());
}

}  // namespace
