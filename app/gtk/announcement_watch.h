#pragma once

// Whether a screen reader running now takes announcements: a client of the
// accessibility bus has asked its registry for the events that carry them.
// The registry is asked when first needed, and again whenever a client
// comes or goes; until it has answered, or where there is no accessibility
// bus, the answer is no. GUI thread (the default GLib main context) only.
bool ReaderTakesAnnouncements();
