/*
 * Lets test code turn the active wx event loop in short steps, since no outer loop is running
 * while a test body executes. RunUntil and RunFor repeat DispatchOnce against a steady-clock
 * deadline, while DrainQueuedEvents empties the application's queue without waiting for new
 * events.
 */
#include "tests/support/event_loop.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include "compat/window_dispatch.h"

namespace tamby::test {
namespace {

// The test main (or the GUI application) owns the active loop.
wxEventLoopBase* ActiveLoop() {
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    wxASSERT_MSG(active, "no active event loop: use the test main of tests/support");
    return active;
}

void DispatchOnce(wxEventLoopBase* loop) {
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    // Waits at most 5 ms for an event, so callers get back to their condition and deadline even
    // when nothing happens.
    loop->DispatchTimeout(5);
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
}

}  // namespace

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    wxEventLoopBase* loop = ActiveLoop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Tested only after done() has failed, so a condition that became true in the last step
        // still counts, even past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        DispatchOnce(loop);
    }
    return true;
}

void RunFor(std::chrono::milliseconds span) {
    wxEventLoopBase* loop = ActiveLoop();
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) DispatchOnce(loop);
}

bool DrainQueuedEvents() {
    if (!wxTheApp) return true;
    // The cap ends the loop when handlers keep posting new events.
    for (int round = 0; round < 10000; ++round) {
        if (!wxTheApp->HasPendingEvents()) return true;
        wxTheApp->ProcessPendingEvents();
    }
    return !wxTheApp->HasPendingEvents();
}

void DispatchWindowMessagesOnLoop() {
    compat::SetWindowDispatcher([](std::function<void()> f) { wxTheApp->CallAfter(std::move(f)); });
}

}  // namespace tamby::test
