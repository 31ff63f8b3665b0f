#pragma once

#include <wx/app.h>
#include <wx/weakref.h>

#include <memory>

#include "update/update_done_sink.h"

class CImageTransferFrame;
class CSupportLog;

// The application object: names the program, starts the support log,
// creates the main window and shows it. The program ends when the window is
// destroyed.
class CImageTransferApp : public wxApp, public IUpdateDoneSink {
public:
    CImageTransferApp();
    ~CImageTransferApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Forwards to the main window, if it is still there.
    void UpdateDone() override;

    CImageTransferFrame* GetFrame() const { return m_frame; }

private:
    // Not owned: the toolkit destroys the window.
    wxWeakRef<CImageTransferFrame> m_frame;
    std::unique_ptr<CSupportLog> m_log;

    wxDECLARE_EVENT_TABLE();
};
