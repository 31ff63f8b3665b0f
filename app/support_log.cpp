#include "app/support_log.h"

#include <wx/datetime.h>

#include <filesystem>
#include <system_error>

#include "app/support_log_file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTraceMask = "usb";

// GUI thread only, like the window that writes through it.
CSupportLog* installedLog = nullptr;

// Creates the folders of `dir` that are missing, readable by the user alone.
void MakeFolders(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    MakeFolders(dir.parent_path());
    if (fs::create_directory(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
}

// What a record is, at the start of its line (a trace names its mask itself).
const char* Kind(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError:
        case wxLOG_Error:
            return "error: ";
        case wxLOG_Warning:
            return "warning: ";
        case wxLOG_Trace:
            return "";
        case wxLOG_Debug:
            return "debug: ";
        default:
            return "info: ";
    }
}

}  // namespace

CSupportLog::CSupportLog(std::string path, std::uintmax_t capBytes)
    : path_(std::move(path)), capBytes_(capBytes) {}

CSupportLog::~CSupportLog() { Uninstall(); }

std::string CSupportLog::DefaultPath() { return DefaultLogPath(); }

void CSupportLog::Install() {
    if (installed_) return;
    passTrace_ = wxLog::IsAllowedTraceMask(kTraceMask);
    if (!passTrace_) wxLog::AddTraceMask(kTraceMask);
    // The toolkit's own target is made on first use: made now, it gets what
    // it is owed.
    wxLog::GetActiveTarget();
    previous_ = wxLog::SetActiveTarget(this);
    installedLog = this;
    installed_ = true;
}

void CSupportLog::Uninstall() {
    if (!installed_) return;
    // Records other threads made while this was installed are this log's.
    if (wxLog::GetActiveTarget() == this) wxLog::FlushActive();
    installed_ = false;
    if (installedLog == this) installedLog = nullptr;
    if (wxLog::GetActiveTarget() == this) wxLog::SetActiveTarget(previous_);
    if (!passTrace_) wxLog::RemoveTraceMask(kTraceMask);
    previous_ = nullptr;
}

void CSupportLog::Shown(const char* what, const wxString& text) {
    if (installedLog) installedLog->Write(wxString(what) + ": " + text);
}

void CSupportLog::Write(const wxString& line) { Write(line, wxDateTime::UNow()); }

void CSupportLog::Write(const wxString& line, const wxDateTime& when) {
    if (path_.empty()) return;
    wxString text = line;
    text.Replace("\n", " ");
    const std::string entry = (when.Format("%Y-%m-%d %H:%M:%S.%l ") + text + "\n").utf8_string();

    // Records from other threads reach the log target on the GUI thread, but
    // a second writer must not tear a line or the rotation.
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (held_) return heldLines_.push_back(entry);
        failure = Append(entry);
    }
    SayUnwritable(failure);
}

void CSupportLog::HoldWrites(bool hold) {
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        held_ = hold;
        if (hold || heldLines_.empty()) return;
        std::string lines;
        for (const std::string& line : heldLines_) lines += line;
        heldLines_.clear();
        failure = Append(lines);
    }
    SayUnwritable(failure);
}

std::string CSupportLog::Append(const std::string& entry) {
    MakeFolders(fs::path(path_).parent_path());
    std::string error;
    if (AppendToLogFile(path_, entry, capBytes_, &error) || unwritableSaid_) return std::string();
    unwritableSaid_ = true;
    return error;
}

void CSupportLog::SayUnwritable(const std::string& error) {
    // Outside the lock: the trace that says so is written here too, and fails
    // again, without a word.
    if (!error.empty())
        wxLogTrace(kTraceMask, "The support log %s is not written: %s", path_, error);
}

void CSupportLog::DoLogRecord(wxLogLevel level, const wxString& message,
                              const wxLogRecordInfo& info) {
    // Records of other threads arrive later, on the GUI thread: the time is
    // when they were made.
    Write(Kind(level) + message,
          info.timestampMS ? wxDateTime(wxLongLong(info.timestampMS)) : wxDateTime::UNow());
    // The trace that only this log asked for is not the user's to see.
    wxString mask;
    const bool ownTrace = level == wxLOG_Trace && !passTrace_ &&
                          info.GetStrValue(wxLOG_KEY_TRACE_MASK, &mask) && mask == kTraceMask;
    if (previous_ && !ownTrace) previous_->LogRecord(level, message, info);
}
