#include "app/image_transfer_app.h"

#include <wx/evtloop.h>

#include <cstdio>
#include <functional>
#include <utility>

#include "app/accessibility.h"
#include "app/image_transfer_frame.h"
#include "app/main_loop.h"
#include "app/support_log.h"
#include "app/update_session.h"
#include "compat/window_dispatch.h"
#include "update/update_engine.h"

CImageTransferApp::CImageTransferApp(std::string program) : m_program(std::move(program)) {
    SetUpdateDoneSink(this);
}

CImageTransferApp::~CImageTransferApp() {
    if (GetUpdateDoneSink() == this) SetUpdateDoneSink(nullptr);
}

bool CImageTransferApp::OnInit() {
    // The program's options are read before: the base sees none.
    if (!wxApp::OnInit()) return false;
    SetVendorName("Morvath");
    const wxString name = wxString::Format("%s OS Update", "Sorvel Tamby");
    SetAppName(name);
    NameProgramForDesktop(TAMBY_APP_ID, name);
    m_session = std::make_unique<CUpdateSession>(m_program, CSupportLog::DefaultPath());
    // The USB layer's hidden window runs its messages on this event loop.
    tamby::compat::SetWindowDispatcher([](std::function<void()> f) {
        if (wxTheApp) wxTheApp->CallAfter(std::move(f));
    });
    m_frame = new CImageTransferFrame(name, wxDefaultPosition, wxDefaultSize);
    m_session->Attach(*m_frame->GetEngine());
    m_frame->Show(true);
    Bind(wxEVT_IDLE, &CImageTransferApp::OnFirstIdle, this);
    return true;
}

void CImageTransferApp::OnFirstIdle(wxIdleEvent& event) {
    event.Skip();
    Unbind(wxEVT_IDLE, &CImageTransferApp::OnFirstIdle, this);
    m_session->Start();
    m_session->WatchStopSignals([this](int signal) { Stop(signal); });
}

void CImageTransferApp::Stop(int signal) {
    if (m_exitCode) return;
    m_exitCode = CUpdateSession::ExitCodeFor(signal);
    if (!m_frame) return ExitMainLoop();
    if (m_frame->GetEngine()->IsBusy()) {
        const wxString text = m_session->InterruptedText();
        m_frame->ShowMessage(text);
        std::fprintf(stderr, "%s\n", text.utf8_str().data());
    }
    m_frame->CloseForStop();
    // The signal came outside the toolkit's events: the idle time that
    // deletes the window must be asked for.
    wxWakeUpIdle();
}

int CImageTransferApp::OnRun() {
    // The window's USB side ends with the window, inside the loop; the
    // session's thread after it.
    SetExitOnFrameDelete(true);
    const int code = RunMainLoopThen(std::unique_ptr<wxEventLoopBase>(CreateMainLoop()), m_mainLoop,
                                     [this] { EndSession(); });
    return m_exitCode.value_or(code);
}

void CImageTransferApp::EndSession() {
    // A window not yet deleted must not reach the session any more.
    if (m_frame) m_frame->GetEngine()->SetBusyListener(nullptr);
    m_session.reset();
}

int CImageTransferApp::OnExit() {
    EndSession();  // when the loop did not end in order
    tamby::compat::SetWindowDispatcher(nullptr);
    return wxApp::OnExit();
}

void CImageTransferApp::UpdateDone() {
    if (m_frame) m_frame->UpdateDone();
}
