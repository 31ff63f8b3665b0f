#pragma once

#include <wx/event.h>
#include <wx/string.h>

namespace Torvin::USB {

// What a USB port tells its sink (the main window): the link opened (text:
// the device's product name), closed (no text) or failed (the error's text).
class CPortUSBEvent : public wxEvent {
public:
    explicit CPortUSBEvent(wxEventType type = wxEVT_NULL, int id = -1,
                           const wxString& text = wxString());
    wxEvent* Clone() const override;

    const wxString& GetText() const { return text_; }
    void SetText(const wxString& text) { text_ = text; }

private:
    wxString text_;
};

wxDECLARE_EVENT(EVT_PORT_OPENED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_CLOSED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);

typedef void (wxEvtHandler::*CPortUSBEventFunction)(CPortUSBEvent&);

}  // namespace Torvin::USB

// Static event table entry for a port event, e.g.
// EVT_PORT_USB(Torvin::USB::EVT_PORT_OPENED, wxID_ANY, MyFrame::OnPortOpened).
#define CPortUSBEventHandler(func) wxEVENT_HANDLER_CAST(Torvin::USB::CPortUSBEventFunction, func)
#define EVT_PORT_USB(type, id, func) wx__DECLARE_EVT1(type, id, CPortUSBEventHandler(func))
