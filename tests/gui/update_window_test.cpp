// The window running a whole update against a virtual Tamby, as the demo
// shows it.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/image_transfer_frame.h"
#include "app/update_session.h"
#include "compat/module_resource.h"
#include "compat/resource_registry.h"
#include "compat/window_dispatch.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"
#include "sim/fault_plan.h"
#include "sim/tamby_on_bus.h"
#include "sim/virtual_tamby.h"
#include "tests/gui/gui_loop.h"
#include "tests/gui/mock_logind.h"
#include "tests/gui/screenshot.h"
#include "tests/support/scoped_env.h"
#include "tools/mkimage/image_writer.h"
#include "update/update_done_sink.h"
#include "update/update_engine.h"

using namespace std::chrono_literals;
using tamby::gui_test::KeepScreenshot;
using tamby::gui_test::RunFor;
using tamby::gui_test::RunUntil;

namespace {

// Version 214 is what the window shows as "v2.14" and what the instrument reports once it runs the
// update. The bytes stay alive for the whole program, so the pointer handed to the resource
// registry remains valid in every test.
const std::vector<uint8_t> kImage =
    tamby::tools::WriteContainer(tamby::tools::ScaledContainer(1 << 20, 214, 648));
// What the instrument runs at first: 210 appears as "v2.10" in the status that Identified() waits
// for. It must differ from kImage's 214, or a finished update could not be told from none.
const std::vector<uint8_t> kInstalled =
    tamby::tools::WriteContainer(tamby::tools::ScaledContainer(1 << 20, 210, 4));

// Null when the frame has no such control or it is of another class; callers use the result
// unchecked, so a renamed control crashes the test instead of failing an expectation.
template <typename Control>
Control* Find(wxWindow* frame, const char* name) {
    return wxDynamicCast(frame->FindWindow(XRCID(name)), Control);
}

// What the application object does with a verified update.
struct ForwardToFrame final : IUpdateDoneSink {
    // Points at the fixture's weak reference, not at a frame: it follows when a test puts a new
    // frame there, and a call after the window is gone does nothing.
    wxWeakRef<CImageTransferFrame>* frame;
    void UpdateDone() override {
        if (*frame) (*frame)->UpdateDone();
    }
};

class UpdateWindow : public testing::Test {
protected:
    void SetUp() override {
        // Registered before the frame is built, because the OS line is expected to read "v2.14"
        // before any test has run the event loop.
        ASSERT_TRUE(tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101),
                                                          kImage.data(), kImage.size()));
        // CallAfter queues each function for the main event loop, so dispatched work runs only
        // while RunUntil, RunFor or a dialog turns that loop.
        tamby::compat::SetWindowDispatcher(
            [](std::function<void()> f) { wxTheApp->CallAfter(std::move(f)); });
        bus = std::make_shared<tamby::driver::VirtualBus>();
        driver = std::make_unique<tamby::driver::Driver>(bus);
        tamby::sim::TambyConfig config;
        config.rebootTime = 300ms;
        config.linkRate = 4u << 20;  // slow enough to watch the bar move
        instrument = std::make_shared<tamby::sim::VirtualTamby>(config);
        instrument->LoadStore(kInstalled);
        onBus = std::make_unique<tamby::sim::TambyOnBus>(*bus, instrument);
        onBus->Plug();
        // The reference is still empty here; the sink sees the frame as soon as it is assigned
        // below.
        done.frame = &frame;
        SetUpdateDoneSink(&done);
        frame = new CImageTransferFrame("Sorvel Tamby OS Update", wxDefaultPosition, wxDefaultSize);
        frame->Show();
    }

    void TearDown() override {
        // A test that closed its window leaves the reference null. Otherwise Destroy() only
        // schedules the deletion of a top-level window, so the loop has to run until the reference
        // clears.
        if (frame) frame->Destroy();
        EXPECT_TRUE(RunUntil([&] { return !frame; }));
        // Taken down from the outside in: onBus was built on a reference to *bus and must go
        // before the fixture lets go of the bus.
        onBus.reset();
        driver.reset();
        bus.reset();
        // Lets functions already queued through CallAfter run while the dispatcher and the sink
        // are still set.
        RunFor(20ms);
        tamby::compat::SetWindowDispatcher(nullptr);
        SetUpdateDoneSink(nullptr);
        tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    }

    wxString Status() const { return frame->GetStatus(); }
    wxButton* Button() const { return Find<wxButton>(frame, "ID_UPDATE_BUTTON"); }
    wxGauge* Bar() const { return Find<wxGauge>(frame, "ID_PROGRESS_BAR"); }
    // Hands the event straight to the button's handlers, so they have run when this returns. It
    // works on a disabled button too, which is why the tests check IsEnabled() themselves.
    void Click() {
        wxCommandEvent click(wxEVT_BUTTON, Button()->GetId());
        click.SetEventObject(Button());
        Button()->GetEventHandler()->ProcessEvent(click);
    }
    bool Identified() {
        return RunUntil([&] { return Status() == "Your current OS is v2.10."; }, 10s);
    }

    // Whether the control named `name` looks different in two pictures of the window.
    bool ChangedAt(const wxImage& before, const wxImage& after, const char* name) const {
        wxWindow* control = frame->FindWindow(XRCID(name));
        if (!control) return false;
        // Goes through screen coordinates because a control's own position is relative to its
        // parent, which need not be the frame, while the pictures cover the frame's client area.
        const wxRect area(frame->ScreenToClient(control->GetScreenPosition()), control->GetSize());
        const wxImage a = before.GetSubImage(area);
        const wxImage b = after.GetSubImage(area);
        // wxImage keeps 3 bytes (RGB) a pixel, so a 100 x 20 control compares 6000 bytes; one
        // differing byte counts as a change.
        return !std::equal(a.GetData(), a.GetData() + 3 * area.width * area.height, b.GetData());
    }

    std::shared_ptr<tamby::driver::VirtualBus> bus;
    std::unique_ptr<tamby::driver::Driver> driver;
    std::shared_ptr<tamby::sim::VirtualTamby> instrument;
    std::unique_ptr<tamby::sim::TambyOnBus> onBus;
    // wxWidgets deletes the frame itself, and this turns null when it does; `!frame` is how the
    // tests know that the window is gone.
    wxWeakRef<CImageTransferFrame> frame;
    ForwardToFrame done;
};

TEST_F(UpdateWindow, AClickOnUpdateRunsToDoneAndASecondClickCloses) {
    EXPECT_EQ(Find<wxStaticText>(frame, "ID_OS_STATIC_TEXT")->GetLabel(), "v2.14");
    ASSERT_TRUE(Identified());
    EXPECT_TRUE(Button()->IsEnabled());
    // Taken only once the version status shows, so the later pictures are compared with a settled
    // window.
    const wxImage start = KeepScreenshot(frame, "update_start.png");

    Click();
    EXPECT_FALSE(Button()->IsEnabled());
    // The bar moves while the image goes over (it stands at 100 after the
    // erase until the first chunk is acknowledged).
    ASSERT_TRUE(RunUntil(
        [&] {
            // Both limits matter: below 100 rules out the value left from the erase, and at least
            // 30 gives the bar a visible difference from the first picture.
            const int value = Bar()->GetValue();
            return Status() == "Sending update..." && value >= 30 && value < 100;
        },
        15s));
    const wxImage transfer = KeepScreenshot(frame, "update_transfer.png");
    // Each picture shows the window as it is at that moment.
    EXPECT_TRUE(ChangedAt(start, transfer, "ID_STATIC_TEXT"));
    EXPECT_TRUE(ChangedAt(start, transfer, "ID_PROGRESS_BAR"));

    ASSERT_TRUE(RunUntil([&] { return Button()->GetLabel() == "Done"; }, 20s)) << Status();
    EXPECT_EQ(Status(), "Update completed successfully.");
    EXPECT_TRUE(Button()->IsEnabled());
    EXPECT_EQ(Bar()->GetValue(), 100);
    // Asks the simulated instrument rather than the window: it began with 210, so 214 shows that
    // the new OS is really running.
    EXPECT_EQ(instrument->RunningVersion().version, 214);
    const wxImage finished = KeepScreenshot(frame, "update_done.png");
    EXPECT_TRUE(ChangedAt(transfer, finished, "ID_STATIC_TEXT"));
    EXPECT_TRUE(ChangedAt(transfer, finished, "ID_UPDATE_BUTTON"));

    Click();
    EXPECT_TRUE(RunUntil([&] { return !frame; }));
}

TEST_F(UpdateWindow, ClosingDuringTheUpdateAsksFirst) {
    ASSERT_TRUE(Identified());
    Click();
    // The question is asked only while the engine is busy, so closing right after the click could
    // come too early.
    ASSERT_TRUE(RunUntil([&] { return frame->GetEngine()->IsBusy(); }));

    // Starts as true so that the check below passes only if Close() itself reports a veto.
    bool closed = true;
    wxTEST_DIALOG(closed = frame->Close(), wxExpectModal<wxMessageDialog>(wxID_NO));
    EXPECT_FALSE(closed);
    ASSERT_TRUE(frame);
    // The update goes on.
    ASSERT_TRUE(RunUntil([&] { return Button()->GetLabel() == "Done"; }, 20s)) << Status();

    // Idle again: closing asks nothing (an unexpected dialog fails the test).
    EXPECT_TRUE(frame->Close());
    EXPECT_TRUE(RunUntil([&] { return !frame; }));
}

TEST_F(UpdateWindow, ARefusedChunkEndsTheUpdateAndClosingAsksNothing) {
    // Set before the click so that it is in place when the transfer starts; its result 5 is the
    // number the status text must repeat.
    instrument->AddFault(tamby::sim::Fault::WithResult({tamby::sim::Request::XfrData, 2}, 5));
    ASSERT_TRUE(Identified());
    Click();
    ASSERT_TRUE(RunUntil(
        [&] { return Status() == "ERROR: The instrument refused the update data (result 5)."; },
        20s))
        << Status();
    EXPECT_FALSE(frame->GetEngine()->IsBusy());
    // Unlike after a completed update, the button stays disabled.
    EXPECT_FALSE(Button()->IsEnabled());
    KeepScreenshot(frame, "update_refused.png");

    // Not busy: closing asks nothing (an unexpected dialog fails the test).
    EXPECT_TRUE(frame->Close());
    EXPECT_TRUE(RunUntil([&] { return !frame; }));
}

// Keeps the USB trace, and hands every record on to the log it stands in
// front of.
class TraceRecorder : public wxLog {
public:
    // SetActiveTarget returns the log that was active, which is kept for passing records on and
    // for putting back. Without the mask wxLogTrace drops "usb" messages before they reach any
    // target.
    TraceRecorder() : previous(wxLog::SetActiveTarget(this)) { wxLog::AddTraceMask("usb"); }
    ~TraceRecorder() override {
        wxLog::RemoveTraceMask("usb");
        wxLog::SetActiveTarget(previous);
    }
    // Looks within one record at a time; text spread over two records is not found.
    bool Saw(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        if (level == wxLOG_Trace) lines.push_back(msg.utf8_string());
        if (previous) previous->LogRecord(level, msg, info);
    }

private:
    wxLog* previous;
};

// The system does not sleep or shut down under an update: logind's lock is
// held while the engine is busy and let go when it is not, however the
// update ends.
class SleepDuringUpdate : public UpdateWindow {
protected:
    // The base comes first, since it creates the frame whose engine the session attaches to.
    void SetUp() override {
        UpdateWindow::SetUp();
        session.Start();
        session.Attach(*frame->GetEngine());
    }

    using Inhibitor = tamby::gui_test::MockLogind::Inhibitor;
    const Inhibitor ours{"sleep:shutdown", "Sorvel Tamby OS Update", "Updating the instrument's OS",
                         "block"};

    // Compares the whole list, so a second lock, or one with another reason or mode, does not
    // count as held.
    bool Held() {
        return RunUntil([&] { return logind.Inhibitors() == std::vector<Inhibitor>{ours}; }, 20s);
    }
    bool Released() {
        return RunUntil([&] { return logind.Inhibitors().empty(); }, 20s);
    }

    // Declared before the session, so the bus address is already set when the session is
    // constructed and still set when it is destroyed.
    tamby::gui_test::MockLogind logind;
    CUpdateSession session{"tamby-update", ""};
};

TEST_F(SleepDuringUpdate, TheLockIsHeldFromTheClickToTheVerifiedUpdate) {
    ASSERT_TRUE(logind.Ready()) << logind.Error();
    ASSERT_TRUE(Identified());
    // Otherwise Held() below could be satisfied by the lock from identifying instead of the
    // update's.
    ASSERT_TRUE(Released());  // identifying took it for a moment
    Click();
    ASSERT_TRUE(Held());
    ASSERT_TRUE(RunUntil([&] { return Button()->GetLabel() == "Done"; }, 20s)) << Status();
    EXPECT_TRUE(Released());
}

TEST_F(SleepDuringUpdate, AFailedUpdateLetsTheLockGo) {
    ASSERT_TRUE(logind.Ready()) << logind.Error();
    instrument->AddFault(tamby::sim::Fault::WithResult({tamby::sim::Request::XfrData, 2}, 5));
    ASSERT_TRUE(Identified());
    Click();
    ASSERT_TRUE(Held());
    // Held() has shown that the update began; straight after the click, "not busy" might be true
    // simply because nothing had started.
    ASSERT_TRUE(RunUntil([&] { return !frame->GetEngine()->IsBusy(); }, 20s)) << Status();
    EXPECT_EQ(Status(), "ERROR: The instrument refused the update data (result 5).");
    EXPECT_TRUE(Released());
}

TEST_F(SleepDuringUpdate, ClosingTheWindowLetsTheLockGo) {
    ASSERT_TRUE(logind.Ready()) << logind.Error();
    ASSERT_TRUE(Identified());
    Click();
    ASSERT_TRUE(Held());
    // Yes closes the window in mid-update, so from here on only logind can be asked, not the
    // frame.
    wxTEST_DIALOG(frame->Close(), wxExpectModal<wxMessageDialog>(wxID_YES));
    ASSERT_TRUE(RunUntil([&] { return !frame; }));
    EXPECT_TRUE(Released());
}

// No system bus (a container, a test): no lock, and the update goes on.
TEST_F(UpdateWindow, WithoutASystemBusTheUpdateGoesOnAndTheTraceSaysSo) {
    // Overrides the address before the session exists; the socket path does not exist, so
    // connecting to the system bus fails.
    tamby::test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS",
                                 "unix:path=/nonexistent/system_bus_socket");
    TraceRecorder trace;
    CUpdateSession session("tamby-update", "");
    session.Start();
    session.Attach(*frame->GetEngine());
    ASSERT_TRUE(Identified());
    Click();
    EXPECT_TRUE(RunUntil([&] { return Button()->GetLabel() == "Done"; }, 20s)) << Status();
    EXPECT_TRUE(trace.Saw("No sleep and shutdown inhibitor lock could be taken"));
}

TEST_F(UpdateWindow, AnImageThatFailsItsCheckKeepsTheOSLineUnknown) {
    // SetUp's frame was built with the good image, so it has to be gone before the resource is
    // swapped and a new frame made.
    frame->Destroy();
    ASSERT_TRUE(RunUntil([&] { return !frame; }));
    tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    // Static, because TearDown unregisters the resource only after the test body has returned.
    static const uint8_t junk[] = {'T', 'A', 'M', 'B', 'Y', 0x00, 0xFF, 0x42};
    ASSERT_TRUE(
        tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101), junk, sizeof junk));
    onBus->Unplug();
    frame = new CImageTransferFrame("Sorvel Tamby OS Update", wxDefaultPosition, wxDefaultSize);
    frame->Show();
    RunFor(50ms);
    EXPECT_EQ(Find<wxStaticText>(frame, "ID_OS_STATIC_TEXT")->GetLabel(), "Unknown OS and build");
    EXPECT_EQ(Status(), "ERROR: Resource CAB-file does note validate.");
    EXPECT_FALSE(Button()->IsEnabled());
}

}  // namespace
