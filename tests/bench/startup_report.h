#pragma once

// For the start-up benchmark: prints, once the window is up, the wall-clock
// time (CLOCK_REALTIME, so that the parent that started the process can take
// its own start time away) and the peak resident memory, then ends the
// program through the toolkit.

namespace tamby::bench {

// Queues the report behind whatever the event loop has pending, so that it
// runs once the shown window has been handled.
void ReportWhenShownAndExit();

}  // namespace tamby::bench
