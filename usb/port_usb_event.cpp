/*
 * Defines the three port event types and the cloning that lets wxWidgets queue an event together
 * with its text.
 */
#include "usb/port_usb_event.h"

namespace Torvin::USB {

wxDEFINE_EVENT(EVT_PORT_OPENED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);

CPortUSBEvent::CPortUSBEvent(wxEventType type, int id, const wxString& text)
    : wxEvent(id, type), text_(text) {}

wxEvent* CPortUSBEvent::Clone() const { return new CPortUSBEvent(*this); }

}  // namespace Torvin::USB
