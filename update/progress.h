#pragma once

#include <wx/string.h>

// How the update engine and the image transfer driver report to the user. The
// main window implements it; everything runs on the GUI thread. Not owned
// through this interface, so it cannot be deleted through it either.
class IProgress {
public:
    virtual void ShowProgress(int percent) = 0;
    virtual void ShowMessage(const wxString& text) = 0;
    virtual void ShowStatus(const wxString& text) = 0;
    virtual void ShowOSVersion(const wxString& text) = 0;
    virtual void EnableUpdate(bool enable) = 0;
    // A text that reports a failure: the update, or the image, cannot go
    // on. Shown as a message; a face may tell it more urgently.
    virtual void ShowFailure(const wxString& text) { ShowMessage(text); }

protected:
    ~IProgress() = default;
};
