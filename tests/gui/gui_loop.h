#pragma once

#include <chrono>
#include <functional>

namespace tamby::gui_test {

// Runs the GUI event loop (events, idle processing and pending deletions)
// until `done` holds or `limit` has passed; returns whether `done` held.
bool RunUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the GUI event loop for `span`.
void RunFor(std::chrono::milliseconds span);

}  // namespace tamby::gui_test
