#pragma once

#include <chrono>
#include <functional>

namespace tamby::test {

// Runs the wx event loop (pending events, CallAfter, timers) until `done`
// returns true or `limit` has passed. Returns whether `done` became true.
// The limit only guards against a hang, generously: a loaded machine is slow
// but not stuck. Tests never wait on purpose.
bool RunUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs the event loop for `span`, handling whatever arrives meanwhile.
void RunFor(std::chrono::milliseconds span);

// Handles the events already queued (posted window messages, CallAfter),
// and those they queue in turn, until none is left: for a test's end, once
// the objects whose threads post them are gone. Returns whether the queue
// emptied (false: something keeps posting).
bool DrainQueuedEvents();

// Has the window procedures of compat run on this loop's thread, as the
// application has them run on its GUI thread. Undo with
// compat::SetWindowDispatcher(nullptr).
void DispatchWindowMessagesOnLoop();

}  // namespace tamby::test
