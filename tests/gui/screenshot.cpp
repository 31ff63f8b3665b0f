#include "tests/gui/screenshot.h"

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/window.h>

#include <chrono>

#include "tests/gui/gui_loop.h"

namespace tamby::gui_test {
namespace {

wxImage Grab(wxWindow* window) {
    window->Raise();
    window->Refresh();
    window->Update();
    // Lets the toolkit finish the repaint it schedules on its frame clock.
    RunFor(std::chrono::milliseconds(100));

    // Read through the window's own surface: under GTK 3 a blit from wxScreenDC
    // keeps handing back the screen as its first grab in the process saw it.
    const wxSize size = window->GetClientSize();
    wxBitmap shot(size);
    {
        wxClientDC shown(window);
        wxMemoryDC memory(shot);
        memory.Blit(0, 0, size.x, size.y, &shown, 0, 0);
    }
    return shot.ConvertToImage();
}

}  // namespace

wxImage KeepScreenshot(wxWindow* window, const wxString& name) {
    const wxImage shot = Grab(window);
    wxFileName::Mkdir(TAMBY_ARTEFACT_DIR, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    const wxString path = wxString(TAMBY_ARTEFACT_DIR) + "/" + name;
    EXPECT_TRUE(shot.SaveFile(path, wxBITMAP_TYPE_PNG)) << path;
    return shot;
}

}  // namespace tamby::gui_test
