/*
 * Drives the active wx event loop by hand, pass by pass, until a condition or a deadline stops it.
 */
#include "tests/gui/gui_loop.h"

#include <wx/app.h>
#include <wx/evtloop.h>

namespace tamby::gui_test {
namespace {

void DispatchOnce() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();  // also deletes windows whose destruction is pending
    // Waits up to 5 ms for an event, so that callers do not spin.
    loop->DispatchTimeout(5);
}

}  // namespace

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        DispatchOnce();
    }
    return true;
}

void RunFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) DispatchOnce();
}

}  // namespace tamby::gui_test
