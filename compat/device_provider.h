#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/win_types.h"

// How device interface paths reach a driver: the driver implements these
// interfaces and registers itself; CreateFileA, the file calls and SetupAPI
// enumeration go through it. compat knows no driver.

namespace tamby::compat {

// Called exactly once when a transfer has finished, on any thread (possibly
// before the call that started it has returned). error is a Win32 error code,
// ERROR_SUCCESS when the transfer succeeded.
using TransferDone = std::function<void(DWORD error, DWORD bytes)>;

// One open handle on a device interface.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;

    // Start a transfer into / out of the caller's buffer, which stays valid
    // until `done` has been called. A non-zero return means the transfer did
    // not start and `done` is never called.
    virtual DWORD StartRead(void* buffer, DWORD size, TransferDone done) = 0;
    virtual DWORD StartWrite(const void* buffer, DWORD size, TransferDone done) = 0;

    // A control request, answered at once. Returns a Win32 error code.
    virtual DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD& returned) = 0;

    // Finish every running transfer with ERROR_OPERATION_ABORTED; returns only
    // after each one's `done` has returned.
    virtual void CancelAll() = 0;

    // The last handle was closed (after CancelAll): release the device.
    virtual void Close() = 0;
};

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;

    // Paths of the present device interfaces of a class, in a stable order.
    virtual std::vector<std::string> ListInterfaces(const GUID& interfaceClass) = 0;

    // Opens a path (exclusively). Returns a Win32 error code on failure:
    // ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED when already open, ...
    virtual DWORD Open(const std::string& path, DWORD desiredAccess,
                       std::shared_ptr<DeviceFile>& file) = 0;
};

// Installs the provider behind every device path (null removes it). Handles
// opened before keep their file.
void SetDeviceProvider(std::shared_ptr<DeviceProvider> provider);
std::shared_ptr<DeviceProvider> GetDeviceProvider();

}  // namespace tamby::compat
