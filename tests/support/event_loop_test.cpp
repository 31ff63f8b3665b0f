/*
 * Checks that the loop helpers deliver timers and calls queued by another thread, and that a
 * condition that stays false ends at the limit.
 */
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/timer.h>

#include <thread>

using namespace std::chrono_literals;

TEST(EventLoop, RunsTimersAndCallAfterFromOtherThreads) {
    bool timerFired = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { timerFired = true; });
    timer.StartOnce(1);

    int calls = 0;
    std::thread worker([&] { wxTheApp->CallAfter([&] { ++calls; }); });
    // After the join the call is queued; it runs on this thread inside RunUntil, so calls needs no
    // lock.
    worker.join();

    EXPECT_TRUE(tamby::test::RunUntil([&] { return timerFired && calls == 1; }));
}

TEST(EventLoop, RunUntilGivesUpAtTheLimit) {
    EXPECT_FALSE(tamby::test::RunUntil([] { return false; }, 20ms));
}
