// The window as a program: its session, started after the first frame,
// keeps the support log, and a stop signal ends it in order with 128 + the
// signal, as the terminal mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/unit/app/child_process.h"

namespace {

namespace fs = std::filesystem;
using tamby::test::ChildProcess;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowProcess, AStopSignalEndsTheWindowInOrder) {
    const fs::path state = fs::temp_directory_path() / ("window_process_test_" +
                                                        std::to_string(getpid()));
    tamby::test::ScopedEnv stateHome("XDG_STATE_HOME", state.string());
    const fs::path log = state / "tamby-update" / "tamby-update.log";
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove_all(state);
        ChildProcess window(TAMBY_UPDATE_DEMO_PATH, {}, ChildProcess::Display::Keep);
        // The window writes what it shows to its log: wait for the instrument
        // it found there (the demo plugs it in after a second).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Read(log).find("status: Your current OS is v2.10.") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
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

}  // namespace
