#include "sim/gadget/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tamby::sim {

InstanceLock::InstanceLock(const std::string& path, const std::string& what) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // The file stays when the instance ends: removing it would let two
    // processes lock two different files of the same name.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char holder[24] = {};
        const ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
        ::close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK) {
            throw std::runtime_error("Cannot lock " + path + ": " + std::strerror(error));
        }
        std::string pid(holder, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (pid.find_first_not_of("0123456789") != std::string::npos) pid.clear();
        throw ControllerInUse("Another instance" + (pid.empty() ? "" : " (process " + pid + ")") +
                              " runs on " + what + " (it holds " + path + ")");
    }
    // The lock is what counts; the process id only makes the message clearer.
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] const bool noted =
        ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) >= 0;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tamby::sim
