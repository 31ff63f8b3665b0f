/*
 * Turns the manager's callbacks into queued events and picks a device for a new stream. A callback
 * only posts, so OnError may run on the listener thread while the handlers run later from the
 * event queue. The manager is created after the sink is set and receives the factory as its
 * listener.
 */
#include "usb/factory.h"

#include <wx/log.h>

#include "usb/stream_duplex.h"
#include "usb/usb_events.h"
#include "usb/usb_man.h"

namespace Torvin::USB {

namespace {
constexpr std::int8_t kNoSlot = -1;  // slot 255 as the events carry it
}

CFactory::CFactory(wxEvtHandler* sink, int id) : CEventHandlerEx(id) {
    SetSink(sink);
    manager_ = std::make_unique<CUSBMan>(this, kSlotCount);
    manager_->ScheduleRescan();
}

// Destroys the manager first, while the factory it reports to is still whole.
CFactory::~CFactory() { manager_.reset(); }

void CFactory::OnDeviceArrived(std::int8_t slot) {
    CEvent event(EVT_DEVICE_ARRIVED, slot, GetId());
    PostEvent(event);
}

void CFactory::OnDeviceRemoved(std::int8_t slot) {
    CEvent event(EVT_DEVICE_REMOVED, slot, GetId());
    PostEvent(event);
}

void CFactory::OnError(const USBResult& result) {
    wxLogTrace("usb", "CFactory::OnError: %s", USBResultText(result));
    CResultEvent event(EVT_FACTORY_ERROR, kNoSlot, GetId());
    event.SetResult(result);
    PostEvent(event);
}

// Takes the lowest free matching slot: with devices in slots 0 and 3 and slot 0 open, slot 3 is
// bound. A waiting stream gets the filter instead of a slot.
std::unique_ptr<CStreamDuplex> CFactory::CreateStream(const DeviceFilter& filter,
                                                      wxEvtHandler* port, int id, bool noWait) {
    // Every slot, not GetDeviceCount() entries: known devices are not packed
    // at the low slots.
    for (int s = 0; s < manager_->GetSlotCount(); ++s) {
        const CUSBDeviceInfo* info = manager_->GetDeviceInfo(static_cast<std::int8_t>(s));
        if (!info || !info->Matches(filter) || info->IsExcluded()) continue;
        const auto slot = static_cast<std::int8_t>(info->GetSlot());
        if (manager_->IsPortOpen(slot)) continue;
        return std::make_unique<CStreamDuplex>(this, slot, port, id);
    }
    if (noWait) return nullptr;
    return std::make_unique<CStreamDuplex>(this, filter, port, id);
}

void CFactory::ExcludeDevice(std::int8_t slot) { manager_->SetExcluded(slot, true); }

}  // namespace Torvin::USB
