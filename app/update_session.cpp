/*
 * Ties the support log, the power guard and the stop signals to one object's lifetime. The
 * constructor installs the log in holding mode, Start releases it and creates the guard, and
 * Attach feeds the engine's busy state to Hold.
 */
#include "app/update_session.h"

#include <wx/app.h>

#include "app/power_guard.h"
#include "app/stop_signals.h"
#include "app/support_log.h"
#include "app/support_log_file.h"
#include "update/update_engine.h"

CUpdateSession::CUpdateSession(std::string program, std::string logPath)
    : program_(std::move(program)) {
    if (logPath.empty()) return;
    log_ = std::make_unique<CSupportLog>(std::move(logPath));
    // Before Install, so that no record reaches the file ahead of Start.
    log_->HoldWrites(true);
    log_->Install();
    if (wxTheApp) log_->Write(wxTheApp->GetAppName() + " started");
}

CUpdateSession::~CUpdateSession() {
    if (watching_) ::WatchStopSignals(nullptr);
    guard_.reset();
    // A session that ends before it started still keeps what was shown.
    if (log_) log_->HoldWrites(false);
    log_.reset();
}

void CUpdateSession::Start() {
    if (started_) return;
    started_ = true;
    if (log_) {
        log_->HoldWrites(false);
        wxLogTrace("usb", "Support log: %s", PathWithoutHome(log_->Path()));
    }
    guard_ = CreatePowerGuard();
    // The engine may have turned busy before the guard existed; busy_ kept that.
    if (busy_) guard_->Hold(true);
}

void CUpdateSession::Attach(CUpdateEngine& engine) {
    engine.SetBusyListener([this](bool busy) { Hold(busy); });
    Hold(engine.IsBusy());
}

void CUpdateSession::Hold(bool hold) {
    busy_ = hold;
    if (guard_) guard_->Hold(hold);
}

void CUpdateSession::WatchStopSignals(std::function<void(int)> stop) {
    // Read before the move below, which may empty stop.
    watching_ = static_cast<bool>(stop);
    ::WatchStopSignals(std::move(stop));
}

wxString CUpdateSession::InterruptedText() const {
    return "Update interrupted. Run " + program_ + " again to complete it.";
}
