#pragma once

#include <functional>
#include <string>

class wxAppConsole;

// The update without a window: the same engine, port and factory on a
// wxBase event loop, reporting to the terminal. Builds without the GUI
// library.
// The first-contact report of --diagnose, from the program's USB driver.
struct Diagnosis {
    bool seen = false;     // the driver saw an instrument
    bool differs = false;  // an assumption of the device profile differs
    std::string text;      // its lines, each ended by a newline
};

struct TerminalOptions {
    std::string program;  // the program's name, for what it prints
    bool check = false;   // only identify the instrument and compare versions
    // After the identification, print the report and end. The report comes
    // from `diagnosis`: null where the USB driver is not the program's own.
    bool diagnose = false;
    std::function<Diagnosis()> diagnosis;
    int waitSeconds = 30;
};

// Exit codes of the terminal mode.
enum TerminalExit {
    kExitUpdated = 0,
    kExitFailed = 1,  // or, with --diagnose, an assumption differs
    kExitUsage = 2,
    kExitNoInstrument = 3,
    kExitNoAccess = 4,
    // Stopped by a signal (SIGINT, SIGTERM, SIGHUP): 128 + its number.
};

// For wxApp::SetInstance before wxEntry; its OnRun returns the exit code.
wxAppConsole* CreateTerminalApp(const TerminalOptions& options);
