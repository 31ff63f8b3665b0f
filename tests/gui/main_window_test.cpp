/*
 * Tests the main window as a user meets it: its texts, colours, layout, button and closing, and
 * then the application object that creates it. The fixture registers an image resource, opens the
 * frame and holds it by a weak reference, which turns null once wx has really deleted the window.
 * Tests act on the frame directly or through its progress interface, then read the controls back
 * by their XRC names. Since deletion and layout happen in the event loop, the loop must be run
 * before their effects are checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/image_transfer_app.h"
#include "app/image_transfer_frame.h"
#include "compat/module_resource.h"
#include "compat/resource_registry.h"
#include "tests/gui/contrast.h"
#include "tests/gui/gui_loop.h"
#include "tests/gui/screenshot.h"
#include "tests/support/scoped_env.h"
#include "tools/mkimage/image_writer.h"
#include "update/update_done_sink.h"

using namespace std::chrono_literals;
using tamby::gui_test::RunFor;
using tamby::gui_test::RunUntil;

namespace {

// A container with OS image v2.14, as the program embeds one.
const std::vector<uint8_t> kImage = tamby::tools::WriteContainer(
    tamby::tools::ScaledContainer(tamby::tools::MinimumScaledSize(), 214, 648));
const char kTitle[] = "Sorvel Tamby OS Update";
const char kConnect[] = "Please connect your Sorvel Tamby to the USB port.";

// Gives nullptr both when no window has the name and when it is of another control type.
template <typename Control>
Control* Find(wxWindow* frame, const char* name) {
    return wxDynamicCast(frame->FindWindow(XRCID(name)), Control);
}

// Answers the quit question with `answer` and remembers how it was asked.
class ExpectQuitQuestion : public wxExpectModalBase<wxMessageDialog, ExpectQuitQuestion> {
public:
    // OnInvoked is const and the dialog is short-lived, so what was asked is copied into this
    // struct of the caller's, which must outlive the expectation.
    struct Seen {
        wxString message, caption;
        long style = 0;
        wxWindow* parent = nullptr;
    };
    ExpectQuitQuestion(int answer, Seen* seen) : m_answer(answer), m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *m_seen = {dialog->GetMessage(), dialog->GetCaption(), dialog->GetMessageDialogStyle(),
                   dialog->GetParent()};
        // This becomes the result of ShowModal; the dialog itself is not shown.
        return m_answer;
    }

private:
    int m_answer;
    Seen* m_seen;
};

// The resource is registered before a test can open the frame and withdrawn only after the frame
// is gone.
class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101),
                                                          kImage.data(), kImage.size()));
    }

    void TearDown() override {
        // Destroy only queues a top-level window for deletion, so the loop has to run until the
        // weak reference clears. A test that closed its window already leaves nothing to destroy
        // here.
        if (m_frame) m_frame->Destroy();
        EXPECT_TRUE(RunUntil([&] { return !m_frame; }));
        tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    }

    // Only one frame is tracked at a time: a test that opens several must see each one closed
    // before the next, or TearDown loses sight of it.
    CImageTransferFrame* Open(const ResourceCalls& resources = {}) {
        m_frame = new CImageTransferFrame(kTitle, wxDefaultPosition, wxDefaultSize, resources);
        m_frame->Show();
        // Gives the toolkit time to lay out and draw the window before a test looks at it.
        RunFor(50ms);
        return m_frame;
    }

    // False means that the window still existed after RunUntil's default limit of five seconds.
    bool Closed() {
        return RunUntil([&] { return !m_frame; });
    }

    // The status line's text with the wrapping the control adds taken out.
    wxString Status() {
        // Wrapping puts a line break where a space was, so turning breaks back into spaces
        // restores the text as it was set, which must equal what the frame remembers.
        wxString shown = Find<wxStaticText>(m_frame, "ID_STATIC_TEXT")->GetLabel();
        shown.Replace("\n", " ");
        EXPECT_EQ(shown, m_frame->GetStatus());
        return shown;
    }
    wxButton* Button() { return Find<wxButton>(m_frame, "ID_UPDATE_BUTTON"); }

    // Hands the event straight to the button's handler, so its effects can be checked on the next
    // line without a pointer or the focus.
    void Click() {
        wxCommandEvent click(wxEVT_BUTTON, Button()->GetId());
        click.SetEventObject(Button());
        Button()->GetEventHandler()->ProcessEvent(click);
    }

    wxWeakRef<CImageTransferFrame> m_frame;
};

TEST_F(MainWindow, StartsWithLogoTextsDisabledUpdateAndEmptyProgress) {
    Open();
    EXPECT_EQ(m_frame->GetTitle(), kTitle);

    auto* logo = Find<wxStaticBitmap>(m_frame, "ID_LOGO");
    ASSERT_NE(logo, nullptr);
    const wxBitmap picture = logo->GetBitmap();
    ASSERT_TRUE(picture.IsOk()) << "the logo did not load";
    EXPECT_EQ(picture.GetSize(), wxSize(285, 60));
    const wxImage pixels = picture.ConvertToImage();
    // The logo's corner has the same red as the panel, so no edge shows between them.
    EXPECT_EQ(wxColour(pixels.GetRed(0, 0), pixels.GetGreen(0, 0), pixels.GetBlue(0, 0)),
              wxColour("#B31515"));

    EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_OS_STATIC_TEXT")->GetLabel(), "v2.14");
    EXPECT_EQ(Status(), kConnect);
    EXPECT_EQ(Button()->GetLabel(), "Update");
    EXPECT_FALSE(Button()->IsEnabled());
    auto* progress = Find<wxGauge>(m_frame, "ID_PROGRESS_BAR");
    EXPECT_EQ(progress->GetValue(), 0);
    EXPECT_EQ(progress->GetRange(), 100);

    EXPECT_EQ(m_frame->ImageData(), kImage.data());
    EXPECT_EQ(m_frame->ImageSize(), kImage.size());
    EXPECT_EQ(m_frame->GetIcons().GetIconCount(), 5u);

    tamby::gui_test::KeepScreenshot(m_frame, "main_window.png");
}

// The texts and the button's label stand out from what is behind them as much
// as a text must (4.5:1), and the bar is a solid fill of its whole 340 x 12
// pixels that stands out as much, whatever the desktop theme draws them with.
TEST_F(MainWindow, TextsButtonAndBarAreLegibleOnThePanel) {
    using tamby::gui_test::Contrast;
    using tamby::gui_test::HighestContrast;
    using tamby::gui_test::LowestContrast;
    using tamby::gui_test::MostCommonColour;
    using tamby::gui_test::PixelAt;
    Open();
    const wxColour panel("#b31515");
    // Goes through screen coordinates because a control's own position is relative to its parent,
    // while the screenshot is read in the frame's client coordinates.
    const auto areaOf = [&](const char* name) {
        wxWindow* control = m_frame->FindWindow(XRCID(name));
        return wxRect(m_frame->ScreenToClient(control->GetScreenPosition()), control->GetSize());
    };
    m_frame->ShowStatus("Sending update...");
    m_frame->ShowProgress(50);
    // Declared outside the loop because the checks of the bar use the last shot, the one with the
    // button enabled.
    wxImage shot;
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "button enabled" : "button disabled");
        m_frame->EnableUpdate(enabled);
        shot = tamby::gui_test::KeepScreenshot(
            m_frame, enabled ? "legible_enabled.png" : "legible_disabled.png");
        // A pixel near the bottom left corner proves the panel's colour, against which the
        // contrasts below are measured; without it they would mean nothing, so the test stops
        // here.
        ASSERT_EQ(PixelAt(shot, 1, shot.GetHeight() - 2), panel);
        for (const char* name : {"ID_OS_STATIC_TEXT", "ID_STATIC_TEXT"}) {
            const wxRect area = areaOf(name);
            EXPECT_EQ(MostCommonColour(shot, area), panel) << name;
            EXPECT_GE(HighestContrast(shot, area, panel), 4.5) << name;
        }
        // The label against the button's face, inside its frame.
        const wxRect face = areaOf("ID_UPDATE_BUTTON").Deflate(4);
        EXPECT_GE(HighestContrast(shot, face, MostCommonColour(shot, face)), 4.5);
    }

    const wxRect bar = areaOf("ID_PROGRESS_BAR");
    EXPECT_EQ(bar.GetSize(), wxSize(340, 12));
    // The bar stands at 50 %, and the samples keep clear of that edge: of 340 pixels the filled
    // part covers the first 153, and the rest runs from 187 for 136 pixels.
    const wxRect filled(bar.x, bar.y, bar.width * 45 / 100, bar.height);
    // The lowest contrast is used because every pixel must stand out; a single gap or stripe in
    // the fill fails this.
    EXPECT_GE(LowestContrast(shot, filled, panel), 4.5);
    // The rest of the track is plainly not filled.
    const wxRect rest(bar.x + bar.width * 55 / 100, bar.y + 2, bar.width * 40 / 100,
                      bar.height - 4);
    EXPECT_GE(Contrast(MostCommonColour(shot, filled), MostCommonColour(shot, rest)), 3.0);
}

TEST_F(MainWindow, FitsThePanelAndCannotBeResized) {
    Open();
    auto* panel = Find<wxPanel>(m_frame, "ID_PANEL");
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(panel->GetClassInfo()->GetClassName(), L"myXRCPanel");
    EXPECT_EQ(m_frame->GetClientSize(), panel->GetSize());
    // Without these three styles the user can neither drag the window's border nor maximise or
    // minimise it.
    for (long flag : {wxRESIZE_BORDER, wxMAXIMIZE_BOX, wxMINIMIZE_BOX}) {
        EXPECT_FALSE(m_frame->HasFlag(flag)) << flag;
    }
    // Every control lies inside the panel.
    for (const char* name : {"ID_LOGO", "ID_OS_STATIC_TEXT", "ID_STATIC_TEXT", "ID_UPDATE_BUTTON",
                             "ID_PROGRESS_BAR"}) {
        wxWindow* control = m_frame->FindWindow(XRCID(name));
        ASSERT_NE(control, nullptr) << name;
        // GetRect is relative to the parent, so it is compared with a rectangle of the panel's
        // size that starts at the origin.
        EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(control->GetRect())) << name;
    }
}

TEST_F(MainWindow, GrowsOnlyForATextTheLayoutCannotHold) {
    Open();
    auto* panel = Find<wxPanel>(m_frame, "ID_PANEL");
    const wxSize layout = m_frame->GetClientSize();
    // A text as long as a real error message has to fit without any change to the window's size.
    m_frame->ShowMessage("ERROR: The instrument did not accept the update's checksum (result 3).");
    EXPECT_EQ(m_frame->GetClientSize(), layout);

    // Far more than the panel's room below the logo: the window grows, and
    // the whole line stays inside it, clear of the bar.
    wxString longText;
    // Thirty copies of 47 characters make 1410, far too many for the normal layout.
    for (int i = 0; i < 30; ++i) longText += "A status text longer than any the program has. ";
    m_frame->ShowMessage(longText);
    // The window grows once the toolkit has laid the text out: wait for it.
    EXPECT_TRUE(
        RunUntil([&] { return m_frame->GetClientSize().GetHeight() > layout.GetHeight(); }));
    EXPECT_EQ(m_frame->GetClientSize(), panel->GetSize());
    const wxRect line = Find<wxStaticText>(m_frame, "ID_STATIC_TEXT")->GetRect();
    EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(line));
    EXPECT_FALSE(line.Intersects(Find<wxGauge>(m_frame, "ID_PROGRESS_BAR")->GetRect()));
}

TEST_F(MainWindow, ProgressOperationsReachTheControls) {
    Open();
    // The calls go through the interface, as a caller that knows nothing of the window would make
    // them.
    IProgress& progress = *m_frame;
    // ShowStatus and ShowMessage write to the same line, and whichever came last is what stays, in
    // either order.
    progress.ShowStatus("first");
    progress.ShowMessage("second");
    EXPECT_EQ(Status(), "second");
    progress.ShowMessage("third");
    progress.ShowStatus("fourth");
    EXPECT_EQ(Status(), "fourth");
#ifdef __WXGTK__
    // A text wider than the line is set as it is: GTK wraps it, and a reader
    // gets it without line breaks.
    const wxString longText =
        "ERROR: The instrument did not accept the update's checksum (result 3).";
    progress.ShowMessage(longText);
    EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_STATIC_TEXT")->GetLabel(), longText);
#endif

    progress.ShowOSVersion("v2.14");
    EXPECT_EQ(Find<wxStaticText>(m_frame, "ID_OS_STATIC_TEXT")->GetLabel(), "v2.14");

    auto* gauge = Find<wxGauge>(m_frame, "ID_PROGRESS_BAR");
    // Whole steps of 10 %, each of which a screen reader is told.
    progress.ShowProgress(42);
    // Values are rounded down to a multiple of ten, so 42 shows as 40 and 99 as 90. A full bar
    // therefore appears only at 100.
    EXPECT_EQ(gauge->GetValue(), 40);
    progress.ShowProgress(99);
    EXPECT_EQ(gauge->GetValue(), 90);
    progress.ShowProgress(250);  // out of range: held at the ends
    EXPECT_EQ(gauge->GetValue(), 100);
    progress.ShowProgress(-1);
    EXPECT_EQ(gauge->GetValue(), 0);

    progress.EnableUpdate(true);
    EXPECT_TRUE(Button()->IsEnabled());
    progress.EnableUpdate(false);
    EXPECT_FALSE(Button()->IsEnabled());
}

TEST_F(MainWindow, UpdateClickDisablesTheButtonAndStartsTheUpdate) {
    Open();
    int starts = 0;
    // The counter takes the place of the real update, so a click has no effect beyond the window.
    m_frame->SetUpdateStarter([&] { ++starts; });
    m_frame->EnableUpdate(true);
    Click();
    EXPECT_EQ(starts, 1);
    // Disabling the button with the first click keeps a second one from starting another update.
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_FALSE(m_frame->IsBeingDeleted());
}

TEST_F(MainWindow, AfterUpdateDoneTheButtonReadsDoneAndAClickCloses) {
    Open();
    int starts = 0;
    m_frame->SetUpdateStarter([&] { ++starts; });
    // From here on the same button closes the window instead of starting an update, which is why
    // the count of starts must stay at zero.
    m_frame->UpdateDone();
    EXPECT_EQ(Button()->GetLabel(), "Done");
    EXPECT_TRUE(Button()->IsEnabled());
    Click();
    EXPECT_TRUE(Closed());
    EXPECT_EQ(starts, 0);
}

TEST_F(MainWindow, ClosingWhileIdleClosesAtOnce) {
    Open();
    // With nothing in progress the window must close without a question.
    m_frame->SetBusyCheck([] { return false; });
    // Any question would fail the test through the catch-all dialog hook.
    EXPECT_TRUE(m_frame->Close());
    EXPECT_TRUE(Closed());
}

TEST_F(MainWindow, ClosingWhileBusyAsksFirst) {
    // A close request that cannot be vetoed closes the window even when the answer is No;
    // otherwise only Yes does, and a dismissed question counts as No.
    struct Case {
        int answer;
        bool force;  // the close request cannot be vetoed
        bool closes;
    };
    const Case cases[] = {
        {wxID_NO, false, false},
        {wxID_YES, false, true},
        {wxID_CANCEL, false, false},  // the question was dismissed
        {wxID_NO, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer << " force " << c.force);
        Open();
        m_frame->SetBusyCheck([] { return true; });
        ExpectQuitQuestion::Seen seen;
        bool closeAccepted = false;
        // The expectation holds for this one call and fails the test if no dialog comes up, so the
        // forced close must ask as well.
        wxTEST_DIALOG(closeAccepted = m_frame->Close(c.force), ExpectQuitQuestion(c.answer, &seen));
        EXPECT_EQ(seen.message, "Update is in progress. Are you sure you want to quit?");
        EXPECT_EQ(seen.caption, "Sorvel Update Tool");
        // Only the button flags are compared, so an icon or another style bit does not matter, but
        // an added Cancel or OK button would fail.
        EXPECT_EQ(seen.style & (wxYES_NO | wxCANCEL | wxOK), wxYES_NO);
        EXPECT_EQ(seen.parent, m_frame.get());
        if (c.closes) {
            EXPECT_TRUE(Closed());
        } else {
            EXPECT_FALSE(closeAccepted);
            // Lets the loop run, so that a deletion queued by mistake would take place and be
            // noticed.
            RunFor(20ms);
            ASSERT_TRUE(m_frame);
            EXPECT_FALSE(m_frame->IsBeingDeleted());
            // Destroy sends no close request and so asks nothing; it clears the way for the next
            // case's window.
            m_frame->Destroy();
            EXPECT_TRUE(Closed());
        }
    }
}

// Resource calls that fail at one step.
HRSRC NoResource(HMODULE, LPCSTR, LPCSTR) { return nullptr; }
HGLOBAL NoLoad(HMODULE, HRSRC) { return nullptr; }
LPVOID NoLock(HGLOBAL) { return nullptr; }

TEST_F(MainWindow, EachResourceFailureShowsItsText) {
    // Each set replaces one call and keeps the defaults for the others, so the steps before it
    // succeed and the failure is that step's own.
    ResourceCalls findFails, loadFails, lockFails;
    findFails.find = NoResource;
    loadFails.load = NoLoad;
    lockFails.lock = NoLock;
    const std::pair<ResourceCalls, const char*> cases[] = {
        {findFails, "ERROR: FindResource: Unable to find resource."},
        {loadFails, "ERROR: LoadResource: Unable to load bin file resource."},
        {lockFails, "ERROR: LockResource: Unable to lock bin file resource."},
    };
    for (const auto& [calls, text] : cases) {
        SCOPED_TRACE(text);
        Open(calls);
        EXPECT_EQ(Status(), text);
        EXPECT_EQ(m_frame->ImageData(), nullptr);
        // The size must be zero too, even in the cases where the resource was found and only a
        // later step failed.
        EXPECT_EQ(m_frame->ImageSize(), 0u);
        // The window stays usable and closes as usual.
        EXPECT_TRUE(m_frame->Close());
        EXPECT_TRUE(Closed());
    }
}

TEST_F(MainWindow, WithoutTheImageResourceTheRealLookupFails) {
    // Withdraws what SetUp registered, so the default calls run and find nothing.
    tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    Open();
    EXPECT_EQ(Status(), "ERROR: FindResource: Unable to find resource.");
    EXPECT_EQ(m_frame->ImageData(), nullptr);
}

// Does not use the fixture, because the application object creates the frame itself; the resource
// is therefore registered and withdrawn here.
TEST(Application, NamesItselfShowsTheWindowAndForwardsUpdateDone) {
    wxWeakRef<CImageTransferFrame> frame;
    // Kept because constructing a second application object replaces the global one.
    wxAppConsole* const testApp = wxTheApp;
    // The support log goes to a state folder of the test's own.
    const std::filesystem::path state =
        std::filesystem::temp_directory_path() / ("gui_state_" + std::to_string(getpid()));
    // Must be set before OnInit, so that the log is opened in this folder. The process id keeps
    // test programs that run side by side apart.
    tamby::test::ScopedEnv stateHome("XDG_STATE_HOME", state.string());
    ASSERT_TRUE(tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101), kImage.data(),
                                                      kImage.size()));
    {
        // A second application object takes over wxTheApp while it lives;
        // the test's own application keeps running the loop.
        CImageTransferApp app;
        // RunUntil reaches the application through wxTheApp, so the test's own one has to be back
        // before the loop is run.
        wxApp::SetInstance(testApp);
        EXPECT_EQ(GetUpdateDoneSink(), &app);
        ASSERT_TRUE(app.OnInit());
        EXPECT_EQ(app.GetVendorName(), "Morvath");
        EXPECT_EQ(app.GetAppName(), kTitle);
        frame = app.GetFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetTitle(), kTitle);
        EXPECT_TRUE(frame->IsShown());

        GetUpdateDoneSink()->UpdateDone();
        EXPECT_EQ(Find<wxButton>(frame, "ID_UPDATE_BUTTON")->GetLabel(), "Done");

        // Once the window is gone the call has nobody to reach and does nothing.
        frame->Destroy();
        EXPECT_TRUE(RunUntil([&] { return !frame; }));
        app.UpdateDone();
    }
    // Destroying an application object clears the global pointer, whichever object it named, so it
    // is set once more for the tests that follow.
    wxApp::SetInstance(testApp);
    // The application withdraws itself as the sink when it is destroyed, so no dangling pointer is
    // left.
    EXPECT_EQ(GetUpdateDoneSink(), nullptr);

    tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));

    // What the window showed, in the support log.
    std::ifstream in(state / "tamby-update" / "tamby-update.log");
    std::stringstream log;
    log << in.rdbuf();
    // Each text is searched with its line end, so anything may stand before it on the line but
    // nothing after it.
    for (const std::string& shown :
         {std::string(" os: v2.14\n"), " status: " + std::string(kConnect) + "\n"}) {
        EXPECT_NE(log.str().find(shown), std::string::npos) << shown << " not in:\n" << log.str();
    }
    std::filesystem::remove_all(state);
}

}  // namespace
