#pragma once

#include <cstdint>

#include "usb/usb_result.h"

namespace Torvin::USB {

// Receiver of one open device slot's I/O results. Every call but OnClosed
// runs on a USB worker thread; results and data are valid only during the
// call, so a receiver copies what it keeps and only queues events.
class IStreamCallback {
public:
    // Interrupt data, on the event listener thread.
    virtual void OnInterruptData(const USBResult& result, const std::uint8_t* data, int length) = 0;
    // One completed bulk-in transfer, on the I/O completion thread; data is the
    // slot's read buffer.
    virtual void OnReadComplete(const USBResult& result, const std::uint8_t* data, int length) = 0;
    // One completed bulk-out write, on the I/O completion thread.
    virtual void OnWriteComplete(const USBResult& result, int bytesWritten, int tag,
                                 int transferId) = 0;
    // A failure of the slot's I/O, on the I/O completion thread (or the GUI
    // thread when re-arming a read fails).
    virtual void OnError(const USBResult& result) = 0;
    // The slot's device disappeared, on the GUI thread, before the slot is
    // closed and freed.
    virtual void OnClosed() = 0;

protected:
    ~IStreamCallback() = default;
};

}  // namespace Torvin::USB
