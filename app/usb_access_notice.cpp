#include "app/usb_access_notice.h"

#include <wx/app.h>
#include <wx/module.h>

#include <atomic>

#include "app/image_transfer_app.h"
#include "app/image_transfer_frame.h"
#include "driver/driver.h"

namespace {

// Set once a device was refused; the application may not exist yet then.
std::atomic<bool> refused{false};

constexpr const char* kNotice =
    "A Sorvel Tamby is connected, but this user may not open it. Install the udev rule "
    "(see \"Using a real instrument on Linux\" in the README), then plug the instrument in "
    "again.";

void ShowNotice() {
    if (auto* sink = dynamic_cast<IUsbAccessNoticeSink*>(wxTheApp)) {
        sink->ShowUsbAccessNotice(kNotice);
        return;
    }
    auto* app = dynamic_cast<CImageTransferApp*>(wxTheApp);
    if (app == nullptr || app->GetFrame() == nullptr) return;
    app->GetFrame()->ShowStatus(kNotice);
}

// Shows a refusal that came before the application was there.
class UsbAccessNoticeModule : public wxModule {
public:
    bool OnInit() override {
        if (refused && wxTheApp) wxTheApp->CallAfter(&ShowNotice);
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
        refused = true;
        if (wxTheApp) wxTheApp->CallAfter(&ShowNotice);
    });
}
