/*
 * Starts wx without a GUI, makes an event loop active, runs the body on the calling thread and
 * shuts wx down again.
 */
#include "tests/bench/bench_loop.h"

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <memory>

namespace tamby::test {
namespace {

class BenchApp : public wxAppConsole {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int RunOnEventLoop(int argc, char** argv, const std::function<int()>& body) {
    wxApp::SetInstance(new BenchApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 2;
    int rc = 0;
    {
        std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(loop.get());
        rc = body();
        // Cleared before the scope ends, so wx does not keep a pointer to the destroyed loop.
        wxEventLoopBase::SetActive(nullptr);
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}

}  // namespace tamby::test
