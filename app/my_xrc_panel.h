#pragma once

#include <wx/panel.h>

// The panel class the layout names as its subclass; created by XRC by name.
class myXRCPanel : public wxPanel {
public:
    myXRCPanel() = default;

private:
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
    wxDECLARE_EVENT_TABLE();
};
