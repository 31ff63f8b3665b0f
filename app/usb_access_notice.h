#pragma once

#include <wx/string.h>

#include <string>

namespace tamby::driver {
class Driver;
}

// Tells the user, on the main window's status line (or through the
// application, when it is an IUsbNoticeSink), that an instrument is
// connected that this user may not open, and where the fix is. The USB layer
// never announces such a device, so nothing else would say why it is not
// found. Install before the application starts.
void InstallUsbAccessNotice(tamby::driver::Driver& driver);

// Tells the user, on the same line, that this system has no USB at all, with
// the reason; the window then does not seem to wait for an instrument. May be
// called before the application starts.
void ShowUsbUnavailable(const std::string& reason);

enum class UsbNotice {
    NoAccess,  // an instrument this user may not open
    NoUsb,     // no USB on this system
    NoAnswer,  // an instrument that does not answer
    Replay,    // the demo's played-back instrument met a request the capture does not hold
};

// Tells the user that the program's request differs from the capture the
// instrument is played back from; the run ends with it. Callable from any
// thread.
void ShowReplayMismatch(const std::string& text);

// An application that shows the notices itself, instead of on the main
// window. Called on the GUI thread.
class IUsbNoticeSink {
public:
    virtual void ShowUsbNotice(UsbNotice kind, const wxString& text) = 0;

protected:
    ~IUsbNoticeSink() = default;
};
