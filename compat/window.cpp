/*
 * Keeps window classes, windows and one queue of posted messages in a single State guarded by its
 * mutex. Posting or broadcasting appends to the queue and asks the dispatcher for one DispatchOne
 * call per message; each call takes whichever message is oldest, which keeps the order across
 * windows and threads. Without a dispatcher the calls are counted and made up for when one is
 * installed. Window procedures and the dispatcher are called with the mutex released, because they
 * may come back into these functions.
 */
#include "compat/window.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "compat/handle_table.h"
#include "compat/last_error.h"
#include "compat/window_dispatch.h"

namespace tamby::compat {
namespace {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
    }
};

struct WindowClass {
    WNDPROC procedure;
    ATOM atom;
    // Raised by CreateWindowExA and lowered by DestroyWindow; UnregisterClassA refuses while it is
    // above 0.
    int windows = 0;
};

class Window : public KernelObject {
public:
    Window(std::string className, WNDPROC procedure)
        : className(std::move(className)), procedure(procedure) {}
    bool Closable() const override { return false; }

    const std::string className;
    const WNDPROC procedure;
    bool destroyed = false;  // under the state lock
};

struct Posted {
    HWND handle;
    // Keeps the window alive while the message is queued, so DispatchOne can still read its
    // destroyed flag after DestroyWindow has dropped it from the map.
    std::shared_ptr<Window> window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct State {
    std::mutex mutex;  // lock rank 60 (driver/lock_ranks.h)
    std::map<std::string, WindowClass, NoCaseLess> classes;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::deque<Posted> queue;
    Dispatcher dispatcher;
    std::size_t undispatched = 0;  // queued messages no dispatcher was asked to run
    ATOM nextAtom = 0xC000;
};

State& TheState() {
    static State state;
    return state;
}

// Runs the oldest queued message, on the GUI thread.
void DispatchOne() {
    State& state = TheState();
    Posted posted;
    {
        std::lock_guard lock(state.mutex);
        if (state.queue.empty()) return;
        posted = std::move(state.queue.front());
        state.queue.pop_front();
        // The message is already off the queue, so a dropped one uses up its own call and the
        // calls still match the messages.
        if (posted.window->destroyed) return;
    }
    posted.window->procedure(posted.handle, posted.message, posted.wParam, posted.lParam);
}

// Queues under the lock; returns the dispatcher to ask (outside the lock).
Dispatcher QueueLocked(State& state, Posted posted) {
    state.queue.push_back(std::move(posted));
    // The message stays queued either way; only the request to run it is put off.
    if (!state.dispatcher) {
        ++state.undispatched;
        return nullptr;
    }
    return state.dispatcher;
}

}  // namespace

void SetWindowDispatcher(Dispatcher dispatcher) {
    State& state = TheState();
    std::size_t owed = 0;
    {
        std::lock_guard lock(state.mutex);
        state.dispatcher = dispatcher;
        // Takes over the backlog and resets it to 0: three messages posted without a dispatcher
        // give three calls below. Removing the dispatcher leaves the count alone, and owed stays
        // 0, so the null function is not called.
        if (dispatcher) std::swap(owed, state.undispatched);
    }
    for (; owed > 0; --owed) dispatcher(DispatchOne);
}

void BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    State& state = TheState();
    Dispatcher dispatcher;
    std::size_t count = 0;
    {
        // One lock over the whole walk means no window comes or goes midway, and every QueueLocked
        // call returns the same dispatcher, so keeping the last one is enough.
        std::lock_guard lock(state.mutex);
        for (const auto& [handle, window] : state.windows) {
            dispatcher = QueueLocked(state, {handle, window, message, wParam, lParam});
            ++count;
        }
    }
    if (dispatcher) {
        for (; count > 0; --count) dispatcher(DispatchOne);
    }
}

}  // namespace tamby::compat

using namespace tamby::compat;

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    // A pointer value below 0x10000 is an integer name, not text, and must not be read as a
    // string.
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
        IS_INTRESOURCE(windowClass->lpszClassName) || windowClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    // A duplicate name leaves the existing class untouched and uses up no atom: the first class
    // gets 0xC000, the next successful one 0xC001.
    const auto [entry, added] = state.classes.try_emplace(
        windowClass->lpszClassName, WindowClass{windowClass->lpfnWndProc, state.nextAtom});
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return state.nextAtom++;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
    if (className == nullptr || IS_INTRESOURCE(className)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    const auto entry = state.classes.find(className);
    if (entry == state.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (entry->second.windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    state.classes.erase(entry);
    return TRUE;
}

HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND parent,
                     HMENU menu, HINSTANCE, LPVOID) {
    if (className == nullptr || IS_INTRESOURCE(className) || parent != nullptr || menu != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    // The lock is held from here until the window is counted, so the class cannot be unregistered
    // in between.
    const auto entry = state.classes.find(className);
    if (entry == state.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto window = std::make_shared<Window>(entry->first, entry->second.procedure);
    const HWND handle = InsertHandle(window);
    state.windows.emplace(handle, std::move(window));
    ++entry->second.windows;
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DestroyWindow(HWND handle) {
    State& state = TheState();
    std::shared_ptr<Window> window;
    {
        std::lock_guard lock(state.mutex);
        const auto entry = state.windows.find(handle);
        if (entry == state.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        window = entry->second;
    }
    // Runs directly on the calling thread, not through the queue. The window is still in the map,
    // so its procedure can use the handle, but anything it posts to itself now is dropped later.
    window->procedure(handle, WM_DESTROY, 0, 0);
    {
        std::lock_guard lock(state.mutex);
        // The inner call has done the cleanup; going on would lower the class's window count
        // twice.
        if (window->destroyed) return TRUE;  // destroyed from its own WM_DESTROY
        window->destroyed = true;
        state.windows.erase(handle);
        const auto entry = state.classes.find(window->className);
        if (entry != state.classes.end()) --entry->second.windows;
    }
    RemoveHandle(handle);
    return TRUE;
}

BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    State& state = TheState();
    Dispatcher dispatcher;
    {
        std::lock_guard lock(state.mutex);
        const auto entry = state.windows.find(handle);
        if (entry == state.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        dispatcher = QueueLocked(state, {handle, entry->second, message, wParam, lParam});
    }
    // Called after unlocking, since DispatchOne takes the same mutex.
    if (dispatcher) dispatcher(DispatchOne);
    return TRUE;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
