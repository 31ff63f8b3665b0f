/*
 * Appends entries to a size-capped log shared by several running instances, and supplies the log's
 * default location and a form of its path that leaves out the user's folder. AppendToLogFile holds
 * a named mutex from the size check through the rotation to the write, so no other holder can
 * rename or grow the file in between. The two path helpers read LOCALAPPDATA from the environment
 * on each call and touch no file.
 */
#include "app/support_log_file.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// One lock for every instance of the program in this session.
class SessionMutex {
public:
    SessionMutex() : handle_(CreateMutexA(nullptr, FALSE, "Local\\tamby-update-support-log")) {
        // The wait has no timeout: a second instance blocks here until the first has finished its
        // append.
        if (handle_) WaitForSingleObject(handle_, INFINITE);
    }
    ~SessionMutex() {
        if (!handle_) return;
        ReleaseMutex(handle_);
        CloseHandle(handle_);
    }
    SessionMutex(const SessionMutex&) = delete;
    SessionMutex& operator=(const SessionMutex&) = delete;

private:
    HANDLE handle_;
};

}  // namespace

// %LOCALAPPDATA% is the user's own folder: the system keeps others out of it.
bool AppendToLogFile(const std::string& path, const std::string& entry, std::uintmax_t capBytes,
                     std::string* error) {
    // Must stay the first statement: the destructor then releases the mutex on each return path,
    // after the stream declared below has closed.
    SessionMutex lock;
    const fs::path file(path);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    // A missing file sets ec and an empty one has nothing to keep, so neither is rotated; an entry
    // larger than the cap still goes into a fresh file. With a cap of 1000, a 900-byte log and a
    // 200-byte entry (1100) rotate first.
    if (!ec && size > 0 && size + entry.size() > capBytes) {
        // Only one older generation is kept: the rename replaces an earlier ".1".
        fs::rename(file, fs::path(path + ".1"), ec);
        if (ec) {
            if (error) *error = "cannot rotate it: " + ec.message();
            return false;
        }
    }
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << entry;
    // Pushes the buffered bytes out now, so that a failed write shows in the stream's state tested
    // next.
    out.flush();
    if (!out) {
        if (error) *error = "cannot write it";
        return false;
    }
    return true;
}

std::string DefaultLogPath() {
    const char* local = std::getenv("LOCALAPPDATA");
    // An empty string tells the caller that there is no default place; a relative value would
    // depend on the current directory.
    if (!local || !fs::path(local).is_absolute()) return std::string();
    return (fs::path(local) / "tamby-update" / "tamby-update.log").string();
}

std::string PathWithoutHome(const std::string& path) {
    // Local application data lies in the user's profile folder, which is
    // named after the login.
    const char* local = std::getenv("LOCALAPPDATA");
    if (!local || !*local) return path;
    std::string prefix = local;
    while (!prefix.empty() && (prefix.back() == '\\' || prefix.back() == '/')) prefix.pop_back();
    if (prefix.empty() || path.size() <= prefix.size()) return path;
    if (_strnicmp(path.c_str(), prefix.c_str(), prefix.size()) != 0) return path;
    // The match must end at a folder boundary: a prefix ending in "Local" must not shorten a path
    // that goes on as "LocalLow".
    const char next = path[prefix.size()];
    if (next != '\\' && next != '/') return path;
    return "%LOCALAPPDATA%" + path.substr(prefix.size());
}
