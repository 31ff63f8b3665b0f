/*
 * Appends entries to a size-capped log, and works out the log's default path and a form of a path
 * that hides the home folder. An append locks the log's folder, opens and checks the file, renames
 * a full one to ".1" and opens a fresh one, then writes the entry in one call. A failure returns
 * false, with the reason in the caller's optional string.
 */
#include "app/support_log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Closes its descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Reads errno, so it must come straight after the call that failed. The constant false lets
// callers return its result directly.
bool Failed(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// "/a/b.log" gives "/a", "/b.log" gives "/", and a bare "b.log" gives ".".
std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The log file, opened for appending; never through a symbolic link, never
// waiting on a FIFO in its place, and only a regular file of this user.
int OpenLog(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return Failed(error, "cannot open it"), -1;
    struct stat st {};
    // Asks the open descriptor, not the path, so the answers hold for the very file that will be
    // written.
    if (fstat(fd, &st) != 0) {
        Failed(error, "cannot read its size");
    } else if (!S_ISREG(st.st_mode)) {
        if (error) *error = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        if (error) *error = "it belongs to user " + std::to_string(st.st_uid);
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

}  // namespace

bool AppendToLogFile(const std::string& path, const std::string& entry, std::uintmax_t capBytes,
                     std::string* error) {
    // The folder holds the log and its previous file: its lock covers the
    // rotation, which renames one to the other, in every instance.
    Fd folder(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Failed(error, "cannot open its folder");
    if (flock(folder.get(), LOCK_EX) != 0) return Failed(error, "cannot lock its folder");

    Fd log(OpenLog(path, error));
    if (!log) return false;
    struct stat st {};
    if (fstat(log.get(), &st) != 0) return Failed(error, "cannot read its size");
    // An empty log is never rotated, so an entry larger than the cap is still written. With a cap
    // of 100, 90 bytes plus 10 stay and 90 plus 11 rotate; the rename replaces an older ".1".
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) + entry.size() > capBytes) {
        if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
            return Failed(error, "cannot rotate it");
        }
        log.reset(OpenLog(path, error));
        if (!log) return false;
    }
    // One write: with O_APPEND it lands whole at the end.
    const ssize_t written = write(log.get(), entry.data(), entry.size());
    if (written < 0) return Failed(error, "cannot write it");
    // A short write sets no errno, so it gets a message of its own.
    if (static_cast<std::size_t>(written) != entry.size()) {
        if (error) *error = "it took only part of a line";
        return false;
    }
    return true;
}

std::string DefaultLogPath() {
    namespace fs = std::filesystem;
    fs::path base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME counts as unset; without HOME too, the path is empty.
    if (state && fs::path(state).is_absolute()) {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "state";
    } else {
        return std::string();
    }
    return (base / "tamby-update" / "tamby-update.log").string();
}

std::string PathWithoutHome(const std::string& path) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return path;
    std::string prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix == "/") return path;
    if (path == prefix) return "~";
    // The slash is compared too: with HOME "/home/u/", trimmed to "/home/u", "/home/u/x" becomes
    // "~/x" but "/home/user/x" stays.
    if (path.compare(0, prefix.size() + 1, prefix + "/") == 0)
        return "~" + path.substr(prefix.size());
    return path;
}
