/*
 * Checks window classes, message posting and destruction. The compat layer hands work to a
 * dispatcher, which the fixture points at a GuiThread; Procedure then records every message it
 * gets along with the thread it ran on. Tests call Drain before they read the record, so that
 * messages already handed over have been handled. Setting the dispatcher to null holds messages
 * back until one is set again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/window_dispatch.h"
#include "compat/windows.h"

namespace {

// A GUI thread of the test's own: runs what the dispatcher hands it, in order.
class GuiThread {
public:
    GuiThread() : thread_([this] { Run(); }) {}
    ~GuiThread() {
        // An empty function is the stop mark for Run. It queues behind earlier work, so that work
        // still runs before the join returns.
        Post(nullptr);
        thread_.join();
    }
    void Post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_one();
    }
    // Returns once everything handed over so far has run.
    void Drain() {
        // Lives on this stack frame and is captured by reference, so the function must not return
        // before the posted work has set it.
        std::atomic<bool> done{false};
        Post([&] { done = true; });
        while (!done) std::this_thread::yield();
    }
    std::thread::id Id() const { return thread_.get_id(); }

private:
    void Run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The condition covers work posted before the wait began as well as spurious
                // wake-ups.
                ready_.wait(lock, [&] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!work) return;
            // Runs with the mutex released, so work may itself call Post without deadlocking.
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    // Declared last because members are built in order: Run starts at once and uses the mutex,
    // condition and queue above.
    std::thread thread_;
};

struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    std::thread::id thread;
};
// Guards received while Procedure may run. The tests read it without the lock, after Drain.
std::mutex receivedMutex;
std::vector<Received> received;

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(receivedMutex);
    received.push_back({window, message, wParam, std::this_thread::get_id()});
    return DefWindowProcA(window, message, wParam, lParam);
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is global and would otherwise carry messages over from the previous test.
        received.clear();
        WNDCLASSA windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = Procedure;
        windowClass.lpszClassName = "TestWindow";
        ASSERT_NE(RegisterClassA(&windowClass), 0);
        EXPECT_EQ(RegisterClassA(&windowClass), 0);
        EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
        tamby::compat::SetWindowDispatcher([this](std::function<void()> f) { gui.Post(f); });
    }
    void TearDown() override {
        // Cleared before draining, so that no new work reaches gui while the last of it finishes.
        tamby::compat::SetWindowDispatcher(nullptr);
        gui.Drain();
        // The lower-case spelling shows that class names match without regard to case. The call
        // succeeds only once no window of the class is left, so a test has to destroy what it
        // created.
        EXPECT_TRUE(UnregisterClassA("testwindow", nullptr));
    }
    HWND Create() {
        return CreateWindowA("TestWindow", "NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                             CW_USEDEFAULT, 200, 150, nullptr, nullptr, nullptr, nullptr);
    }
    GuiThread gui;
};

TEST_F(Windows, MessagesFromWorkerThreadsRunOnTheGuiThreadInPostOrder) {
    HWND window = Create();
    ASSERT_NE(window, nullptr);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([=] {
            for (int i = 0; i < kEach; ++i) {
                // The message number names the worker and wParam its sequence, so the receiver can
                // check order per worker.
                EXPECT_TRUE(PostMessageA(window, WM_USER + 1 + t, i, 0));
            }
        });
    }
    for (auto& w : workers) w.join();
    gui.Drain();
    ASSERT_EQ(received.size(), std::size_t{kThreads * kEach});
    std::vector<WPARAM> next(kThreads, 0);
    for (const Received& r : received) {
        EXPECT_EQ(r.thread, gui.Id());
        // WM_USER + 3, for example, belongs to worker 2. Messages of different workers may
        // interleave, but each worker's numbers must run 0, 1, 2 and so on without a gap.
        EXPECT_EQ(r.wParam, next[r.message - WM_USER - 1]++);
    }
    DestroyWindow(window);
}

TEST_F(Windows, BroadcastReachesEveryWindowAndDestroyedWindowsGetNothingMore) {
    HWND first = Create();
    HWND second = Create();
    tamby::compat::SetWindowDispatcher(nullptr);  // hold messages back
    // Together with the broadcast this leaves two messages waiting for second and one for first.
    PostMessageA(second, WM_USER, 1, 0);
    tamby::compat::BroadcastMessage(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_TRUE(DestroyWindow(second));  // gets WM_DESTROY at once, its queued messages dropped
    // Setting a dispatcher again is enough to release the held messages; no further post is
    // needed.
    tamby::compat::SetWindowDispatcher([this](std::function<void()> f) { gui.Post(f); });
    gui.Drain();
    // WM_DESTROY for second ran during DestroyWindow, ahead of the held broadcast to first.
    // Creating the windows recorded nothing.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].window, second);
    EXPECT_EQ(received[0].message, WM_DESTROY);
    EXPECT_EQ(received[1].window, first);
    EXPECT_EQ(received[1].message, WM_DEVICECHANGE);
    EXPECT_FALSE(PostMessageA(second, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(UnregisterClassA("TestWindow", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(first);
}

TEST_F(Windows, UnknownClassAndChildWindowsAreRefused) {
    EXPECT_EQ(CreateWindowA("Nope", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // A valid window of a registered class, so the refusal below is due to the child request and
    // not to a bad parent.
    HWND parent = Create();
    EXPECT_EQ(CreateWindowA("TestWindow", "", 0, 0, 0, 1, 1, parent, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_FALSE(CloseHandle(parent));  // windows are destroyed, not closed
    DestroyWindow(parent);
}

}  // namespace
