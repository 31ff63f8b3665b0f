#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <string>

class CSupportLog;
class CUpdateEngine;
class IPowerGuard;

// What keeps one update safe, below its two faces (the window and the
// terminal mode), built once and used by both: the support log, the sleep and
// shutdown lock held while the engine is busy, the watch on system sleep, the
// stop signals and the text that ends an interrupted update. The bounds
// around the instrument's reboots are the engine's own.
//
// The support log is in place from construction, so that no text is missed;
// it reaches its file, and the system is spoken to, from Start on: what the
// first frame does not need waits until after it. GUI thread only. wxBase
// only.
class CUpdateSession {
public:
    // `program` is the name the user runs (for the texts); an empty
    // `logPath` keeps no support log.
    CUpdateSession(std::string program, std::string logPath);
    // Lets the lock go, ends the signal watch and removes the support log
    // (writing what it still holds).
    ~CUpdateSession();

    CUpdateSession(const CUpdateSession&) = delete;
    CUpdateSession& operator=(const CUpdateSession&) = delete;

    // Writes the support log from here on (what came before first), and
    // connects to the system for the lock and the sleep watch.
    void Start();

    // Holds the lock while `engine` is busy. The engine must outlive the
    // session or be detached (Attach with another engine) before it goes.
    void Attach(CUpdateEngine& engine);

    // Calls `stop(signal)` on the GUI thread when the program is asked to
    // stop (SIGINT, SIGTERM, SIGHUP); null ends the watch.
    void WatchStopSignals(std::function<void(int signal)> stop);

    // The text that ends an update interrupted while the engine was busy.
    wxString InterruptedText() const;
    // The exit code of a program ended by `signal`: 128 + signal.
    static int ExitCodeFor(int signal) { return 128 + signal; }

private:
    void Hold(bool hold);

    std::string program_;
    std::unique_ptr<CSupportLog> log_;
    std::unique_ptr<IPowerGuard> guard_;
    bool started_ = false;
    // What the engine last said, to be held once the guard is there.
    bool busy_ = false;
    bool watching_ = false;
};
