#include "tests/gui/screenshot.h"

#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/window.h>

#include <chrono>

#ifdef __WXGTK3__
#include <gtk/gtk.h>
#endif

#include "tests/gui/gui_loop.h"

namespace tamby::gui_test {
namespace {

// Has the toolkit paint the whole window once more and waits until it has:
// a frame of the window's frame clock has been painted.
void Repaint(wxWindow* window) {
    window->Raise();
    window->Refresh();
#ifdef __WXGTK3__
    GtkWidget* widget = window->GetHandle();
    GdkWindow* shown = widget ? gtk_widget_get_window(widget) : nullptr;
    GdkFrameClock* clock = shown ? gdk_window_get_frame_clock(shown) : nullptr;
    if (clock) {
        int painted = 0;
        const gulong handler = g_signal_connect_swapped(
            clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &painted);
        gtk_widget_queue_draw(widget);
        EXPECT_TRUE(RunUntil([&] { return painted > 0; }, std::chrono::seconds(30)))
            << "the window was not painted";
        g_signal_handler_disconnect(clock, handler);
        return;
    }
#endif
    window->Update();
    RunFor(std::chrono::milliseconds(100));
}

wxImage Grab(wxWindow* window) {
    Repaint(window);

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
