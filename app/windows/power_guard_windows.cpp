#include <windows.h>
#include <wx/log.h>

#include "app/power_guard.h"

// The system broadcasts WM_POWERBROADCAST to the USB layer's window itself;
// what is left to do here is the lock. While it is held, the GUI thread tells
// the system that it is needed (no sleep for want of input; ES_CONTINUOUS
// keeps that until the thread says otherwise), and a hidden top-level window
// of the guard refuses the end of the session, with the reason the system
// shows the user.

namespace {

constexpr const wchar_t* kClass = L"TambyUpdatePowerGuard";
constexpr const wchar_t* kWhy = L"Updating the instrument's OS";

class WindowsPowerGuard final : public IPowerGuard {
public:
    WindowsPowerGuard() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &WindowsPowerGuard::Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClass;
        RegisterClassW(&windowClass);  // fails harmlessly when registered already
        window_ = CreateWindowExW(0, kClass, kClass, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
        if (window_) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        } else {
            wxLogTrace("usb", "No window to hold off a shutdown (error %lu)", GetLastError());
        }
    }
    ~WindowsPowerGuard() override {
        Hold(false);
        if (window_) DestroyWindow(window_);
    }

    void Hold(bool hold) override {
        if (hold == held_) return;
        const EXECUTION_STATE state = hold ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
        if (SetThreadExecutionState(state) == 0) {
            wxLogTrace("usb", "The system's execution state could not be set (error %lu)",
                       GetLastError());
        }
        if (window_) {
            if (hold) {
                ShutdownBlockReasonCreate(window_, kWhy);
            } else {
                ShutdownBlockReasonDestroy(window_);
            }
        }
        held_ = hold;
        wxLogTrace("usb", hold ? "Holding off sleep and shutdown" : "Let sleep and shutdown go");
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_QUERYENDSESSION) {
            const auto* guard =
                reinterpret_cast<const WindowsPowerGuard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            return guard && guard->held_ ? FALSE : TRUE;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    HWND window_ = nullptr;
    bool held_ = false;
};

}  // namespace

std::unique_ptr<IPowerGuard> CreatePowerGuard() { return std::make_unique<WindowsPowerGuard>(); }
