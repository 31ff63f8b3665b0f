/*
 * Pins a three-way decision: with no I/O pending the answer is done whatever the time, while
 * pending I/O waits until the grace is reached and is cancelled exactly there.
 */
#include "sim/gadget/shutdown_drain.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownDrain, TheShutdownWaitsForItsIoAtMostItsGrace) {
    EXPECT_EQ(ShutdownDrain(false, 0s), Drain::Done);
    EXPECT_EQ(ShutdownDrain(false, 1h), Drain::Done);
    EXPECT_EQ(ShutdownDrain(true, 0s), Drain::Wait);
    EXPECT_EQ(ShutdownDrain(true, kShutdownGrace - 1ms), Drain::Wait);
    EXPECT_EQ(ShutdownDrain(true, kShutdownGrace), Drain::Cancel);
}

}  // namespace
}  // namespace tamby::sim
