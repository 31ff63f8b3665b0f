#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "compat/device_file.h"
#include "compat/handle_table.h"

namespace tamby::compat {

// The object behind an I/O completion port handle: a queue of packets.
class CompletionPort : public KernelObject {
public:
    struct Packet {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        DWORD error = ERROR_SUCCESS;
    };

    void Post(const Packet& packet);
    // Waits for the oldest packet. False when none came in time (WAIT_TIMEOUT)
    // or the port was closed meanwhile (ERROR_ABANDONED_WAIT_0), in `error`.
    bool Take(Packet& packet, DWORD milliseconds, DWORD& error);
    // Closing the port releases every thread waiting on it.
    void OnClose() override;

private:
    std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::condition_variable ready_;
    std::deque<Packet> packets_;
    bool closed_ = false;
};

// Binds an open device file to a port (device_file.cpp). Returns a Win32
// error code.
DWORD BindFileToPort(HANDLE file, std::shared_ptr<CompletionPort> port, ULONG_PTR key);

}  // namespace tamby::compat
