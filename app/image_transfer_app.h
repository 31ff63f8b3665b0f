#pragma once

#include <wx/app.h>
#include <wx/weakref.h>

#include <memory>
#include <optional>
#include <string>

#include "update/update_done_sink.h"

class CImageTransferFrame;
class CUpdateSession;

// The application object: names the program, creates the main window and
// shows it, and starts the update session (support log, sleep and shutdown
// lock, stop signals) once the window is up. The program ends when the window
// is destroyed.
class CImageTransferApp : public wxApp, public IUpdateDoneSink {
public:
    // `program` is the name the user runs, for the texts.
    explicit CImageTransferApp(std::string program = "tamby-update");
    ~CImageTransferApp() override;

    bool OnInit() override;
    // The main loop's code, or 128 + the signal that stopped the program.
    int OnRun() override;
    int OnExit() override;

    // Forwards to the main window, if it is still there.
    void UpdateDone() override;

    CImageTransferFrame* GetFrame() const { return m_frame; }

private:
    // What the first frame does not need starts after it.
    void OnFirstIdle(wxIdleEvent& event);
    // Ends the program in order, saying so if an update is cut short.
    void Stop(int signal);
    // Ends the session and its thread.
    void EndSession();

    std::string m_program;
    // Not owned: the toolkit destroys the window.
    wxWeakRef<CImageTransferFrame> m_frame;
    std::unique_ptr<CUpdateSession> m_session;
    std::optional<int> m_exitCode;
};
