/*
 * Checks a one-shot timer through a subclass that counts its expiries, first by calling the
 * notification directly, then by letting the event loop deliver it. Periods of 20000 ms belong to
 * timers that must not expire during a test, periods of 1 or 5 ms to ones that can.
 */
#include "comm/timeout_handler.h"

#include <gtest/gtest.h>

#include "tests/support/event_loop.h"

namespace {

class CCountingTimeout : public Torvin::Comm::CTimeoutHandler {
public:
    void OnTimeout() override { ++fired; }
    int fired = 0;
};

TEST(TimeoutHandler, NotificationCallsOnTimeout) {
    CCountingTimeout timer;
    EXPECT_TRUE(timer.StartTimeout(20000));
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_TRUE(timer.IsOneShot());
    timer.Notify();  // the 20 s have passed
    EXPECT_EQ(timer.fired, 1);
    timer.StopTimeout();
    EXPECT_FALSE(timer.IsRunning());
    timer.StopTimeout();  // stopping a stopped timer is harmless
}

TEST(TimeoutHandler, FiresOnceFromTheEventLoop) {
    CCountingTimeout timer;
    ASSERT_TRUE(timer.StartTimeout(1));
    EXPECT_TRUE(tamby::test::RunUntil([&] { return timer.fired > 0; }));
    // Runs the loop far past the 1 ms period, so a repeating timer would push the count above 1.
    tamby::test::RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(timer.fired, 1);
    EXPECT_FALSE(timer.IsRunning());
}

TEST(TimeoutHandler, StopAndRestartReplaceThePendingExpiry) {
    CCountingTimeout timer;
    ASSERT_TRUE(timer.StartTimeout(5));
    timer.StopTimeout();
    ASSERT_TRUE(timer.StartTimeout(5));
    ASSERT_TRUE(timer.StartTimeout(20000));  // restarted with the long period
    EXPECT_EQ(timer.GetInterval(), 20000);
    // At 50 ms, an expiry left over from either 5 ms start would have shown up in the count.
    tamby::test::RunFor(std::chrono::milliseconds(50));
    EXPECT_EQ(timer.fired, 0);
    EXPECT_TRUE(timer.IsRunning());
}

}  // namespace
