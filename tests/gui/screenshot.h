#pragma once

#include <wx/image.h>
#include <wx/string.h>

class wxWindow;

namespace tamby::gui_test {

// Repaints `window`, reads its client area back from the display as it shows
// at this moment, and keeps the picture as `name` (a PNG) in the GUI tests'
// artefact folder for people to look at; returns the picture.
wxImage KeepScreenshot(wxWindow* window, const wxString& name);

}  // namespace tamby::gui_test
