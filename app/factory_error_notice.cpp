/*
 * Binds a handler that turns the factory's no-answer result into a notice for the user; results
 * with other codes pass without one. The handler owns its copy of `show`.
 */
#include "app/factory_error_notice.h"

#include <utility>

#include "usb/usb_events.h"
#include "usb/usb_result.h"

void ShowFactoryErrors(wxEvtHandler& handler,
                       std::function<void(UsbNotice kind, const wxString& text)> show) {
    handler.Bind(Torvin::USB::EVT_FACTORY_ERROR,
                 [show = std::move(show)](Torvin::USB::CResultEvent& event) {
                     if (event.GetResult().code == Torvin::USB::kUsbNoAnswer) {
                         show(UsbNotice::NoAnswer,
                              "ERROR: The Sorvel Tamby does not answer. Unplug it and plug it "
                              "in again.");
                     }
                 });
}
