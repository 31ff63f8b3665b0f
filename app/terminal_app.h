#pragma once

#include <string>

class wxAppConsole;

// The update without a window: the same engine, port and factory on a
// wxBase event loop, reporting to the terminal. Builds without the GUI
// library.
struct TerminalOptions {
    std::string program;  // the program's name, for what it prints
    bool check = false;   // only identify the instrument and compare versions
    int waitSeconds = 30;
};

// Exit codes of the terminal mode.
enum TerminalExit {
    kExitUpdated = 0,
    kExitFailed = 1,
    kExitNoInstrument = 3,
    kExitNoAccess = 4,
    // Stopped by a signal (SIGINT, SIGTERM, SIGHUP): 128 + its number.
};

// For wxApp::SetInstance before wxEntry; its OnRun returns the exit code.
wxAppConsole* CreateTerminalApp(const TerminalOptions& options);
