/*
 * Builds the update window from its XRC panel, creates the USB objects and the engine behind it,
 * and shows what they report. Status texts from the engine, the USB notices and the window itself
 * go through SetStatusLine, which logs, shows and speaks them. A click on the button calls
 * m_startUpdate until UpdateDone sets m_done, and from then on destroys the window. While the quit
 * question is open, CloseForStop only dismisses it and OnCloseWindow does the destroying.
 */
#include "app/image_transfer_frame.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "app/accessibility.h"
#include "app/app_icon.h"
#include "app/dismiss_question.h"
#include "app/factory_error_notice.h"
#include "app/instrument_filter.h"
#include "app/panel_style.h"
#include "app/status_speech.h"
#include "app/support_log.h"
#include "app/xrc_panel.h"
#include "update/update_engine.h"
#include "usb/factory.h"
#include "usb/port_usb.h"
#include "usb/port_usb_event.h"
#include "usb/usb_events.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdate)
    EVT_CLOSE(CImageTransferFrame::OnCloseWindow)
    EVT_PORT_USB(Torvin::USB::EVT_PORT_ERROR, wxID_ANY, CImageTransferFrame::OnPortEvent)
    EVT_PORT_USB(Torvin::USB::EVT_PORT_CLOSED, wxID_ANY, CImageTransferFrame::OnPortEvent)
    EVT_PORT_USB(Torvin::USB::EVT_PORT_OPENED, wxID_ANY, CImageTransferFrame::OnPortEvent)
wxEND_EVENT_TABLE();
// clang-format on

namespace {
// Null when there is no panel, no control of that name, or one of another class, so the result has
// to be tested before use.
template <typename Control>
Control* FindControl(wxWindow* panel, const char* name) {
    return panel ? wxDynamicCast(panel->FindWindow(XRCID(name)), Control) : nullptr;
}

}  // namespace

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos,
                                         const wxSize& size, const ResourceCalls& resources)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    InitXrcPanel();
    m_done = false;

    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    m_osText = FindControl<wxStaticText>(panel, "ID_OS_STATIC_TEXT");
    m_statusText = FindControl<wxStaticText>(panel, "ID_STATIC_TEXT");
    m_updateButton = FindControl<wxButton>(panel, "ID_UPDATE_BUTTON");
    m_progressBar = FindControl<wxGauge>(panel, "ID_PROGRESS_BAR");
    StyleForPanel(m_osText, m_statusText, m_updateButton, m_progressBar);
    auto* logo = FindControl<wxStaticBitmap>(panel, "ID_LOGO");
    AddDoubleSizeLogo(logo);
    DescribeWindowParts(logo, m_osText, m_statusText, m_progressBar);
    if (m_updateButton) m_updateButton->Disable();
    if (m_statusText) {
        m_speech = std::make_unique<CStatusSpeech>(this, m_statusText);
        SetStatusLine(m_statusText->GetLabel());
    }

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    if (panel) sizer->Add(panel, 1, 0, 0);
    SetIcons(LoadAppIcon());
    SetSizerAndFit(sizer);
    GrowToFit(this, panel);
    CloseOnEscape(this);
    InstallMessageBoxKeys();

    // The port takes a pointer to the factory and the engine one to the port, so they are made in
    // this order.
    m_factory = std::make_unique<Torvin::USB::CFactory>(this, wxID_ANY);
    m_port =
        std::make_unique<Torvin::USB::CPortUSB>(m_factory.get(), InstrumentFilter(), this, false);
    m_engine = std::make_unique<CUpdateEngine>(this, m_port.get());
    FitEngineToInstrument(*m_engine);
    ShowFactoryErrors(*this, [this](UsbNotice, const wxString& text) { SetStatusLine(text); });
    SetBusyCheck([this] { return m_engine->IsBusy(); });
    // The image is loaded further down; this call reads both members at the click, not now.
    SetUpdateStarter([this] { m_engine->ProcessFile(m_imageData, m_imageSize); });

    LoadImageResource(resources);
    // If the resource failed, its error stays on the line; the request to connect appears only
    // after the engine has taken the image.
    if (m_imageData && m_engine->LoadImage(m_imageData, m_imageSize)) {
        SetStatusLine(wxString::Format("Please connect your %s to the USB port.", "Sorvel Tamby"));
    }
}

CImageTransferFrame::~CImageTransferFrame() {
    // Done by hand while the other members still live; left to the members' own destruction,
    // m_startUpdate and m_isBusy would go first.
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
}

void CImageTransferFrame::OnPortEvent(Torvin::USB::CPortUSBEvent&) {}

// Each failure returns before the two members are set: they stay null and 0, and the constructor
// then skips LoadImage.
void CImageTransferFrame::LoadImageResource(const ResourceCalls& resources) {
    HRSRC found = resources.find(nullptr, MAKEINTRESOURCEA(101), "BIN");
    if (!found) return SetStatusLine("ERROR: FindResource: Unable to find resource.", true);
    HGLOBAL loaded = resources.load(nullptr, found);
    if (!loaded)
        return SetStatusLine("ERROR: LoadResource: Unable to load bin file resource.", true);
    const void* data = resources.lock(loaded);
    if (!data) return SetStatusLine("ERROR: LockResource: Unable to lock bin file resource.", true);
    m_imageData = static_cast<const BYTE*>(data);
    m_imageSize = resources.size(nullptr, found);
}

void CImageTransferFrame::ShowProgress(int percent) {
    // Each change of the bar is told to a reader: only whole steps change it.
    const int value = ProgressStep(percent);
    if (m_progressBar && m_progressBar->GetValue() != value) m_progressBar->SetValue(value);
}

void CImageTransferFrame::ShowMessage(const wxString& text) { ShowStatus(text); }

void CImageTransferFrame::ShowStatus(const wxString& text) { SetStatusLine(text); }

void CImageTransferFrame::ShowFailure(const wxString& text) { SetStatusLine(text, true); }

// The comparison is with m_status, the text as given, because the control holds it wrapped. The
// same text sent twice goes to the log twice but is told once; sent a third time as a failure, it
// is told again.
void CImageTransferFrame::SetStatusLine(const wxString& text, bool failure) {
    // A text shown again is no news, unless it now turns out to be a failure.
    const bool news = text != m_status || !m_speech || failure;
    // Stored and logged before the control is looked at, so GetStatus and the log have the text
    // even when the panel has no status line.
    m_status = text;
    CSupportLog::Shown("status", text);
    if (!m_statusText) return;
    SetStatusText(m_statusText, text);
    GrowToFit(this, m_statusText->GetParent());
    if (news && m_speech) m_speech->Tell(text, failure);
}

void CImageTransferFrame::ShowOSVersion(const wxString& text) {
    CSupportLog::Shown("os", text);
    if (m_osText) m_osText->SetLabel(text);
}

void CImageTransferFrame::EnableUpdate(bool enable) {
    if (!m_updateButton) return;
    m_updateButton->Enable(enable);
    // The one thing to do now: Space or Enter starts the update.
    if (enable) m_updateButton->SetFocus();
}

void CImageTransferFrame::UpdateDone() {
    if (m_updateButton) {
        m_updateButton->SetLabel("Done");
        // The click that began the update left the button disabled, and a disabled button cannot
        // take the focus.
        m_updateButton->Enable();
        m_updateButton->SetFocus();
    }
    m_done = true;
}

void CImageTransferFrame::OnUpdate(wxCommandEvent&) {
    if (m_done) {
        Destroy();
        return;
    }
    if (m_updateButton) m_updateButton->Disable();
    if (m_statusText) SetStatusLine(m_statusText->GetLabel());
    if (m_startUpdate) m_startUpdate();
}

void CImageTransferFrame::CloseForStop() {
    // Set before the question is dismissed: OnCloseWindow reads it after ShowModal returns, and a
    // dismissal by itself would keep the window when the close can be vetoed.
    m_stopping = true;
    // The question's handler is still on the stack: it destroys the window
    // when its ShowModal returns.
    if (m_question) return DismissQuestion(*m_question);
    Destroy();
}

void CImageTransferFrame::OnCloseWindow(wxCloseEvent& event) {
    // With no check set the window counts as idle; calling the empty function would throw.
    if (!(m_isBusy && m_isBusy())) {
        Destroy();
        return;
    }
    auto* question =
        new wxMessageDialog(this, "Update is in progress. Are you sure you want to quit?",
                            "Sorvel Update Tool", wxYES_NO);
    m_question = question;
    const int answer = question->ShowModal();
    // Cleared before Destroy, so CloseForStop cannot dismiss a question that is already gone.
    m_question = nullptr;
    question->Destroy();

    // A stop while the question was open: the window goes, whatever the answer.
    if (answer == wxID_YES || m_stopping) {
        Destroy();
    } else if (event.CanVeto()) {
        // No, or the question was dismissed: the window stays and the caller
        // learns that it did not close.
        event.Veto();
    } else if (answer == wxID_NO) {
        // A close that cannot be vetoed goes ahead even after a No.
        Destroy();
    }
}
