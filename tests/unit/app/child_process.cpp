/*
 * Runs a program through fork and execve so that a test can read its output, signal it and collect
 * its exit code. Stdout comes through a pipe: ReadMore appends each piece to out_, which
 * WaitForLine searches and Wait fills to the end. Stderr goes to a temporary file, so a child that
 * writes much there cannot block on a full pipe while the parent reads only stdout. Wait keeps its
 * result in code_, where -1 means that the child has not been collected yet.
 */
#include "tests/unit/app/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tamby::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           Display display) {
    char errTemplate[] = "/tmp/tamby_child_err_XXXXXX";
    const int errFd = mkstemp(errTemplate);
    int out[2];
    if (errFd < 0 || pipe(out) != 0) throw std::runtime_error("no pipe for the child");
    errPath_ = errTemplate;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool isDisplay =
            entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0;
        if (isDisplay && display == Display::None) continue;
        // Keep the pointer into environ, not one into `entry`, which is gone after this round.
        envp.push_back(*e);
    }
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(errFd);
        // A pending alarm survives execve. If SIGALRM (14) ends the child, Wait returns 128 + 14 =
        // 142.
        alarm(120);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // With a write end still open here, read would never report the end of the output.
    close(out[1]);
    close(errFd);
    outFd_ = out[0];
}

ChildProcess::~ChildProcess() {
    if (code_ < 0 && pid_ > 0) {
        // Kill first: Wait reads until the output ends, which a running child could delay.
        kill(pid_, SIGKILL);
        Wait();
    }
    if (outFd_ >= 0) close(outFd_);
    if (!errPath_.empty()) unlink(errPath_.c_str());
}

bool ChildProcess::ReadMore() {
    if (outFd_ < 0) return false;
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool ChildProcess::WaitForLine(const std::string& text) {
    for (;;) {
        const auto at = out_.find(text, seen_);
        if (at != std::string::npos) {
            const auto end = out_.find('\n', at);
            // The text can arrive before the rest of its line; then read on and search again from
            // the same seen_.
            if (end != std::string::npos) {
                seen_ = end + 1;
                return true;
            }
        }
        if (!ReadMore()) return false;
    }
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

void ChildProcess::CloseOutput() {
    close(outFd_);
    outFd_ = -1;
}

int ChildProcess::Wait() {
    if (code_ >= 0) return code_;
    while (ReadMore()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
}

std::string ChildProcess::Err() const {
    std::ifstream in(errPath_);
    return {std::istreambuf_iterator<char>(in), {}};
}

Finished RunToEnd(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(program, args);
    const int code = child.Wait();
    return {code, child.Out(), child.Err()};
}

}  // namespace tamby::test
