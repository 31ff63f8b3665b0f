#pragma once

#include <functional>

// Calls `stop` on the GUI thread, with the signal's number, when the program
// is asked to stop: SIGINT (Ctrl-C), SIGTERM (systemd, `timeout`) and SIGHUP
// (the terminal or the SSH session went away); on Windows Ctrl-C and
// Ctrl-Break as SIGINT, the console window closed, the user logging off or
// the system shutting down as SIGHUP. A signal the program was started
// with ignored (`nohup`) stays ignored. Once `stop` has been called, a second
// signal ends the program at once. Null ends the watch: each signal does
// what it did before. Needs a running application object (wxTheApp).
void WatchStopSignals(std::function<void(int signal)> stop);

// A reader of the output that goes away (`| head`) does not end the program:
// its writes fail instead (SIGPIPE ignored; Windows has no such signal).
void KeepRunningWithoutReader();
