#pragma once

#include <wx/string.h>

#include <memory>

class wxStaticText;
class wxTopLevelWindow;

// Tells a screen reader each new text of the status line, once, as a reader
// that is running hears it:
// - readers that take announcements (they listen for them on the
//   accessibility bus) get the text as an announcement of the status line;
// - the others get a notification that appears with the text as its name,
//   the one thing besides the focus that they speak of a window.
// A text shown before the window is active is told once it is (after the
// reader has read the window); a text shown while the focus moves is told
// after the focus's news, so that the focus does not cut it off.
// A failure is told at once: the focus goes to the status line, which a
// reader reads out, and the keyboard has a place to be.
// Under toolkits without a reader bridge here, nothing is told.
class CStatusSpeech {
public:
    CStatusSpeech(wxTopLevelWindow* window, wxStaticText* line);
    ~CStatusSpeech();
    CStatusSpeech(const CStatusSpeech&) = delete;
    CStatusSpeech& operator=(const CStatusSpeech&) = delete;

    // The line now shows `text`, a new text.
    void Tell(const wxString& text, bool failure);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
