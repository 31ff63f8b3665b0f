#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The programs' options, read before anything of the GUI starts so that
// --help, --version and the terminal mode work without a display.

// What only the demo takes: faults of its virtual instrument.
struct DemoFaults {
    // Empty when `spec` is a fault; otherwise what is wrong with it.
    std::function<std::string(std::string_view spec)> check;
    std::function<std::string()> help;
};

struct CommandLine {
    enum class Action { Run, Help, Version, FaultHelp, Error };
    Action action = Action::Run;
    std::string error;  // for Action::Error, one line

    bool cli = false;
    bool check = false;
    bool diagnose = false;
    int waitSeconds = 30;
    // --record: where the capture of the USB traffic goes; empty for none
    std::string record;
    // The demo's
    std::vector<std::string> faults;
    bool fastTimeouts = false;
    // --replay: the capture the instrument is played back from; --image:
    // the OS image container carried instead of the built-in one
    std::string replay;
    std::string image;
};

// `args` without the program's name. `demo` is null for the real program.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const DemoFaults* demo);

std::string Usage(const std::string& program, bool demo);

// "tamby-update 0.1.0 (OS image v2.14, build 648)", from the image container
// registered as the program's resource.
std::string VersionLine(const std::string& program);

// Prints what Help, Version, FaultHelp and Error ask for and returns the
// exit code; nothing for Run.
std::optional<int> AnswerCommandLine(const CommandLine& line, const std::string& program,
                                     const DemoFaults* demo);
