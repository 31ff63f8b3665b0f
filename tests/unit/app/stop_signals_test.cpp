// The watch on the stop signals: what it delivers, what it leaves alone, and
// what each signal does once it ends.
#include "app/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "tests/support/event_loop.h"

namespace {

void Elsewhere(int) {}

using Handler = void (*)(int);

Handler Disposition(int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

void SetDisposition(int signal, Handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Each test leaves the three signals as it found them.
class StopSignals : public ::testing::Test {
protected:
    void SetUp() override {
        for (const int signal : kSignals) saved_.push_back(Disposition(signal));
    }
    void TearDown() override {
        WatchStopSignals(nullptr);
        for (std::size_t i = 0; i < saved_.size(); ++i) SetDisposition(kSignals[i], saved_[i]);
    }
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

private:
    std::vector<Handler> saved_;
};

TEST_F(StopSignals, EndingTheWatchGivesEachSignalBackAsItWas) {
    const Handler before[] = {SIG_DFL, SIG_IGN, &Elsewhere};
    // Each disposition on each signal, across the three of them.
    for (int shift = 0; shift < 3; ++shift) {
        SCOPED_TRACE(shift);
        for (int i = 0; i < 3; ++i) SetDisposition(kSignals[i], before[(i + shift) % 3]);
        WatchStopSignals([](int) {});
        for (int i = 0; i < 3; ++i) {
            const Handler expected = before[(i + shift) % 3];
            // Watched, but for the ignored one.
            EXPECT_EQ(Disposition(kSignals[i]) == expected, expected == SIG_IGN) << kSignals[i];
        }
        WatchStopSignals(nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Disposition(kSignals[i]), before[(i + shift) % 3]) << kSignals[i];
        }
    }
}

// `nohup`: a hangup the program was told to ignore stays ignored, while the
// others still stop it.
TEST_F(StopSignals, AnIgnoredSignalStaysIgnored) {
    SetDisposition(SIGHUP, SIG_IGN);
    std::vector<int> seen;
    WatchStopSignals([&](int signal) { seen.push_back(signal); });
    EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    ASSERT_TRUE(tamby::test::RunUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<int>{SIGTERM});
    WatchStopSignals(nullptr);
    EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
}

// The first signal asks for an orderly end; one more, while the program
// closes, ends it at once, whichever of the three it is.
TEST_F(StopSignals, ASecondSignalEndsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<int, int> cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGINT}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(testing::Message() << first << " then " << second);
        EXPECT_EXIT(
            {
                for (const int signal : kSignals) SetDisposition(signal, SIG_DFL);
                bool stopping = false;
                WatchStopSignals([&](int) { stopping = true; });
                std::raise(first);
                if (!tamby::test::RunUntil([&] { return stopping; })) std::_Exit(2);
                std::raise(second);
                std::_Exit(0);
            },
            testing::KilledBySignal(second), "");
    }
}

}  // namespace
