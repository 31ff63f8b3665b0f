/*
 * Sends error traces to wxLogTrace; the last error is read before the message lookup can overwrite
 * it.
 */
#include "usb/usb_trace.h"

#include <wx/log.h>

#include "compat/windows.h"
#include "usb/usb_result.h"

namespace Torvin::USB {

void TraceSystemError(const char* label, std::uint32_t error) {
    wxLogTrace("usb", "%s: %s (%u)", label, SystemErrorText(error), error);
}

void TraceLastError(const char* label) { TraceSystemError(label, GetLastError()); }

}  // namespace Torvin::USB
