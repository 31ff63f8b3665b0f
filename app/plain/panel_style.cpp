// The panel's style where the toolkit draws the button and bar its own way:
// white texts on the red panel.
#include "app/panel_style.h"

#include <wx/stattext.h>

void StyleForPanel(wxStaticText* osLine, wxStaticText* statusLine, wxButton*, wxGauge*) {
    for (wxStaticText* text : {osLine, statusLine}) {
        if (text) text->SetForegroundColour(*wxWHITE);
    }
}
