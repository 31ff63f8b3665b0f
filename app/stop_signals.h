#pragma once

#include <functional>

// Calls `stop` on the GUI thread, with the signal's number, when the program
// is asked to stop: SIGINT (Ctrl-C), SIGTERM (systemd, `timeout`) and SIGHUP
// (the terminal or the SSH session went away); on Windows Ctrl-C and
// Ctrl-Break as SIGINT, the console window closed, the user logging off or
// the system shutting down as SIGHUP. Null ends the watch: the signals do
// what they did before. Needs a running application object (wxTheApp).
void WatchStopSignals(std::function<void(int signal)> stop);
