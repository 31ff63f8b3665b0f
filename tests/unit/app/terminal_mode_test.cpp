// The update from a terminal, on the demo's virtual instrument, as a user
// runs it: the exit codes, the texts in their order, failures on stderr.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gui/mock_logind.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/app/child_process.h"

namespace tamby::test {
namespace {

namespace fs = std::filesystem;

const std::string kDemo = TAMBY_UPDATE_DEMO_PATH;

// Each line of `expected` is in `text`, in this order.
::testing::AssertionResult InOrder(const std::string& text,
                                   const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const auto found = text.find(line + "\n", at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "\"" << line << "\" missing or out of order in\n"
                   << text;
        }
        at = found + line.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

// Each test keeps its support log in a folder of its own.
class TerminalModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(state_);
        fs::create_directories(state_);
    }
    void TearDown() override { fs::remove_all(state_); }
    fs::path LogFile() const { return state_ / "tamby-update" / "tamby-update.log"; }

private:
    const fs::path state_ =
        fs::temp_directory_path() /
        ("terminal_mode_test_" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    tamby::test::ScopedEnv stateHome_{"XDG_STATE_HOME", state_.string()};
};

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(TerminalModeTest, AWholeUpdate) {
    const Finished run = RunToEnd(kDemo, {"--cli"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(InOrder(
        run.out,
        {"This program installs OS v2.14.", "Please connect your Sorvel Tamby to the USB port.",
         "Your current OS is v2.10.", "Rebooting to update mode...", "Freeing space for update...",
         "Progress: 100 %", "Sending update...", "Progress: 10 %", "Progress: 50 %",
         "Progress: 100 %", "Restarting...", "Waiting for reboot to complete...",
         "Update completed successfully."}));
    // Said once, though the engine says it again when the instrument reboots.
    EXPECT_EQ(run.out.find("Please connect"), run.out.rfind("Please connect"));
}

TEST_F(TerminalModeTest, CheckOnlyComparesTheVersions) {
    const Finished run = RunToEnd(kDemo, {"--cli", "--check"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(InOrder(run.out, {"This program installs OS v2.14.", "Your current OS is v2.10.",
                                  "An update would bring it to OS v2.14."}));
    EXPECT_EQ(run.out.find("Rebooting"), std::string::npos) << run.out;
}

TEST_F(TerminalModeTest, FailuresEndWithTheirTextOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--cli", "--fault", "xfr-data#3:result=5"},
         "ERROR: The instrument refused the update data (result 5).\n"},
        // The instrument is silent where the engine or the transfer waits:
        // 2 s instead of 20.
        {{"--cli", "--fast-timeouts", "--fault", "qry-version#1:no-answer"},
         "ERROR: Timeout: No reply from synth\n"},
        {{"--cli", "--fast-timeouts", "--fault", "erase#1:no-answer"},
         "ERROR: Timeout: No reply from synth\n"},
        {{"--cli", "--fault", "xfr-data#10:leave-bus"}, "ERROR: Lost contact with instrument\n"},
        {{"--cli", "--fault", "reboot:stay-in-os-mode"},
         "ERROR: Synth is still not in update mode after reboot.\n"},
        // Refused before the update starts: the run ends there.
        {{"--cli", "--fault", "max-message-size=16"},
         "ERROR: The instrument's message size (16 bytes) is too small.\n"},
        // Faults of its USB side: a silent identification, a halted pipe.
        {{"--cli", "--fault", "control-silent"},
         "ERROR: The Sorvel Tamby does not answer. Unplug it and plug it in again.\n"},
        {{"--cli", "--fault", "erase#1:stall-bulk-out"},
         "CITProtocol::OnError 20 (Bulk pipe write failed: The device did not carry out the "
         "request.)\nCtrlProtocol::OnError 20 (Bulk pipe write failed: The device did not carry "
         "out the request.)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Finished run = RunToEnd(kDemo, c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    }
}

// The first-contact report: every assumption of the device profile against
// the instrument, without changing it, and its descriptors.
TEST_F(TerminalModeTest, DiagnoseChecksTheProfileAndChangesNothing) {
    struct Case {
        std::vector<std::string> faults;
        int code;
        std::string line;  // the one that differs; empty: none does
    };
    const std::vector<Case> cases{
        {{}, 0, ""},
        {{"max-message-size=16"}, 1, "  largest message at least 30 bytes: differs: 16 bytes\n"},
        {{"control-silent"},
         1,
         "  control requests answered within 500 ms: differs: request c1 09 (value 0000, index "
         "0000) timed out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args{"--cli", "--diagnose"};
        for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
        const Finished run = RunToEnd(kDemo, args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_TRUE(
            InOrder(run.out,
                    {"The device profile against this instrument:", "  vendor id 1209: holds",
                     "  product id 0005: holds", "  back after a reboot: not seen",
                     "Its descriptors:", "      bInterfaceClass       255 Vendor Specific Class"}));
        if (c.line.empty()) {
            EXPECT_EQ(run.out.find("differs"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("  largest message at least 30 bytes: holds (16384 bytes)\n"),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("differs"), run.out.rfind("differs")) << run.out;
        }
        // It changed nothing, and the serial number it lists (once read)
        // stays out of the support log.
        EXPECT_EQ(run.out.find("Rebooting"), std::string::npos) << run.out;
        if (c.faults.empty()) {
            EXPECT_NE(run.out.find("  iSerial                 3 TB0001234\n"), std::string::npos);
        }
        EXPECT_EQ(Read(LogFile()).find("TB0001234"), std::string::npos);
    }
    // Without an instrument.
    const Finished none = RunToEnd(TAMBY_UPDATE_PATH, {"--cli", "--diagnose", "--wait", "1"});
    EXPECT_EQ(none.code, 3) << none.out << none.err;
    EXPECT_EQ(none.out.find("holds"), std::string::npos) << none.out;
}

TEST_F(TerminalModeTest, NoInstrumentInTime) {
    // The real program: whatever is on this machine's USB, no Tamby.
    const Finished run = RunToEnd(TAMBY_UPDATE_PATH, {"--cli", "--wait", "1"});
    EXPECT_EQ(run.code, 3);
    // On a machine without USB it says so at once.
    EXPECT_TRUE(run.err == "ERROR: No Sorvel Tamby connected within 1 second.\n" ||
                run.err.starts_with("ERROR: USB is not available on this system ("))
        << run.err;
    EXPECT_TRUE(InOrder(run.out, {"Please connect your Sorvel Tamby to the USB port."}));
}

TEST_F(TerminalModeTest, AReaderThatGoesAwayDoesNotEndTheUpdate) {
    ChildProcess child(kDemo, {"--cli"});
    ASSERT_TRUE(child.WaitForLine("Your current OS is v2.10."));
    child.CloseOutput();
    EXPECT_EQ(child.Wait(), 0) << child.Err();
}

// Ctrl-C, a `kill` or `timeout`, an SSH session that drops: each ends the
// update in order, with the text, and 128 + the signal, while data goes out
// or while the instrument reboots.
TEST_F(TerminalModeTest, InterruptedUpdateSaysHowToComplete) {
    struct Case {
        int signal;
        std::vector<std::string> args;
        std::string when;
    };
    // A slow link keeps the transfer going while the signal comes; a slow
    // reboot the wait for it.
    const std::vector<std::string> slowLink{"--cli", "--fault", "link-rate=200000"};
    const std::vector<std::string> slowReboot{"--cli", "--fault", "reboot-time=60000"};
    const Case cases[] = {
        {SIGINT, slowLink, "Sending update..."},
        {SIGTERM, slowLink, "Sending update..."},
        {SIGHUP, slowLink, "Sending update..."},
        {SIGTERM, slowReboot, "Rebooting to update mode..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signal << " at " << c.when);
        ChildProcess child(kDemo, c.args);
        ASSERT_TRUE(child.WaitForLine(c.when)) << child.Out();
        child.Signal(c.signal);
        EXPECT_EQ(child.Wait(), 128 + c.signal);
        EXPECT_EQ(child.Err(), "Update interrupted. Run tamby-update-demo again to complete it.\n");
        EXPECT_EQ(child.Out().find("Update completed"), std::string::npos);
        EXPECT_TRUE(
            InOrder(Read(LogFile()),
                    {c.when, "Update interrupted. Run tamby-update-demo again to complete it."}));
    }
}

// `nohup`: a hangup the program was started to ignore stays ignored, during
// the update and as it ends.
TEST_F(TerminalModeTest, AnIgnoredHangupStaysIgnored) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &before);
    ChildProcess child(kDemo, {"--cli"});
    sigaction(SIGHUP, &before, nullptr);
    ASSERT_TRUE(child.WaitForLine("Sending update...")) << child.Out();
    child.Signal(SIGHUP);
    ASSERT_TRUE(child.WaitForLine("Update completed successfully.")) << child.Out();
    // While the session ends and after.
    child.Signal(SIGHUP);
    EXPECT_EQ(child.Wait(), 0) << child.Err();
    EXPECT_EQ(child.Err(), "");
}

// The support log holds the run, as the window's does.
TEST_F(TerminalModeTest, TheSupportLogHoldsTheRun) {
    const Finished run = RunToEnd(kDemo, {"--cli"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string log = Read(LogFile());
    EXPECT_TRUE(InOrder(log, {"Sorvel Tamby OS Update started", "os: v2.14",
                              "status: Your current OS is v2.10.", "status: Sending update...",
                              "status: Update completed successfully."}))
        << log;
    EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Sleep and shutdown wait while the update runs, through the same lock as
// the window's, and only then.
TEST_F(TerminalModeTest, TheLockIsHeldWhileTheUpdateRuns) {
    tamby::gui_test::MockLogind logind;
    ASSERT_TRUE(logind.Ready()) << logind.Error();
    tamby::test::ScopedEnv trace("WXTRACE", "usb");
    ChildProcess child(kDemo, {"--cli", "--fault", "link-rate=2000000"});
    ASSERT_TRUE(child.WaitForLine("Sending update...")) << child.Out();
    using Inhibitor = tamby::gui_test::MockLogind::Inhibitor;
    const std::vector<Inhibitor> ours{
        {"sleep:shutdown", "Sorvel Tamby OS Update", "Updating the instrument's OS", "block"}};
    // Taken when the update began; the bus may still be on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logind.Inhibitors() != ours && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(logind.Inhibitors(), ours);
    ASSERT_EQ(child.Wait(), 0) << child.Err();
    EXPECT_TRUE(logind.Inhibitors().empty());
    const std::string err = child.Err();
    const auto held = err.find("Holding the sleep and shutdown inhibitor lock");
    ASSERT_NE(held, std::string::npos) << err;
    EXPECT_NE(err.find("Released the sleep and shutdown inhibitor lock", held), std::string::npos);
}

// `--wait` bounds the wait for an instrument to appear, not its reboots:
// one that takes longer to restart than that is still waited for.
TEST_F(TerminalModeTest, ARebootLongerThanTheWaitIsWaitedFor) {
    // The demo's instrument comes a second after start.
    const Finished run = RunToEnd(kDemo, {"--cli", "--wait", "2", "--fault", "reboot-time=4000"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(InOrder(run.out, {"Restarting...", "Waiting for reboot to complete...",
                                  "Update completed successfully."}));
}

}  // namespace
}  // namespace tamby::test
