// gtest main for the GUI tests: a GUI wx application with an active event
// loop. Assertions, logged errors and unexpected modal dialogs become test
// failures instead of dialogs that nobody answers.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>

#include <memory>

namespace {

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// Registered first, so it is asked last: any dialog no test expected fails
// the test and is cancelled without being shown.
class RejectUnexpectedDialogs : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        ADD_FAILURE() << "unexpected modal dialog \"" << dialog->GetTitle() << "\"";
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

// Errors and warnings the toolkit logs (a broken layout, a missing picture)
// fail the running test; they would otherwise pop up at idle time.
class FailOnErrors : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        if (level <= wxLOG_Warning) ADD_FAILURE() << "logged: " << msg;
    }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion " << cond << " in " << func << ": " << msg;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new GuiTestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 2;
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new FailOnErrors);
    wxTheApp->SetExitOnFrameDelete(false);
    RejectUnexpectedDialogs rejectUnexpected;
    rejectUnexpected.Register();

    int rc = 0;
    {
        std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        rc = RUN_ALL_TESTS();
        wxEventLoopBase::SetActive(nullptr);
    }
    rejectUnexpected.Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
