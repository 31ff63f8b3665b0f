#pragma once

#include <stdexcept>
#include <string>

// One gadget per device controller: an exclusive lock (flock) on a file
// named after the controller, held while the instance runs. The kernel lets
// go of it when the process ends, however it ends, so a lock nobody holds
// means that what an earlier instance left behind is nobody's.

namespace tamby::sim {

// Another process holds the lock.
struct ControllerInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class InstanceLock {
public:
    // Takes the lock on `path` (making the file and its folder), and writes
    // this process's id into it. Throws ControllerInUse naming the holder's
    // process id and `what` when another process holds it, and
    // std::runtime_error when the file cannot be made.
    InstanceLock(const std::string& path, const std::string& what);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tamby::sim
