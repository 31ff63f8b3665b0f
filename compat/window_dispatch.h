#pragma once

#include <functional>

#include "compat/windows.h"

// How window messages reach their procedures. On Windows the system delivers
// them through the GUI thread's message loop and broadcasts WM_DEVICECHANGE
// and WM_POWERBROADCAST itself; elsewhere the owner of the event loop installs
// a dispatcher and the driver and the system-sleep watch broadcast.

namespace tamby::compat {

// Runs a function on the GUI thread, later, in call order (wxTheApp->CallAfter
// in the program and the tests). Thread-safe.
using Dispatcher = std::function<void(std::function<void()>)>;

#ifdef _WIN32

inline void SetWindowDispatcher(Dispatcher) {}

#else

// Installs the dispatcher (null removes it). Messages posted while none is
// installed wait and are dispatched once one is.
void SetWindowDispatcher(Dispatcher dispatcher);

// Posts the message to every window, as the system broadcasts
// WM_DEVICECHANGE and WM_POWERBROADCAST. Callable from any thread.
void BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam);

#endif

}  // namespace tamby::compat
