#pragma once

#include <atomic>
#include <cstdint>

#include "usb/device_filter.h"
#include "usb/event_handler_ex.h"
#include "usb/stream_callback.h"

namespace Torvin::USB {

class CEvent;
class CFactory;
class CUSBDeviceInfo;
class CUSBMan;

// Binds one port to one device slot of the USB manager. It opens a matching
// device (at once, or when one arrives), turns the slot's I/O results, which
// arrive on the USB worker threads, into events for its port, and after its
// device has gone waits for a matching one to come back.
class CStreamDuplex : public CEventHandlerEx, public IStreamCallback {
public:
    static constexpr std::uint8_t kNoSlot = 255;

    // Opens the device in `slot` now. On failure an EVT_STREAM_ERROR is posted
    // and the stream keeps the slot with a filter that matches no device.
    CStreamDuplex(CFactory* factory, std::int8_t slot, wxEvtHandler* port, int id);
    // Waits for a device that matches `filter`.
    CStreamDuplex(CFactory* factory, const DeviceFilter& filter, wxEvtHandler* port, int id);
    // Leaves the factory's chain and closes the device the stream opened.
    ~CStreamDuplex() override;

    std::uint8_t GetSlot() const { return slot_.load(); }
    bool IsOpen() const;
    // Null while the stream has no device.
    CUSBDeviceInfo* GetDeviceInfo() const;

    // Both throw XUSBException; the stream must be open.
    int WriteSync(const std::uint8_t* data, int length);
    int WriteAsync(const std::uint8_t* data, int length, int tag);

    // IStreamCallback: each posts one event to the port.
    void OnInterruptData(const USBResult& result, const std::uint8_t* data, int length) override;
    void OnReadComplete(const USBResult& result, const std::uint8_t* data, int length) override;
    void OnWriteComplete(const USBResult& result, int bytesWritten, int tag,
                         int transferId) override;
    void OnError(const USBResult& result) override;
    void OnClosed() override;

private:
    void OnArrival(CEvent& event);
    std::int8_t ManagerSlot() const;
    void PostSlotEvent(wxEventType type);
    void PostError(const USBResult& result);
    void PostIO(wxEventType type, const USBResult& result, const std::uint8_t* data, int length);

    CFactory* factory_;
    // Read by the worker threads when they stamp events, changed on the GUI
    // thread.
    std::atomic<std::uint8_t> slot_;
    CUSBMan* manager_;
    DeviceFilter filter_;
    // This stream opened the slot and has not seen it go away: only then is
    // the device its to use and to close.
    bool opened_ = false;
};

}  // namespace Torvin::USB
