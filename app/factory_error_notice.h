#pragma once

#include <wx/event.h>

#include <functional>

#include "app/usb_access_notice.h"

// The USB factory's own errors, which come outside any update: today an
// instrument that does not answer its identification. Which of them the user
// is told of, and in what words, is chosen here for both faces; `show` puts
// the notice where the face shows notices (the window's status line, the
// terminal's output). Bind it on the handler given to the factory; `show`
// runs on the GUI thread.
void ShowFactoryErrors(wxEvtHandler& handler,
                       std::function<void(UsbNotice kind, const wxString& text)> show);
