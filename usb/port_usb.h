#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "comm/port_usb_base.h"
#include "usb/device_filter.h"
#include "usb/event_handler_ex.h"
#include "usb/usb_result.h"

namespace Torvin::USB {

class CEvent;
class CFactory;
class CIOEvent;
class CResultEvent;
class CStreamDuplex;
class CUSBDeviceInfo;

// The port on a USB device. It owns a stream that follows a device matching
// its filter, sends its protocols' frames through it, checks and dispatches
// received frames, tells its protocols when the link opens, closes or fails,
// and tells its sink (the main window) the same with CPortUSBEvents. All of
// it runs on the GUI thread.
class CPortUSB : public CEventHandlerEx, public Comm::CPortUSBBase {
public:
    // Joins the factory's listener chain and creates its stream, which waits
    // for a matching device unless one is present (with noWait: no stream
    // then).
    CPortUSB(CFactory* factory, const DeviceFilter& filter, wxEvtHandler* sink, bool noWait);
    // Leaves the chain and destroys the stream, which closes its device.
    ~CPortUSB() override;

    // Moves to another matching device, passing over the current one from now
    // on. False with noWait.
    virtual bool SwitchDevice();

    bool IsOpen() const;
    // The open device's record; null while the stream waits for one; without
    // a stream, a record in its constructed state.
    const CUSBDeviceInfo* GetDeviceInfo() const;
    // Replaces the stream (closing its device) with a new one for `filter`.
    // XUSBException passes to the caller and leaves the port without a stream.
    void CreateStream(const DeviceFilter& filter);

    // Registers the protocol and, when the link is already open (and noWait
    // is not set), tells it so at once.
    int RegisterProtocol(Comm::CProtocolBase& protocol) override;
    void Send(Comm::CProtocolBase& protocol, Comm::CMsgBuffer& buffer) override;
    // The frame is copied, so the sender may build its next one in the same
    // memory at once. -1 when the send could not be started.
    int SendAsync(Comm::CProtocolBase& protocol, Comm::CMsgBuffer& buffer) override;
    void Reserved6(Comm::CProtocolBase&, Comm::CMsgBuffer&) override {}
    int Reserved7(Comm::CProtocolBase&, Comm::CMsgBuffer&) override { return -1; }
    void Reserved8() override {}
    // Largest frame of the device that was open last; 0 before any.
    uint32_t GetMaxMessageSize() override { return maxMessageSize_; }
    wxString GetPortErrorText(const Comm::PortError& error) override;

private:
    void OnStreamRead(CIOEvent& event);
    void OnStreamWritten(CIOEvent& event);
    void OnStreamInterrupt(CIOEvent& event);
    void OnStreamError(CResultEvent& event);
    void OnStreamOpened(CEvent& event);
    void OnStreamClosed(CEvent& event);

    // A USB failure: to every protocol as its port code, to the sink with the
    // result's text.
    void ReportError(const USBResult& result);
    // A port error of the message layer (bad frame, send without a link).
    void ReportPortError(std::uint32_t code);
    void PostPortEvent(wxEventType type, const wxString& text);
    void UpdateMaxMessageSize();
    int NextTag();

    CFactory* factory_;
    std::unique_ptr<CStreamDuplex> stream_;
    DeviceFilter filter_;
    std::uint32_t maxMessageSize_ = 0;
    bool noWait_;

    // Copies of the frames of the last asynchronous writes, used in turn
    // (their memory is kept from one write to the next). The manager holds
    // at most two, one on the wire and one waiting behind it, so the third
    // copy is free for the next frame.
    std::array<std::vector<std::uint8_t>, 3> writeFrames_;
    std::size_t nextWriteFrame_ = 0;
    // Asynchronous writes not yet seen completing, in the order they were
    // started: the write's tag and its sender.
    std::deque<std::pair<int, Comm::CProtocolBase*>> sends_;
    int lastTag_ = 0;
};

}  // namespace Torvin::USB
