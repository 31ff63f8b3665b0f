#include "app/image_transfer_app.h"

#include <functional>
#include <utility>

#include "app/accessibility.h"
#include "app/image_transfer_frame.h"
#include "app/support_log.h"
#include "compat/window_dispatch.h"

wxBEGIN_EVENT_TABLE(CImageTransferApp, wxApp) wxEND_EVENT_TABLE();

CImageTransferApp::CImageTransferApp() { SetUpdateDoneSink(this); }

CImageTransferApp::~CImageTransferApp() {
    if (GetUpdateDoneSink() == this) SetUpdateDoneSink(nullptr);
}

bool CImageTransferApp::OnInit() {
    // The base parses the toolkit's standard options; its answer is not used.
    wxApp::OnInit();
    SetVendorName("Morvath");
    const wxString name = wxString::Format("%s OS Update", "Sorvel Tamby");
    SetAppName(name);
    NameProgramForDesktop(name);
    m_log = std::make_unique<CSupportLog>(CSupportLog::DefaultPath());
    m_log->Install();
    m_log->Write(name + " started");
    // The USB layer's hidden window runs its messages on this event loop.
    tamby::compat::SetWindowDispatcher([](std::function<void()> f) {
        if (wxTheApp) wxTheApp->CallAfter(std::move(f));
    });
    m_frame = new CImageTransferFrame(name, wxDefaultPosition, wxDefaultSize);
    m_frame->Show(true);
    return true;
}

int CImageTransferApp::OnExit() {
    tamby::compat::SetWindowDispatcher(nullptr);
    m_log.reset();
    return wxApp::OnExit();
}

void CImageTransferApp::UpdateDone() {
    if (m_frame) m_frame->UpdateDone();
}
