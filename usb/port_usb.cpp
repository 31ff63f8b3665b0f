/*
 * Carries protocol messages over a USB stream and turns the stream's events into calls on the
 * registered protocols and events for the sink. Outgoing messages go to the stream through Send,
 * which blocks, or SendAsync, whose pending writes are tracked by tag in sends_ until a completion
 * event arrives. Message buffers count in bits and the stream in bytes, so lengths are converted
 * at this border. The factory must outlive the port, whose destructor still calls it.
 */
#include "usb/port_usb.h"

#include <wx/log.h>

#include <algorithm>

#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"
#include "usb/factory.h"
#include "usb/port_error_codes.h"
#include "usb/port_usb_event.h"
#include "usb/stream_duplex.h"
#include "usb/usb_device_info.h"
#include "usb/usb_events.h"
#include "usb/usb_exception.h"

namespace Torvin::USB {

using Comm::CMsgBuffer;
using Comm::CProtocolBase;
using Comm::PortError;

CPortUSB::CPortUSB(CFactory* factory, const DeviceFilter& filter, wxEvtHandler* sink, bool noWait)
    : CEventHandlerEx(-1), factory_(factory), filter_(filter), noWait_(noWait) {
    Bind(EVT_STREAM_READ, &CPortUSB::OnStreamRead, this);
    Bind(EVT_STREAM_WRITTEN, &CPortUSB::OnStreamWritten, this);
    Bind(EVT_STREAM_INTERRUPT, &CPortUSB::OnStreamInterrupt, this);
    Bind(EVT_STREAM_ERROR, &CPortUSB::OnStreamError, this);
    Bind(EVT_STREAM_OPENED, &CPortUSB::OnStreamOpened, this);
    Bind(EVT_STREAM_CLOSED, &CPortUSB::OnStreamClosed, this);
    // The factory's device events are not handled here: they pass on along
    // the chain.
    SetSink(sink);
    factory_->PushHandler(this);
    CreateStream(filter_);
    UpdateMaxMessageSize();
}

CPortUSB::~CPortUSB() {
    factory_->RemoveHandler(this);
    stream_.reset();
}

void CPortUSB::CreateStream(const DeviceFilter& filter) {
    // The old stream is destroyed before the factory searches; a plain assignment would keep it
    // alive during the search, with its slot possibly still open and passed over.
    stream_.reset();
    stream_ = factory_->CreateStream(filter, this, -1, noWait_);
}

// Excludes the current device, so that the new stream cannot bind to it again, then takes or waits
// for another. True does not mean that one is open yet.
bool CPortUSB::SwitchDevice() {
    if (noWait_) return false;
    if (stream_ && stream_->GetSlot() != CStreamDuplex::kNoSlot) {
        factory_->ExcludeDevice(static_cast<std::int8_t>(stream_->GetSlot()));
    }
    CreateStream(filter_);
    UpdateMaxMessageSize();
    return true;
}

void CPortUSB::UpdateMaxMessageSize() {
    if (!IsOpen()) return;
    if (const CUSBDeviceInfo* info = stream_->GetDeviceInfo()) {
        maxMessageSize_ = info->GetMaxMessageSize();
    }
}

bool CPortUSB::IsOpen() const { return stream_ && stream_->IsOpen(); }

// Without a stream this is an empty record, not null; with one, the stream's answer may be null
// and must be checked.
const CUSBDeviceInfo* CPortUSB::GetDeviceInfo() const {
    static const CUSBDeviceInfo noStream;
    return stream_ ? stream_->GetDeviceInfo() : &noStream;
}

int CPortUSB::RegisterProtocol(CProtocolBase& protocol) {
    const int slot = CPortUSBBase::RegisterProtocol(protocol);
    // A protocol registered after the port opened has missed NotifyOpen, so it is told here,
    // before its slot is returned.
    if (slot >= 0 && IsOpen() && !noWait_) protocol.OnOpen();
    return slot;
}

void CPortUSB::Send(CProtocolBase& /*protocol*/, CMsgBuffer& buffer) {
    if (!IsOpen()) {
        wxLogTrace("usb", "CPortUSB::Send: no open device");
        ReportPortError(Comm::kPortSendFailed);
        return;
    }
    try {
        // GetPos counts bits: 152 of them make a 19-byte message.
        stream_->WriteSync(buffer.GetData(), static_cast<int>(buffer.GetPos() / 8));
    } catch (const XUSBException& e) {
        ReportError(e.GetResult());
    }
}

int CPortUSB::NextTag() {
    // Tag 0 marks a synchronous write.
    lastTag_ = lastTag_ == INT32_MAX ? 1 : lastTag_ + 1;
    return lastTag_;
}

// The write goes on after this returns, so it uses the port's own copy and the caller may reuse
// its buffer. Returns the transfer id that OnSent later gets, or -1 once the error has been
// reported.
int CPortUSB::SendAsync(CProtocolBase& protocol, CMsgBuffer& buffer) {
    if (!IsOpen()) {
        wxLogTrace("usb", "CPortUSB::SendAsync: no open device");
        ReportPortError(Comm::kPortSendFailed);
        return -1;
    }
    const std::uint32_t length = buffer.GetPos() / 8;
    std::vector<std::uint8_t>& frame = writeFrames_[nextWriteFrame_];
    frame.assign(buffer.GetData(), buffer.GetData() + length);
    const int tag = NextTag();
    int transferId;
    try {
        transferId = stream_->WriteAsync(frame.data(), static_cast<int>(length), tag);
    } catch (const XUSBException& e) {
        ReportError(e.GetResult());
        return -1;
    }
    // The manager holds at most two writes (one on the wire, one waiting
    // behind it): the copy after those two is free for the next frame.
    nextWriteFrame_ = (nextWriteFrame_ + 1) % writeFrames_.size();
    sends_.emplace_back(tag, &protocol);
    return transferId;
}

wxString CPortUSB::GetPortErrorText(const PortError& error) {
    return USBResultText({USBCodeFromPortCode(error.code), error.detail});
}

// Protocols get the shifted port code at once, while the sink gets the text through the event
// queue: USB code 15 reaches the protocols as 27.
void CPortUSB::ReportError(const USBResult& result) {
    const wxString text = USBResultText(result);
    wxLogTrace("usb", "CPortUSB: %s", text);
    NotifyError(PortError{PortCodeFromUSBCode(result.code), result.detail});
    PostPortEvent(EVT_PORT_ERROR, text);
}

void CPortUSB::ReportPortError(std::uint32_t code) {
    const PortError error{code, 0};
    NotifyError(error);
    PostPortEvent(EVT_PORT_ERROR, GetErrorText(error));
}

void CPortUSB::PostPortEvent(wxEventType type, const wxString& text) {
    CPortUSBEvent event(type, -1, text);
    event.SetEventObject(this);
    PostEvent(event);
}

void CPortUSB::OnStreamRead(CIOEvent& event) {
    if (event.GetResult().code != 0) {
        ReportError(event.GetResult());
        return;
    }
    // An event without data becomes an empty frame, which still goes through ProcessFrame.
    const std::uint32_t bits =
        event.GetData() ? static_cast<std::uint32_t>(event.GetLength()) * 8 : 0;
    CMsgBuffer frame(event.GetData(), bits);
    if (const std::uint32_t code = ProcessFrame(frame)) {
        wxLogTrace("usb", "CPortUSB: dropped a frame of %d bytes, error %u", event.GetLength(),
                   code);
        ReportPortError(code);
    }
}

void CPortUSB::OnStreamWritten(CIOEvent& event) {
    // Writes complete in the order they were started, and a write that never
    // reports (cancelled when its device went away) is older than this one:
    // everything up to this tag is finished.
    CProtocolBase* sender = nullptr;
    const auto it = std::find_if(sends_.begin(), sends_.end(),
                                 [&](const auto& send) { return send.first == event.GetTag(); });
    if (it != sends_.end()) {
        sender = it->second;
        // With tags 5, 6 and 7 pending, completion of 6 removes 5 and 6, and only the sender of 6
        // is told.
        sends_.erase(sends_.begin(), it + 1);
    }
    if (event.GetResult().code != 0) {
        ReportError(event.GetResult());
        return;
    }
    // The sender may have unregistered since its send, so its pointer is not used without this
    // check. A write with tag 0 matches no entry and tells nobody.
    if (sender && IsRegistered(sender)) sender->OnSent(event.GetTransferId());
}

void CPortUSB::OnStreamInterrupt(CIOEvent& event) {
    // The packets themselves mean nothing to this program.
    if (event.GetResult().code != 0) ReportError(event.GetResult());
}

void CPortUSB::OnStreamError(CResultEvent& event) { ReportError(event.GetResult()); }

void CPortUSB::OnStreamOpened(CEvent& event) {
    // The device may have gone again before this event was handled; its
    // record is gone with it then, and the close event follows.
    const CUSBDeviceInfo* info = nullptr;
    // Events carry the slot as a signed byte; the cast back to unsigned makes it comparable, -1
    // becoming 255.
    if (IsOpen() && stream_->GetSlot() == static_cast<std::uint8_t>(event.GetSlot())) {
        info = stream_->GetDeviceInfo();
    }
    if (!info) {
        wxLogTrace("usb", "CPortUSB: slot %d opened and gone again", event.GetSlot());
        return;
    }
    maxMessageSize_ = info->GetMaxMessageSize();
    // Copied before NotifyOpen, since a protocol reacting to the opening could switch the device,
    // after which info may no longer be valid.
    const wxString productName = info->GetProductName();
    NotifyOpen();
    PostPortEvent(EVT_PORT_OPENED, productName);
}

void CPortUSB::OnStreamClosed(CEvent& /*event*/) {
    NotifyClose();
    PostPortEvent(EVT_PORT_CLOSED, wxString());
}

}  // namespace Torvin::USB
