#pragma once

// The window's layout and logo, compiled into the program and served from the
// in-memory file system. Installs the XRC handlers and the XPM and JPEG image
// handlers, stores the logo and the layout and loads the layout into the
// global XRC resource. Only the first call does the work, so that every window
// finds the same resources.
void InitXrcPanel();

class wxStaticBitmap;
// Gives the layout's logo the drawing made for twice its size beside its own:
// on a desktop scaled to 200 % that one is shown, not the small one scaled up.
void AddDoubleSizeLogo(wxStaticBitmap* logo);
