#pragma once

#include <wx/string.h>

class wxGauge;
class wxStaticBitmap;
class wxStaticText;
class wxWindow;

// How a screen reader or a test robot reads the window. Under GTK this goes
// through ATK (and reaches AT-SPI through GTK's bridge); elsewhere each call
// does what the window shows and no more.

// The program's id and name for the desktop: `id` (reverse-DNS, the name of
// its desktop entry and icons) where the desktop matches the program to its
// entry (the Wayland application id); `name` wherever it is shown or read
// out (the application's name, the X11 window class). Call before the first
// window exists.
void NameProgramForDesktop(const char* id, const wxString& name);

// Names the parts of the window that say nothing by themselves: the logo,
// the OS line (the OS this program carries), the status line (a status) and
// the bar (the update's progress).
void DescribeWindowParts(wxStaticBitmap* logo, wxStaticText* osLine, wxStaticText* statusLine,
                         wxGauge* bar);

// Shows `text` on the status line, wrapped to the line's fixed width; a
// reader hears of it through CStatusSpeech.
void SetStatusText(wxStaticText* line, const wxString& text);

// The bar's value for `percent`: the update's progress in steps of 10 %,
// so that a reader that speaks the bar's changes is not flooded.
int ProgressStep(int percent);

// Grows `window` when its content needs more room than the layout gives (with
// large text); a window that fits keeps its size.
void GrowToFit(wxWindow* window, wxWindow* panel);

// Escape asks `window` to close, as its close box does.
void CloseOnEscape(wxWindow* window);

// Every message box of the program: its caption names it for a reader, and
// Escape answers No where it asks Yes or No. Call once, before the first.
void InstallMessageBoxKeys();
