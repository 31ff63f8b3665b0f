/*
 * Keeps a port connected to one device slot of the manager. Opening a slot, from a constructor or
 * on an arrival event, registers the stream as the slot's callback; from then on each callback
 * queues an event for the port. slot_ and opened_ hold the state: a stream without a slot takes
 * the next arrival that matches its filter, and OnClosed returns it to that waiting state.
 * Destruction leaves the factory's chain before it closes the device.
 */
#include "usb/stream_duplex.h"

#include <wx/log.h>

#include "usb/factory.h"
#include "usb/usb_events.h"
#include "usb/usb_exception.h"
#include "usb/usb_man.h"

namespace Torvin::USB {

CStreamDuplex::CStreamDuplex(CFactory* factory, std::int8_t slot, wxEvtHandler* port, int id)
    : CEventHandlerEx(id),
      factory_(factory),
      slot_(static_cast<std::uint8_t>(slot)),
      manager_(factory->GetManager()),
      filter_{{-1}, 0} {
    Bind(EVT_DEVICE_ARRIVED, &CStreamDuplex::OnArrival, this);
    SetSink(port);
    try {
        // The sink and the slot are set by now because the worker threads may deliver data while
        // OpenPort still runs.
        manager_->OpenPort(slot, this, true);
        opened_ = true;
        // Reopen the same kind of device when this one goes away and returns.
        if (const CUSBDeviceInfo* info = manager_->GetDeviceInfo(slot)) {
            filter_ = {{static_cast<std::int32_t>(info->GetProductId())},
                       static_cast<std::int32_t>(info->GetInterfaceFunction())};
        }
        PostSlotEvent(EVT_STREAM_OPENED);
    } catch (const XUSBException& e) {
        wxLogTrace("usb", "CStreamDuplex: OpenPort of slot %d failed: %s", slot,
                   USBResultText(e.GetResult()));
        PostError(e.GetResult());
    }
    factory_->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, const DeviceFilter& filter, wxEvtHandler* port,
                             int id)
    : CEventHandlerEx(id),
      factory_(factory),
      slot_(kNoSlot),
      manager_(factory->GetManager()),
      filter_(filter) {
    Bind(EVT_DEVICE_ARRIVED, &CStreamDuplex::OnArrival, this);
    SetSink(port);
    factory_->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex() {
    factory_->RemoveHandler(this);
    const std::int8_t slot = ManagerSlot();
    // Closes only what this stream opened: a slot whose OpenPort failed may be held by another
    // stream.
    if (slot_.load() == kNoSlot || !opened_ || !manager_->IsSlotInUse(slot)) return;
    try {
        // A destructor must not let an exception out, so a failed close is only traced.
        manager_->ClosePort(slot);
    } catch (const XUSBException& e) {
        wxLogTrace("usb", "CStreamDuplex: ClosePort of slot %d failed: %s", slot,
                   USBResultText(e.GetResult()));
    }
}

// kNoSlot, 255, becomes -1 in the manager's signed slot numbers.
std::int8_t CStreamDuplex::ManagerSlot() const { return static_cast<std::int8_t>(slot_.load()); }

bool CStreamDuplex::IsOpen() const {
    return slot_.load() != kNoSlot && opened_ && manager_->IsPortOpen(ManagerSlot());
}

CUSBDeviceInfo* CStreamDuplex::GetDeviceInfo() const {
    if (slot_.load() == kNoSlot) return nullptr;
    return manager_->GetDeviceInfo(ManagerSlot());
}

int CStreamDuplex::WriteSync(const std::uint8_t* data, int length) {
    return manager_->WriteSync(ManagerSlot(), data, length);
}

int CStreamDuplex::WriteAsync(const std::uint8_t* data, int length, int tag) {
    return manager_->WriteAsync(ManagerSlot(), data, length, tag);
}

void CStreamDuplex::OnArrival(CEvent& event) {
    const std::int8_t slot = event.GetSlot();
    const CUSBDeviceInfo* info = manager_->GetDeviceInfo(slot);
    if (!info) return;  // consumed: nobody can use a slot without a device
    if (slot_.load() != kNoSlot || !info->Matches(filter_)) {
        event.Skip();  // for older streams, the ports and the factory's sink
        return;
    }
    // Stored before OpenPort, since events posted from the worker threads during the call are
    // stamped with it. The arrival stays consumed even if opening fails, so handlers after this
    // one do not see the device.
    slot_.store(static_cast<std::uint8_t>(slot));
    try {
        manager_->OpenPort(slot, this, true);
        opened_ = true;
        PostSlotEvent(EVT_STREAM_OPENED);
    } catch (const XUSBException& e) {
        wxLogTrace("usb", "CStreamDuplex: OpenPort of slot %d failed: %s", slot,
                   USBResultText(e.GetResult()));
        // Posted while slot_ still names the failed slot; clearing it afterwards lets a later
        // arrival be tried.
        PostError(e.GetResult());
        slot_.store(kNoSlot);
    }
}

void CStreamDuplex::PostSlotEvent(wxEventType type) {
    CEvent event(type, ManagerSlot(), GetId());
    PostEvent(event);
}

void CStreamDuplex::PostError(const USBResult& result) {
    CResultEvent event(EVT_STREAM_ERROR, ManagerSlot(), GetId());
    event.SetResult(result);
    PostEvent(event);
}

void CStreamDuplex::PostIO(wxEventType type, const USBResult& result, const std::uint8_t* data,
                           int length) {
    // Built on the heap and queued as it is: the bytes are copied once, here.
    auto event = std::make_unique<CIOEvent>(type, ManagerSlot(), GetId());
    event->SetResult(result);
    event->SetData(data, length);
    PostEvent(std::move(event));
}

void CStreamDuplex::OnInterruptData(const USBResult& result, const std::uint8_t* data, int length) {
    PostIO(EVT_STREAM_INTERRUPT, result, data, length);
}

void CStreamDuplex::OnReadComplete(const USBResult& result, const std::uint8_t* data, int length) {
    PostIO(EVT_STREAM_READ, result, data, length);
}

void CStreamDuplex::OnWriteComplete(const USBResult& result, int bytesWritten, int tag,
                                    int transferId) {
    auto event = std::make_unique<CIOEvent>(EVT_STREAM_WRITTEN, ManagerSlot(), GetId());
    event->SetResult(result);
    // No bytes are carried, just the count written; the tag lets the port match the event to the
    // send it started.
    event->SetData(nullptr, bytesWritten);
    event->SetTag(tag);
    event->SetTransferId(transferId);
    PostEvent(std::move(event));
}

void CStreamDuplex::OnError(const USBResult& result) { PostError(result); }

void CStreamDuplex::OnClosed() {
    // The event must be stamped before slot_ is cleared. With opened_ false, the destructor leaves
    // alone a slot that is no longer this stream's.
    PostSlotEvent(EVT_STREAM_CLOSED);
    opened_ = false;
    slot_.store(kNoSlot);
}

}  // namespace Torvin::USB
