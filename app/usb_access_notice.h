#pragma once

namespace tamby::driver {
class Driver;
}

// Tells the user, on the main window's status line (or through the
// application, when it is an IUsbAccessNoticeSink), that an instrument is
// connected that this user may not open, and where the fix is. The USB layer
// never announces such a device, so nothing else would say why it is not
// found. Install before the application starts.
void InstallUsbAccessNotice(tamby::driver::Driver& driver);

// An application that shows the notice itself, instead of on the main window.
class IUsbAccessNoticeSink {
public:
    virtual void ShowUsbAccessNotice(const char* text) = 0;

protected:
    ~IUsbAccessNoticeSink() = default;
};
