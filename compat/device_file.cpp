/*
 * Implements the Win32 file calls on top of the installed device provider. CreateFileA puts the
 * provider's DeviceFile into a FileObject behind a handle; ReadFile and WriteFile check that
 * handle and give Transfer a function that starts the device operation. Transfer either blocks for
 * the result or marks the OVERLAPPED pending with Begin and leaves the rest to Finish, which
 * records the outcome, wakes waiters, sets the event and posts to the bound port. Completion may
 * come on any thread, so the FileObject's mutex guards the recorded outcome and the port binding.
 */
#include "compat/device_file.h"

#include <condition_variable>
#include <mutex>

#include "compat/completion_port.h"
#include "compat/device_provider.h"
#include "compat/last_error.h"
#include "compat/sync_objects.h"

namespace tamby::compat {
namespace {

// OVERLAPPED::Internal of a finished transfer: 0 for success, else the Win32
// error marked so that no error code reads as STATUS_PENDING.
constexpr ULONG_PTR kFailedStatus = 0xE0000000u;

// Error 0x103 becomes 0xE0000103, which can't be mistaken for STATUS_PENDING (0x103).
ULONG_PTR EncodeStatus(DWORD error) { return error == ERROR_SUCCESS ? 0 : kFailedStatus | error; }
// Clears the top three bits again, 0xE0000005 to 5, so only codes below 0x20000000 survive the
// round trip.
DWORD DecodeStatus(ULONG_PTR status) {
    return status == 0 ? ERROR_SUCCESS : static_cast<DWORD>(status & ~kFailedStatus);
}

// The object behind a handle that CreateFileA opened on a device interface.
class FileObject : public KernelObject {
public:
    FileObject(std::shared_ptr<DeviceFile> file, DWORD access, bool overlapped)
        : file_(std::move(file)), access_(access), overlapped_(overlapped) {}

    DeviceFile& File() { return *file_; }
    bool Overlapped() const { return overlapped_; }
    bool MayRead() const { return (access_ & GENERIC_READ) != 0; }
    bool MayWrite() const { return (access_ & GENERIC_WRITE) != 0; }

    DWORD Bind(std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
        std::lock_guard lock(mutex_);
        // A file is bound once for its whole life; even the same port is refused a second time.
        if (port_) return ERROR_INVALID_PARAMETER;
        port_ = std::move(port);
        key_ = key;
        return ERROR_SUCCESS;
    }

    // Has to run before the transfer starts. The completion may arrive before the start call
    // returns, and marking it pending after that would leave Outcome waiting forever.
    void Begin(LPOVERLAPPED overlapped) {
        std::lock_guard lock(mutex_);
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
    }

    // A transfer that did not start: recorded, nobody else is told.
    void Abandon(LPOVERLAPPED overlapped, DWORD error) {
        std::lock_guard lock(mutex_);
        overlapped->InternalHigh = 0;
        // Replaces the pending mark, so a later query doesn't take the transfer for a running one.
        overlapped->Internal = EncodeStatus(error);
    }

    // Records the outcome, then sets the event and queues the packet. The
    // OVERLAPPED belongs to the caller again once the outcome is recorded,
    // so it is not read afterwards.
    void Finish(LPOVERLAPPED overlapped, HANDLE eventField, DWORD error, DWORD bytes) {
        // Copied under the lock and used after it: Post takes the port's own mutex, which has the
        // same rank as this one, so the two are not nested. The copy also keeps the port object
        // alive.
        std::shared_ptr<CompletionPort> port;
        ULONG_PTR key = 0;
        {
            std::lock_guard lock(mutex_);
            overlapped->InternalHigh = bytes;
            overlapped->Internal = EncodeStatus(error);
            port = port_;
            key = key_;
        }
        // Waiters for different OVERLAPPEDs share this condition variable, so all are woken and
        // each checks its own.
        finished_.notify_all();
        // Example: a field of 0x1235 signals event 0x1234 and posts nothing; 0x1234 signals the
        // same event and posts a packet if a port is bound.
        const auto eventBits = reinterpret_cast<std::uintptr_t>(eventField);
        // An event handle with its low bit set asks for no completion packet.
        if (HANDLE event = reinterpret_cast<HANDLE>(eventBits & ~std::uintptr_t{1})) {
            SetEvent(event);
        }
        if (port && (eventBits & 1) == 0) port->Post({bytes, key, overlapped, error});
    }

    // Waits until the transfer of `overlapped` has finished (when asked to).
    bool Outcome(LPOVERLAPPED overlapped, bool wait, DWORD& error, DWORD& bytes) {
        // False means still running, with error and bytes left untouched. While waiting, the lock
        // is released so that Finish can record the outcome.
        std::unique_lock lock(mutex_);
        if (overlapped->Internal == STATUS_PENDING) {
            if (!wait) return false;
            finished_.wait(lock, [&] { return overlapped->Internal != STATUS_PENDING; });
        }
        error = DecodeStatus(overlapped->Internal);
        bytes = static_cast<DWORD>(overlapped->InternalHigh);
        return true;
    }

    void OnClose() override {
        // CancelAll returns only after each running transfer's callback has returned, so Close
        // releases a device with no transfer in progress.
        file_->CancelAll();
        file_->Close();
    }

private:
    const std::shared_ptr<DeviceFile> file_;
    const DWORD access_;
    const bool overlapped_;
    std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::condition_variable finished_;
    std::shared_ptr<CompletionPort> port_;
    ULONG_PTR key_ = 0;
};

std::shared_ptr<FileObject> FileOf(HANDLE handle) {
    auto file = LookupHandleAs<FileObject>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A transfer on the device: overlapped (FALSE with ERROR_IO_PENDING) or, on a
// handle opened without FILE_FLAG_OVERLAPPED, waited for.
template <class Start>
BOOL Transfer(const std::shared_ptr<FileObject>& file, LPDWORD bytesDone, LPOVERLAPPED overlapped,
              Start start) {
    if (bytesDone != nullptr) *bytesDone = 0;
    if (file->Overlapped()) {
        if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        // Read before the start, because afterwards the transfer may already have finished and the
        // OVERLAPPED be the caller's again.
        const HANDLE eventField = overlapped->hEvent;
        const auto eventBits = reinterpret_cast<std::uintptr_t>(eventField);
        // Reset before the start as well; a later reset could wipe out the signal of a transfer
        // that finished quickly.
        if (HANDLE event = reinterpret_cast<HANDLE>(eventBits & ~std::uintptr_t{1})) {
            ResetEvent(event);
        }
        file->Begin(overlapped);
        // The callback holds a reference to the FileObject, which therefore outlives a handle
        // closed during the transfer.
        const DWORD error = start([file, overlapped, eventField](DWORD error, DWORD bytes) {
            file->Finish(overlapped, eventField, error, bytes);
        });
        // A start that fails doesn't call the callback, so the outcome is recorded here.
        if (error != ERROR_SUCCESS) {
            file->Abandon(overlapped, error);
            return Fail(error);
        }
        // Reported even if the transfer has finished by now, so the caller collects each started
        // transfer the same way.
        return Fail(ERROR_IO_PENDING);
    }
    struct Sync {
        std::mutex mutex;  // lock rank 70 (driver/lock_ranks.h)
        std::condition_variable done;
        bool finished = false;
        DWORD error = ERROR_SUCCESS;
        DWORD bytes = 0;
    };
    // Shared rather than on the stack: the waiter can wake and return while the callback is still
    // leaving its lock, and the callback's own reference keeps the mutex alive.
    auto sync = std::make_shared<Sync>();
    const DWORD error = start([sync](DWORD error, DWORD bytes) {
        std::lock_guard lock(sync->mutex);
        sync->finished = true;
        sync->error = error;
        sync->bytes = bytes;
        sync->done.notify_all();
    });
    if (error != ERROR_SUCCESS) return Fail(error);
    std::unique_lock lock(sync->mutex);
    // The flag covers a callback that ran before this wait began.
    sync->done.wait(lock, [&] { return sync->finished; });
    // Stored before the error check, so a failed transfer still reports the bytes it moved.
    if (bytesDone != nullptr) *bytesDone = sync->bytes;
    if (sync->error != ERROR_SUCCESS) return Fail(sync->error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

DWORD BindFileToPort(HANDLE file, std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
    const auto object = LookupHandleAs<FileObject>(file);
    if (!object) return ERROR_INVALID_HANDLE;
    // Without the overlapped flag Transfer waits for the result itself and produces no packets, so
    // there is nothing to bind.
    if (!object->Overlapped()) return ERROR_INVALID_PARAMETER;
    return object->Bind(std::move(port), key);
}

}  // namespace tamby::compat

using namespace tamby::compat;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (fileName == nullptr || creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto provider = GetDeviceProvider();
    if (!provider) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<DeviceFile> file;
    const DWORD error = provider->Open(fileName, desiredAccess, file);
    // Success without a file counts as a failure too, which keeps a FileObject from holding null.
    if (error != ERROR_SUCCESS || !file) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<FileObject>(
        std::move(file), desiredAccess, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    if (!file->MayRead()) return Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && bytesToRead != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Capturing by reference works because Transfer calls the function before it returns.
    return Transfer(file, bytesRead, overlapped, [&](TransferDone done) {
        return file->File().StartRead(buffer, bytesToRead, std::move(done));
    });
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    if (!file->MayWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && bytesToWrite != 0) return Fail(ERROR_INVALID_PARAMETER);
    return Transfer(file, bytesWritten, overlapped, [&](TransferDone done) {
        return file->File().StartWrite(buffer, bytesToWrite, std::move(done));
    });
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    if (overlapped == nullptr || bytesTransferred == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    // The caller's byte count is written only once the transfer has finished, but then also when
    // it failed.
    if (!file->Outcome(overlapped, wait != FALSE, error, bytes)) return Fail(ERROR_IO_INCOMPLETE);
    *bytesTransferred = bytes;
    if (error != ERROR_SUCCESS) return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelIo(HANDLE handle) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    file->File().CancelAll();
    return TRUE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    if ((inBuffer == nullptr && inBufferSize != 0) ||
        (outBuffer == nullptr && outBufferSize != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Control answers before it returns, so the OVERLAPPED has no pending stage and Begin is not
    // called. A failure is only recorded in it, with 0 bytes; a success goes through Finish and so
    // also sets the event and queues a packet, although the call itself returns TRUE.
    DWORD returned = 0;
    const DWORD error =
        file->File().Control(code, inBuffer, inBufferSize, outBuffer, outBufferSize, returned);
    if (error != ERROR_SUCCESS) returned = 0;
    if (bytesReturned != nullptr) *bytesReturned = returned;
    if (error != ERROR_SUCCESS) {
        if (overlapped != nullptr) file->Abandon(overlapped, error);
        return Fail(error);
    }
    if (overlapped != nullptr) file->Finish(overlapped, overlapped->hEvent, error, returned);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
