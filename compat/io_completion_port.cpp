/*
 * Queues completion packets and hands them out oldest first to threads that wait for them.
 * CreateIoCompletionPort makes ports and binds files to them, Post adds a packet, and
 * GetQueuedCompletionStatus blocks in Take until a packet, the timeout or the port's closing ends
 * the wait. The port's mutex guards the queue and the closed flag. Callers hold a shared reference
 * while they use a port, so closing its handle wakes the waiting threads instead of destroying the
 * port under them.
 */
#include "compat/io_completion_port.h"

#include <chrono>

#include "compat/completion_port.h"
#include "compat/last_error.h"
#include "compat/sync_objects.h"

namespace tamby::compat {

void CompletionPort::Post(const Packet& packet) {
    {
        std::lock_guard lock(mutex_);
        packets_.push_back(packet);
    }
    ready_.notify_one();
}

bool CompletionPort::Take(Packet& packet, DWORD milliseconds, DWORD& error) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return closed_ || !packets_.empty(); };
    // INFINITE needs its own branch: passed on as a number of milliseconds it would be a long but
    // finite wait.
    if (milliseconds == INFINITE) {
        ready_.wait(lock, ready);
    } else if (!ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
        error = WAIT_TIMEOUT;
        return false;
    }
    // An empty queue after a successful wait means the port was closed. Packets queued before the
    // closing are still handed out first.
    if (packets_.empty()) {
        error = ERROR_ABANDONED_WAIT_0;
        return false;
    }
    packet = packets_.front();
    packets_.pop_front();
    return true;
}

void CompletionPort::OnClose() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Every waiter has to see the closing, so one notification would not do.
    ready_.notify_all();
}

}  // namespace tamby::compat

using tamby::compat::CompletionPort;

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) {
    if (file == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return tamby::compat::InsertHandle(std::make_shared<CompletionPort>());
    }
    std::shared_ptr<CompletionPort> port;
    HANDLE portHandle = existingPort;
    if (existingPort != nullptr) {
        port = tamby::compat::LookupHandleAs<CompletionPort>(existingPort);
        if (!port) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else {
        // A new port gets its handle only after the file is bound, so a failed binding leaves no
        // handle to remove.
        port = std::make_shared<CompletionPort>();
    }
    const DWORD error = tamby::compat::BindFileToPort(file, port, key);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    if (portHandle == nullptr) portHandle = tamby::compat::InsertHandle(port);
    SetLastError(ERROR_SUCCESS);
    return portHandle;
}

BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
    if (bytes == nullptr || key == nullptr || overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *overlapped = nullptr;
    // *overlapped is already null here, so on the failures below the caller can tell "no packet"
    // from a failed transfer.
    const auto object = tamby::compat::LookupHandleAs<CompletionPort>(port);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    CompletionPort::Packet packet;
    DWORD error = ERROR_SUCCESS;
    if (!object->Take(packet, milliseconds, error)) {
        SetLastError(error);
        return FALSE;
    }
    *bytes = packet.bytes;
    *key = packet.key;
    *overlapped = packet.overlapped;
    // A failed transfer's packet has filled the outputs too; only the last error and the result
    // differ.
    SetLastError(packet.error);
    return packet.error == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
    const auto object = tamby::compat::LookupHandleAs<CompletionPort>(port);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Post({bytes, key, overlapped, ERROR_SUCCESS});
    return TRUE;
}
