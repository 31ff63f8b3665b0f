/*
 * Defines the wxWidgets events that report USB slot activity, each class adding its payload to the
 * one it derives from: slot index, then result, then transfer bytes with tag and id. wxPostEvent
 * queues a clone of the event, so each class overrides Clone to keep its full type and payload.
 */
#include "usb/usb_events.h"

#include <algorithm>

namespace Torvin::USB {

wxDEFINE_EVENT(EVT_DEVICE_ARRIVED, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_REMOVED, CEvent);
wxDEFINE_EVENT(EVT_FACTORY_ERROR, CResultEvent);
wxDEFINE_EVENT(EVT_STREAM_OPENED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_CLOSED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_ERROR, CResultEvent);
wxDEFINE_EVENT(EVT_STREAM_READ, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_INTERRUPT, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);

CEvent::CEvent(wxEventType type, std::int8_t slot, int id) : wxEvent(id, type), slot_(slot) {}

wxEvent* CEvent::Clone() const { return new CEvent(*this); }

CResultEvent::CResultEvent(wxEventType type, std::int8_t slot, int id) : CEvent(type, slot, id) {}

wxEvent* CResultEvent::Clone() const { return new CResultEvent(*this); }

CIOEvent::CIOEvent(wxEventType type, std::int8_t slot, int id) : CResultEvent(type, slot, id) {}

CIOEvent::CIOEvent(const CIOEvent& other)
    : CResultEvent(other), tag_(other.tag_), transferId_(other.transferId_) {
    // The buffer belongs to one event, so a copy gets its own. A write completion's length
    // survives without data, as SetData keeps it.
    SetData(other.data_.get(), other.length_);
}

wxEvent* CIOEvent::Clone() const { return new CIOEvent(*this); }

void CIOEvent::SetData(const std::uint8_t* data, std::int32_t length) {
    data_.reset();
    length_ = length;
    if (data && length > 0) {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length));
        std::copy_n(data, length, data_.get());
    }
}

}  // namespace Torvin::USB
