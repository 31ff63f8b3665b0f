#include "app/image_transfer_app.h"

#include "app/image_transfer_frame.h"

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
    m_frame = new CImageTransferFrame(name, wxDefaultPosition, wxDefaultSize);
    m_frame->Show(true);
    return true;
}

int CImageTransferApp::OnExit() { return wxApp::OnExit(); }

void CImageTransferApp::UpdateDone() {
    if (m_frame) m_frame->UpdateDone();
}
