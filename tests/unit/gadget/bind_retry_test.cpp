/*
 * Checks the waits between bind attempts, which grow from 250 ms to a ceiling of 4000 ms and stop
 * once kBindAttempts have failed.
 */
#include "sim/gadget/bind_retry.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

using namespace std::chrono_literals;

TEST(BindRetry, AFailedBindIsTriedAgainForAboutAMinute) {
    EXPECT_EQ(BindRetryDelay(1), 250ms);
    EXPECT_EQ(BindRetryDelay(2), 500ms);
    EXPECT_EQ(BindRetryDelay(5), 4000ms);
    EXPECT_EQ(BindRetryDelay(kBindAttempts - 1), 4000ms);
    EXPECT_EQ(BindRetryDelay(kBindAttempts), std::nullopt);
    std::chrono::milliseconds total{0};
    // The loop ends at the first nullopt, which converts to false.
    for (int failures = 1; const auto delay = BindRetryDelay(failures); ++failures) total += *delay;
    EXPECT_GT(total, 30s);
    EXPECT_LT(total, 2min);
}

}  // namespace
}  // namespace tamby::sim
