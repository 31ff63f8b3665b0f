// The update from a terminal, on the demo's virtual instrument, as a user
// runs it: the exit codes, the texts in their order, failures on stderr.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/unit/app/child_process.h"

namespace tamby::test {
namespace {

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

TEST(TerminalModeTest, AWholeUpdate) {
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

TEST(TerminalModeTest, CheckOnlyComparesTheVersions) {
    const Finished run = RunToEnd(kDemo, {"--cli", "--check"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(InOrder(run.out, {"This program installs OS v2.14.", "Your current OS is v2.10.",
                                  "An update would bring it to OS v2.14."}));
    EXPECT_EQ(run.out.find("Rebooting"), std::string::npos) << run.out;
}

TEST(TerminalModeTest, FailuresEndWithTheirTextOnStderr) {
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

TEST(TerminalModeTest, NoInstrumentInTime) {
    // The real program: whatever is on this machine's USB, no Tamby.
    const Finished run = RunToEnd(TAMBY_UPDATE_PATH, {"--cli", "--wait", "1"});
    EXPECT_EQ(run.code, 3);
    // On a machine without USB it says so at once.
    EXPECT_TRUE(run.err == "ERROR: No Sorvel Tamby connected within 1 second.\n" ||
                run.err.starts_with("ERROR: USB is not available on this system ("))
        << run.err;
    EXPECT_TRUE(InOrder(run.out, {"Please connect your Sorvel Tamby to the USB port."}));
}

TEST(TerminalModeTest, AReaderThatGoesAwayDoesNotEndTheUpdate) {
    ChildProcess child(kDemo, {"--cli"});
    ASSERT_TRUE(child.WaitForLine("Your current OS is v2.10."));
    child.CloseOutput();
    EXPECT_EQ(child.Wait(), 0) << child.Err();
}

TEST(TerminalModeTest, InterruptedUpdateSaysHowToComplete) {
    // A slow link keeps the transfer going while the user presses Ctrl-C.
    ChildProcess child(kDemo, {"--cli", "--fault", "link-rate=200000"});
    ASSERT_TRUE(child.WaitForLine("Sending update...")) << child.Out();
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 130);
    EXPECT_EQ(child.Err(), "Update interrupted. Run tamby-update-demo again to complete it.\n");
    EXPECT_EQ(child.Out().find("Update completed"), std::string::npos);
}

}  // namespace
}  // namespace tamby::test
