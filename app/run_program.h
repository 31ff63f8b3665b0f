#pragma once

#include <functional>
#include <string>

struct CommandLine;
struct Diagnosis;

// Turns the USB trace on when WXTRACE asks for it. wxWidgets reads WXTRACE
// only when it starts, and the USB start-up and the support log come before.
void FollowTraceRequest();

// Runs the application the command line asks for, once the driver is
// installed: the terminal mode for --cli, the window otherwise. Returns the
// program's exit code. `diagnosis` makes the report of --diagnose (null
// where the USB driver is not the program's).
int RunProgram(const CommandLine& line, const std::string& program, char* argv0,
               std::function<Diagnosis()> diagnosis = nullptr);
