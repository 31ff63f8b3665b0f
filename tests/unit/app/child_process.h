#pragma once

#include <string>
#include <vector>

namespace tamby::test {

// One of the programs, run as a user would from a terminal without a
// display: no DISPLAY, no WAYLAND_DISPLAY (unless asked to keep the display,
// for the window). A child still running after two
// minutes is stopped (SIGALRM), so that a hang fails the test instead of
// stalling the suite.
class ChildProcess {
public:
    enum class Display { None, Keep };
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 Display display = Display::None);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads the child's output up to and including the next line holding
    // `text`; false when the output ends first.
    bool WaitForLine(const std::string& text);
    void Signal(int signal);
    int Pid() const { return pid_; }
    // Stops reading its output, as a reader that goes away (`| head -1`).
    void CloseOutput();
    // Reads the rest of the output and waits for the child to end: its exit
    // code, or 128 + the signal that ended it.
    int Wait();

    // What it wrote so far to stdout; stderr once it has ended.
    const std::string& Out() const { return out_; }
    std::string Err() const;

private:
    bool ReadMore();

    int pid_ = -1;
    int outFd_ = -1;
    std::string errPath_;
    std::string out_;
    std::size_t seen_ = 0;  // how much of out_ WaitForLine has looked at
    int code_ = -1;
};

struct Finished {
    int code;
    std::string out;
    std::string err;
};

Finished RunToEnd(const std::string& program, const std::vector<std::string>& args);

}  // namespace tamby::test
