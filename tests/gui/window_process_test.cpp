// The window as a program: its session, started after the first frame,
// keeps the support log, and a stop signal ends it in order with 128 + the
// signal, as the terminal mode, the quit question open or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/unit/app/child_process.h"

// Last: its macros (None, Status, Bool) would rename what the others declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using tamby::test::ChildProcess;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the log holds `line`; false after a minute (a hang, not a
// slow machine).
bool WaitForLog(const fs::path& log, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Read(log).find(line) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The test's side of the X server: finds the program's windows and types on
// them through XTest, as a user's keyboard.
class Desktop {
public:
    // Other programs on the same display (other tests) open and close
    // windows while the tree is searched: a window gone between the listing
    // and the question is no error of this test, and Xlib's default handler
    // would end the process for it.
    Desktop() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {
        XSetErrorHandler([](Display*, XErrorEvent* error) {
            if (error->error_code != BadWindow) {
                ADD_FAILURE() << "X error " << int(error->error_code) << " on request "
                              << int(error->request_code);
            }
            return 0;
        });
    }
    bool Open() const { return display_ != nullptr; }

    // A mapped top-level window of `pid` titled `title`; 0 after a minute.
    Window WaitForWindow(const std::string& title, int pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (const Window found = Find(DefaultRootWindow(display_.get()), title, pid)) {
                return found;
            }
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void Press(Window window, KeySym key) {
        Display* d = display_.get();
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(d, key);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
    }

private:
    Window Find(Window window, const std::string& title, int pid) {
        Display* d = display_.get();
        if (Titled(window, title) && PidOf(window) == pid) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(d, window, &attributes) &&
                attributes.map_state == IsViewable) {
                return window;
            }
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, window, &root, &parent, &children, &count)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && !found; ++i) found = Find(children[i], title, pid);
        if (children) XFree(children);
        return found;
    }
    bool Titled(Window window, const std::string& title) {
        char* name = nullptr;
        if (!XFetchName(display_.get(), window, &name) || !name) return false;
        const bool same = title == name;
        XFree(name);
        return same;
    }
    long PidOf(Window window) {
        Display* d = display_.get();
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
        if (XGetWindowProperty(d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &left, &data) != Success ||
            !data) {
            return -1;
        }
        const long pid = items == 1 && format == 32 ? *reinterpret_cast<long*>(data) : -1;
        XFree(data);
        return pid;
    }

    std::unique_ptr<Display, decltype(&XCloseDisplay)> display_;
};

TEST(WindowProcess, AStopSignalEndsTheWindowInOrder) {
    const fs::path state =
        fs::temp_directory_path() / ("window_process_test_" + std::to_string(getpid()));
    tamby::test::ScopedEnv stateHome("XDG_STATE_HOME", state.string());
    const fs::path log = state / "tamby-update" / "tamby-update.log";
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove_all(state);
        ChildProcess window(TAMBY_UPDATE_DEMO_PATH, {}, ChildProcess::Display::Keep);
        // The window writes what it shows to its log: wait for the instrument
        // it found there (the demo plugs it in after a second).
        WaitForLog(log, "status: Your current OS is v2.10.");
        const std::string before = Read(log);
        ASSERT_NE(before.find("status: Your current OS is v2.10."), std::string::npos) << before;
        EXPECT_NE(before.find("Sorvel Tamby OS Update started"), std::string::npos) << before;
        EXPECT_NE(before.find("os: v2.14"), std::string::npos) << before;
        window.Signal(signal);
        EXPECT_EQ(window.Wait(), 128 + signal) << window.Err();
        // Nothing ran: nothing to complete.
        EXPECT_EQ(window.Err().find("Update interrupted"), std::string::npos) << window.Err();
    }
    fs::remove_all(state);
}

// A stop while the user reads the quit question: the question goes with the
// window, and the program ends with the interrupted update's text.
TEST(WindowProcess, AStopSignalEndsTheQuitQuestionToo) {
    const fs::path state =
        fs::temp_directory_path() / ("window_process_question_" + std::to_string(getpid()));
    tamby::test::ScopedEnv stateHome("XDG_STATE_HOME", state.string());
    const fs::path log = state / "tamby-update" / "tamby-update.log";
    fs::remove_all(state);
    Desktop desktop;
    ASSERT_TRUE(desktop.Open()) << "no X server";
    // A slow link keeps the update going while the question is open.
    ChildProcess window(TAMBY_UPDATE_DEMO_PATH, {"--fault", "link-rate=200000"},
                        ChildProcess::Display::Keep);
    ASSERT_TRUE(WaitForLog(log, "status: Your current OS is v2.10.")) << Read(log);
    const Window frame = desktop.WaitForWindow("Sorvel Tamby OS Update", window.Pid());
    ASSERT_NE(frame, 0u);
    // The Update button has the focus: Enter starts the update, Escape asks
    // to close the window.
    desktop.Press(frame, XK_Return);
    ASSERT_TRUE(WaitForLog(log, "status: Sending update...")) << Read(log);
    desktop.Press(frame, XK_Escape);
    ASSERT_NE(desktop.WaitForWindow("Sorvel Update Tool", window.Pid()), 0u);

    const auto signalled = std::chrono::steady_clock::now();
    window.Signal(SIGTERM);
    EXPECT_EQ(window.Wait(), 128 + SIGTERM) << window.Err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    std::cout << "SIGTERM to exit with the question open: " << took.count() << " ms\n";
    EXPECT_NE(
        window.Err().find("Update interrupted. Run tamby-update-demo again to complete it.\n"),
        std::string::npos)
        << window.Err();
    fs::remove_all(state);
}

}  // namespace
