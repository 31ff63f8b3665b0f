// The yardstick of the start-up benchmark: a wx program that shows one small
// dialog with a text and a button, and reports once it is shown.
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/wx.h>

#include "tests/bench/startup_report.h"

namespace {

class BareApp : public wxApp {
public:
    bool OnInit() override {
        auto* dialog = new wxDialog(nullptr, wxID_ANY, "Bare dialog");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(dialog, wxID_ANY, "Hello"), 0, wxALL, 8);
        sizer->Add(new wxButton(dialog, wxID_OK, "OK"), 0, wxALL, 8);
        dialog->SetSizerAndFit(sizer);
        SetTopWindow(dialog);
        dialog->Show(true);
        tamby::bench::ReportWhenShownAndExit();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(BareApp);
