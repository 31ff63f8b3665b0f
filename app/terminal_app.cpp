#include "app/terminal_app.h"

#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "app/factory_error_notice.h"
#include "app/image_resource.h"
#include "app/instrument_filter.h"
#include "app/main_loop.h"
#include "app/stop_signals.h"
#include "app/support_log.h"
#include "app/terminal_output.h"
#include "app/update_session.h"
#include "app/usb_access_notice.h"
#include "compat/window_dispatch.h"
#include "update/progress.h"
#include "update/update_done_sink.h"
#include "update/update_engine.h"
#include "usb/factory.h"
#include "usb/port_usb.h"
#include "usb/port_usb_event.h"
#include "usb/usb_events.h"

namespace {

constexpr const char* kInstrument = "Sorvel Tamby";

class CTerminalApp final : public wxAppConsole,
                           public IProgress,
                           public IUpdateDoneSink,
                           public IUsbNoticeSink {
public:
    explicit CTerminalApp(TerminalOptions options)
        : m_options(std::move(options)),
          m_output(stdout, stderr, isatty(fileno(stdout)) != 0),
          m_watch(this) {}

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

    // IProgress
    void ShowProgress(int percent) override {
        m_output.Progress(percent);
        ScheduleFlush();
    }
    void ShowMessage(const wxString& text) override { ShowStatus(text); }
    void ShowStatus(const wxString& text) override {
        Say(text.ToStdString());
        ScheduleFlush();
    }
    void ShowFailure(const wxString& text) override {
        // Before the update the engine stops at a failure and waits, idle,
        // for another instrument (the window shows it and keeps the button
        // grey): here nothing would come, so the run ends with it.
        if (!m_started) m_failed = true;
        ShowStatus(text);
    }
    void ShowOSVersion(const wxString& text) override {
        CSupportLog::Shown("os", text);
        m_output.Text("This program installs OS " + text.ToStdString() + ".");
        ScheduleFlush();
    }
    void EnableUpdate(bool enable) override {
        if (enable) m_identified = true;
        ScheduleFlush();
    }

    // IUpdateDoneSink
    void UpdateDone() override {
        m_updated = true;
        ScheduleFlush();
    }

    // IUsbNoticeSink
    void ShowUsbNotice(UsbNotice kind, const wxString& text) override;

    // Ends the program in order on a stop signal, saying so if an update is
    // cut short.
    void Interrupt(int signal);

private:
    // Ends the engine, the port, the USB manager's threads and the session.
    void EndThreads();
    // Prints a text, and keeps it in the support log as the window does.
    void Say(const std::string& text) {
        CSupportLog::Shown("status", text);
        m_output.Text(text);
    }
    // Prints what the engine reported, then acts on where it stands.
    void ScheduleFlush();
    void Flush();
    void Start();
    void Check();
    void Diagnose();
    Diagnosis PrintReport();
    void OnWatch(wxTimerEvent&);
    void Finish(int code);
    std::string Seconds() const {
        return std::to_string(m_options.waitSeconds) +
               (m_options.waitSeconds == 1 ? " second" : " seconds");
    }
    bool Failed() const { return m_failed || m_engine->GetState() == CUpdateEngine::State::Failed; }

    TerminalOptions m_options;
    TerminalOutput m_output;
    std::unique_ptr<CUpdateSession> m_session;
    std::unique_ptr<Torvin::USB::CFactory> m_factory;
    std::unique_ptr<Torvin::USB::CPortUSB> m_port;
    std::unique_ptr<CUpdateEngine> m_engine;
    std::span<const uint8_t> m_image;

    bool m_flushScheduled = false;
    bool m_identified = false;
    bool m_started = false;
    bool m_updated = false;
    bool m_failed = false;
    std::optional<int> m_exitCode;

    // Looks, a few times a second, whether the program still waits for an
    // instrument to appear, and for how long already (`--wait`).
    wxTimer m_watch;
    std::optional<std::chrono::steady_clock::time_point> m_waitingSince;
};

bool CTerminalApp::OnInit() {
    SetVendorName("Morvath");
    SetAppName(wxString::Format("%s OS Update", kInstrument));
    tamby::compat::SetWindowDispatcher([](std::function<void()> f) {
        if (wxTheApp) wxTheApp->CallAfter(std::move(f));
    });
    SetUpdateDoneSink(this);
    // A reader that goes away must not end the update halfway.
    KeepRunningWithoutReader();
    // No window to wait for: the session starts at once.
    m_session = std::make_unique<CUpdateSession>(m_options.program, CSupportLog::DefaultPath());
    m_session->Start();
    m_session->WatchStopSignals([this](int signal) { Interrupt(signal); });

    m_factory = std::make_unique<Torvin::USB::CFactory>(this, wxID_ANY);
    m_port =
        std::make_unique<Torvin::USB::CPortUSB>(m_factory.get(), InstrumentFilter(), this, false);
    m_engine = std::make_unique<CUpdateEngine>(this, m_port.get());
    FitEngineToInstrument(*m_engine);
    m_session->Attach(*m_engine);
    ShowFactoryErrors(*this,
                      [this](UsbNotice kind, const wxString& text) { ShowUsbNotice(kind, text); });

    m_image = ImageResource();
    if (m_image.empty()) {
        m_failed = true;
        ShowStatus("ERROR: FindResource: Unable to find resource.");
        return true;
    }
    if (!m_engine->LoadImage(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        m_failed = true;
        ScheduleFlush();
        return true;
    }
    ShowStatus(wxString::Format("Please connect your %s to the USB port.", kInstrument));

    Bind(wxEVT_TIMER, &CTerminalApp::OnWatch, this);
    m_watch.Start(100);
    return true;
}

int CTerminalApp::OnRun() {
    RunMainLoopThen(std::unique_ptr<wxEventLoopBase>(CreateMainLoop()), m_mainLoop,
                    [this] { EndThreads(); });
    return m_exitCode.value_or(kExitFailed);
}

void CTerminalApp::EndThreads() {
    m_watch.Stop();
    // As the window: the engine, then the port (closing the device), then the
    // factory (ending the USB manager's threads), then the session.
    m_engine.reset();
    m_port.reset();
    m_factory.reset();
    m_session.reset();
}

int CTerminalApp::OnExit() {
    EndThreads();  // when the loop did not end in order
    if (GetUpdateDoneSink() == this) SetUpdateDoneSink(nullptr);
    tamby::compat::SetWindowDispatcher(nullptr);
    return wxAppConsole::OnExit();
}

void CTerminalApp::ScheduleFlush() {
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    CallAfter(&CTerminalApp::Flush);
}

// Runs after the handler that reported has returned, so that the engine's
// state tells whether its last texts were those of a failure.
void CTerminalApp::Flush() {
    m_flushScheduled = false;
    if (m_exitCode) return;
    const bool failed = Failed();
    m_output.Flush(failed);
    // What --diagnose saw up to a failure is reported as well.
    if (failed && m_options.diagnose) PrintReport();
    if (failed) return Finish(kExitFailed);
    if (m_updated) return Finish(kExitUpdated);
    if (m_identified && !m_started) {
        if (m_options.diagnose) return Diagnose();
        if (m_options.check) return Check();
        Start();
    }
}

void CTerminalApp::Start() {
    m_started = true;
    // From here on the instrument leaves and comes back under the engine's
    // own bound.
    m_watch.Stop();
    if (!m_engine->ProcessFile(m_image.data(), static_cast<uint32_t>(m_image.size()))) {
        m_failed = true;
        ScheduleFlush();
    }
}

void CTerminalApp::Check() {
    const auto [osVersion, osBuild] = m_engine->GetOSVersion();
    const auto [imageVersion, imageBuild] = m_engine->GetImageVersion();
    if (osVersion == imageVersion && osBuild == imageBuild) {
        Say("It runs the OS of this program already: an update would not change it.");
    } else {
        Say("An update would bring it to OS " +
            CUpdateEngine::FormatVersion(imageVersion, imageBuild).ToStdString() + ".");
    }
    m_output.Flush(false);
    Finish(kExitUpdated);
}

// The report goes to the output alone, not to the support log: its
// descriptors name the instrument's serial number.
void CTerminalApp::Diagnose() {
    m_output.Flush(false);
    if (!m_options.diagnosis) {
        Say("ERROR: --diagnose needs the program's own USB driver, which this system does not "
            "use.");
        m_output.Flush(true);
        return Finish(kExitUsage);
    }
    const Diagnosis report = PrintReport();
    if (!report.seen) return Finish(kExitNoInstrument);
    Finish(report.differs ? kExitFailed : kExitUpdated);
}

Diagnosis CTerminalApp::PrintReport() {
    if (!m_options.diagnosis) return {};
    Diagnosis report = m_options.diagnosis();
    m_output.EndLine();
    std::fputs(report.text.c_str(), stdout);
    std::fflush(stdout);
    return report;
}

void CTerminalApp::OnWatch(wxTimerEvent&) {
    if (m_port->IsOpen()) {
        m_waitingSince.reset();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!m_waitingSince) m_waitingSince = now;
    if (now - *m_waitingSince < std::chrono::seconds(m_options.waitSeconds)) return;

    m_output.Flush(false);
    Say(std::string("ERROR: No ") + kInstrument + " connected within " + Seconds() + ".");
    m_output.Flush(true);
    Finish(kExitNoInstrument);
}

void CTerminalApp::ShowUsbNotice(UsbNotice kind, const wxString& text) {
    // An instrument that may not be opened, or does not answer, ends the
    // wait only while no other one is open.
    if (m_exitCode || (kind != UsbNotice::NoUsb && kind != UsbNotice::Replay && m_port->IsOpen())) {
        return;
    }
    m_output.Flush(false);
    Say(text.ToStdString());
    m_output.Flush(true);
    if (kind == UsbNotice::NoAnswer && m_options.diagnose) PrintReport();
    Finish(kind == UsbNotice::NoAccess                                ? kExitNoAccess
           : kind == UsbNotice::NoAnswer || kind == UsbNotice::Replay ? kExitFailed
                                                                      : kExitNoInstrument);
}

void CTerminalApp::Interrupt(int signal) {
    if (m_exitCode) return;
    m_output.Flush(false);
    if (m_started && m_engine->IsBusy()) {
        const wxString text = m_session->InterruptedText();
        Say(text.ToStdString());
        m_output.Flush(true);
    }
    Finish(CUpdateSession::ExitCodeFor(signal));
}

void CTerminalApp::Finish(int code) {
    if (m_exitCode) return;
    m_output.EndLine();
    m_exitCode = code;
    m_watch.Stop();
    ExitMainLoop();
}

}  // namespace

wxAppConsole* CreateTerminalApp(const TerminalOptions& options) {
    return new CTerminalApp(options);
}
