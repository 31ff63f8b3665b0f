#pragma once

#include <string>

struct CommandLine;

// Runs the application the command line asks for, once the driver is
// installed: the terminal mode for --cli, the window otherwise. Returns the
// program's exit code.
int RunProgram(const CommandLine& line, const std::string& program, char* argv0);
