#include "app/usb_access_notice.h"

#include <wx/app.h>
#include <wx/module.h>

#include <mutex>
#include <optional>

#include "app/image_transfer_app.h"
#include "app/image_transfer_frame.h"
#include "driver/driver.h"

namespace {

// The notice to show; the application may not exist yet when it is set.
std::mutex noticeMutex;  // lock rank 70 (driver/lock_ranks.h)
std::optional<UsbNotice> noticeKind;
wxString notice;

void ShowNotice() {
    std::optional<UsbNotice> kind;
    wxString text;
    {
        std::lock_guard lock(noticeMutex);
        kind = noticeKind;
        text = notice;
    }
    if (!kind) return;
    // Not wxTheApp: in a GUI build it is a wxApp, which a console
    // application is not.
    wxAppConsole* const running = wxAppConsole::GetInstance();
    if (auto* sink = dynamic_cast<IUsbNoticeSink*>(running)) {
        sink->ShowUsbNotice(*kind, text);
        return;
    }
    auto* app = dynamic_cast<CImageTransferApp*>(running);
    if (app != nullptr && app->GetFrame() != nullptr) app->GetFrame()->ShowStatus(text);
}

void SetNotice(UsbNotice kind, const wxString& text) {
    {
        std::lock_guard lock(noticeMutex);
        noticeKind = kind;
        notice = text;
    }
    if (auto* running = wxAppConsole::GetInstance()) running->CallAfter(&ShowNotice);
}

// Shows a notice that came before the application was there.
class UsbAccessNoticeModule : public wxModule {
public:
    bool OnInit() override {
        if (auto* running = wxAppConsole::GetInstance()) running->CallAfter(&ShowNotice);
        return true;
    }
    void OnExit() override {}

private:
    wxDECLARE_DYNAMIC_CLASS(UsbAccessNoticeModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(UsbAccessNoticeModule, wxModule);

}  // namespace

void InstallUsbAccessNotice(tamby::driver::Driver& driver) {
    // On the bus's thread: the window is reached on the GUI thread.
    driver.SetInaccessibleHandler([](const std::string&) {
        SetNotice(
            UsbNotice::NoAccess,
            "A Sorvel Tamby is connected, but this user may not open it. Install the udev rule "
            "(see \"Using a real instrument on Linux\" in the README), then plug the instrument "
            "in again.");
    });
}

void ShowReplayMismatch(const std::string& text) { SetNotice(UsbNotice::Replay, text); }

void ShowUsbUnavailable(const std::string& reason) {
    SetNotice(UsbNotice::NoUsb,
              wxString::Format("ERROR: USB is not available on this system (%s).", reason));
}
