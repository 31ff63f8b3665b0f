// How a reader reads the window where the toolkit has no reader bridge built
// in here: the window shows what it shows, and the keys work as elsewhere.
#include "app/accessibility.h"

#include <wx/app.h>
#include <wx/stattext.h>
#include <wx/window.h>

void NameProgramForDesktop(const char*, const wxString& name) { wxTheApp->SetClassName(name); }

void DescribeWindowParts(wxStaticBitmap*, wxStaticText*, wxStaticText*, wxGauge*) {}

void SetStatusText(wxStaticText* line, const wxString& text) {
    // The line has a fixed width: longer texts wrap into the room below
    // instead of being cut off.
    line->SetLabel(text);
    line->Wrap(line->GetMinSize().GetWidth());
    line->InvalidateBestSize();
    line->GetParent()->Layout();
}

void CloseOnEscape(wxWindow* window) {
    window->Bind(wxEVT_CHAR_HOOK, [window](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE)
            window->Close();
        else
            event.Skip();
    });
}

void InstallMessageBoxKeys() {}
