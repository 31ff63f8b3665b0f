#pragma once

#include <wx/dialog.h>

#include <functional>
#include <memory>

#include "app/resource_calls.h"
#include "update/progress.h"

class wxButton;
class wxGauge;
class wxMessageDialog;
class wxStaticText;
class CStatusSpeech;
class CUpdateEngine;
namespace Torvin::USB {
class CFactory;
class CPortUSB;
class CPortUSBEvent;
}  // namespace Torvin::USB

// The program's one window: logo, OS line, status line, Update button and
// progress bar. It reports for the engine through IProgress and holds the
// embedded OS image, which belongs to the program and is never freed.
class CImageTransferFrame : public wxDialog, public IProgress {
public:
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                        const ResourceCalls& resources = {});
    // Destroys the engine, then the port (closing the device), then the
    // factory (ending the USB manager's threads).
    ~CImageTransferFrame() override;

    void ShowProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowOSVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;
    void ShowFailure(const wxString& text) override;

    // Closes the window without asking, on a stop signal: a quit question
    // still open is dismissed first and the window goes once the question's
    // handler has returned.
    void CloseForStop();

    // The update has been verified: the button turns into "Done" and the next
    // click closes the window.
    void UpdateDone();

    // Whether an update is running (asked before closing) and how to start
    // one (on a click on Update). The window asks its engine; tests may
    // replace either.
    void SetBusyCheck(std::function<bool()> isBusy) { m_isBusy = std::move(isBusy); }
    void SetUpdateStarter(std::function<void()> start) { m_startUpdate = std::move(start); }

    // The last text written to the status line, as written (the control
    // shows it wrapped to its width).
    const wxString& GetStatus() const { return m_status; }

    // The embedded OS image; null and 0 when it could not be loaded.
    const BYTE* ImageData() const { return m_imageData; }
    DWORD ImageSize() const { return m_imageSize; }

    CUpdateEngine* GetEngine() const { return m_engine.get(); }

private:
    void LoadImageResource(const ResourceCalls& resources);
    // `failure`: the text reports one (the engine's or the window's own).
    void SetStatusLine(const wxString& text, bool failure = false);
    void OnUpdate(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    // The port's notifications: the engine hears of them through its slot.
    void OnPortEvent(Torvin::USB::CPortUSBEvent& event);

    wxStaticText* m_statusText = nullptr;
    wxStaticText* m_osText = nullptr;
    wxGauge* m_progressBar = nullptr;
    wxButton* m_updateButton = nullptr;
    bool m_done = false;
    // The quit question while it is shown, and whether a stop came meanwhile.
    wxMessageDialog* m_question = nullptr;
    bool m_stopping = false;
    DWORD m_imageSize = 0;
    const BYTE* m_imageData = nullptr;
    wxString m_status;
    std::unique_ptr<CStatusSpeech> m_speech;

    std::unique_ptr<Torvin::USB::CFactory> m_factory;
    std::unique_ptr<Torvin::USB::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;

    std::function<bool()> m_isBusy;
    std::function<void()> m_startUpdate;

    wxDECLARE_EVENT_TABLE();
};
