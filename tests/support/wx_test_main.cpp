// gtest main for headless tests: a console wx application is set up so that
// timers, queued events and CallAfter work; tests drive the loop through
// tests/support/event_loop.h.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>

namespace {
class TestApp : public wxAppConsole {
public:
    bool OnInit() override { return true; }
};
}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 2;
    int rc = 0;
    {
        std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        rc = RUN_ALL_TESTS();
        wxEventLoopBase::SetActive(nullptr);
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
