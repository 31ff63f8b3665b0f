// What the window does for readers and the keyboard whatever the toolkit;
// what only one toolkit does is in its own file (app/gtk/, app/plain/).
#include "app/accessibility.h"

#include <wx/sizer.h>
#include <wx/window.h>

#include <algorithm>

int ProgressStep(int percent) { return std::clamp(percent, 0, 100) / 10 * 10; }

void GrowToFit(wxWindow* window, wxWindow* panel) {
    wxSizer* content = panel ? panel->GetSizer() : nullptr;
    if (content == nullptr) return;
    const wxSize need = content->GetMinSize();
    const wxSize have = panel->GetMinSize();
    if (need.x <= have.x && need.y <= have.y) return;
    panel->SetMinSize(wxSize(std::max(need.x, have.x), std::max(need.y, have.y)));
    if (wxSizer* sizer = window->GetSizer()) sizer->SetSizeHints(window);
}
