#include "app/sleep_inhibitor.h"

#include <wx/log.h>

#include "compat/windows.h"

// While held, the GUI thread tells the system that it is needed: no sleep for
// want of input. ES_CONTINUOUS keeps that until the thread says otherwise.

SleepInhibitor::SleepInhibitor() = default;

SleepInhibitor::~SleepInhibitor() { Hold(false); }

void SleepInhibitor::Hold(bool hold) {
    if (hold == held_) return;
    const EXECUTION_STATE state = hold ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
    if (SetThreadExecutionState(state) == 0) {
        wxLogTrace("usb", "The system's execution state could not be set (error %lu)",
                   GetLastError());
        return;
    }
    held_ = hold;
}
