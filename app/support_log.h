#pragma once

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/string.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The support log: every text the window shows and the USB trace, each line
// with a time stamp, in one file that a user can send when an update goes
// wrong. The file grows to a cap; then it becomes the previous file (one is
// kept) and a new one begins; instances running at once share the file
// without losing a line. Nothing that fails here reaches the program: a log
// that cannot be written is not written, and the USB trace says so once.
//
// While installed it is the active log target, in front of the one it found:
// that one still gets every record, and the USB trace too when the user asked
// for it (WXTRACE=usb). wxBase only.
class CSupportLog : public wxLog {
public:
    static constexpr std::uintmax_t kCapBytes = 1 << 20;

    explicit CSupportLog(std::string path, std::uintmax_t capBytes = kCapBytes);
    ~CSupportLog() override;

    CSupportLog(const CSupportLog&) = delete;
    CSupportLog& operator=(const CSupportLog&) = delete;

    // $XDG_STATE_HOME/tamby-update/tamby-update.log, with ~/.local/state for
    // an unset or relative XDG_STATE_HOME; empty when neither is known. On
    // Windows %LOCALAPPDATA%\tamby-update\tamby-update.log.
    static std::string DefaultPath();

    // Makes this the active log target (and the one Shown writes to) until
    // Uninstall or destruction.
    void Install();
    void Uninstall();

    // Writes "<what>: <text>" to the installed support log, if there is one.
    static void Shown(const char* what, const wxString& text);

    // While held, lines are kept in memory, in order; letting go writes them.
    void HoldWrites(bool hold);

    // Appends one line with the time stamp (now, or `when`) in front.
    void Write(const wxString& line);
    void Write(const wxString& line, const wxDateTime& when);

    const std::string& Path() const { return path_; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

private:
    // Appends `entry` (whole lines) to the file. Returns why it could not,
    // the first time only; else empty. Under the mutex.
    std::string Append(const std::string& entry);
    void SayUnwritable(const std::string& error);

    std::string path_;
    std::uintmax_t capBytes_;
    std::mutex mutex_;  // lock rank 95 (driver/lock_ranks.h)
    wxLog* previous_ = nullptr;
    bool installed_ = false;
    bool passTrace_ = false;
    bool unwritableSaid_ = false;
    bool held_ = false;
    std::vector<std::string> heldLines_;
};
