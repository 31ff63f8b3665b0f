// The demo's instrument played back from captures made with --record: the
// kept ones, one made now, one edited, one that the program no longer meets.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/usbmon_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/unit/app/child_process.h"

namespace tamby::test {
namespace {

namespace fs = std::filesystem;

const std::string kDemo = TAMBY_UPDATE_DEMO_PATH;
const fs::path kKept = TAMBY_REPLAY_DIR;
const std::string kImage = (kKept / "image.bin").string();

class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path File(const std::string& name) const { return dir_ / name; }

private:
    const fs::path dir_ = fs::temp_directory_path() /
                          ("replay_test_" + std::to_string(getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ScopedEnv stateHome_{"XDG_STATE_HOME", dir_.string()};
};

// A copy of `from` whose completion record `frame` carries `data` from the
// first byte of its data on.
void EditRecord(const fs::path& from, const fs::path& to, std::size_t frame,
                const std::vector<std::uint8_t>& data) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(from.c_str(), error);
    ASSERT_NE(in, nullptr) << error;
    pcap_t* dead = pcap_open_dead(pcap_datalink(in), pcap_snapshot(in));
    pcap_dumper_t* out = pcap_dump_open(dead, to.c_str());
    ASSERT_NE(out, nullptr) << pcap_geterr(dead);
    pcap_pkthdr* header;
    const u_char* bytes;
    for (std::size_t n = 1; pcap_next_ex(in, &header, &bytes) == 1; ++n) {
        std::vector<u_char> record(bytes, bytes + header->caplen);
        if (n == frame) {
            ASSERT_GE(record.size(), 64 + data.size());
            std::copy(data.begin(), data.end(), record.begin() + 64);
        }
        pcap_dump(reinterpret_cast<u_char*>(out), header, record.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
    pcap_close(in);
}

// The completion of the last vendor request 4 (the OS version) in a capture.
std::size_t LastVersionAnswer(const fs::path& capture) {
    std::string error;
    const auto records = sim::ReadCapture(capture.string(), error);
    EXPECT_TRUE(records) << error;
    std::size_t found = 0;
    std::uint64_t asked = 0;
    for (const sim::UsbmonRecord& r : records.value_or(std::vector<sim::UsbmonRecord>{})) {
        if (r.type == 'S' && r.setup && r.setup->bmRequestType == 0xC0 && r.setup->bRequest == 4) {
            asked = r.id;
        } else if (r.type == 'C' && asked != 0 && r.id == asked) {
            found = r.frame;
            asked = 0;
        }
    }
    return found;
}

TEST_F(ReplayTest, KeptCapturesReplayWithTheTextsOfTheirRuns) {
    struct Case {
        std::string capture;
        int code;
        std::vector<std::string> texts;  // in this order on the output
        std::string error;
    };
    const std::vector<Case> cases{
        {"whole_update.pcap",
         0,
         {"Your current OS is v2.10.", "Rebooting to update mode...", "Sending update...",
          "Waiting for reboot to complete...", "Update completed successfully."},
         ""},
        {"refused_chunk.pcap",
         1,
         {"Your current OS is v2.10.", "Sending update..."},
         "ERROR: The instrument refused the update data (result 5).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        const Finished run =
            RunToEnd(kDemo, {"--cli", "--image", kImage, "--replay", (kKept / c.capture).string()});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(run.err, c.error);
        std::size_t at = 0;
        for (const std::string& text : c.texts) {
            at = run.out.find(text + "\n", at);
            ASSERT_NE(at, std::string::npos) << text << " in\n" << run.out;
        }
    }
}

// A whole update with the demo's own image, recorded and played back.
TEST_F(ReplayTest, ARecordedUpdateReplays) {
    const std::string capture = File("update.pcap").string();
    const Finished recorded = RunToEnd(kDemo, {"--cli", "--record", capture});
    ASSERT_EQ(recorded.code, 0) << recorded.err;
    const Finished replayed = RunToEnd(kDemo, {"--cli", "--replay", capture});
    EXPECT_EQ(replayed.code, 0) << replayed.err;
    EXPECT_NE(replayed.out.find("Update completed successfully.\n"), std::string::npos)
        << replayed.out;
}

// An owner's first-contact report with its capture: played back here, the
// capture gives the same report, the assumption that differs included.
TEST_F(ReplayTest, ADiagnoseCaptureGivesTheSameReport) {
    const std::string capture = File("diagnose.pcap").string();
    const Finished owner = RunToEnd(
        kDemo, {"--cli", "--diagnose", "--fault", "max-message-size=16", "--record", capture});
    ASSERT_EQ(owner.code, 1) << owner.err;
    const Finished here = RunToEnd(kDemo, {"--cli", "--diagnose", "--replay", capture});
    EXPECT_EQ(here.code, 1) << here.err;
    const std::string line = "  largest message at least 30 bytes: differs: 16 bytes\n";
    EXPECT_NE(here.out.find(line), std::string::npos) << here.out;
    // The same report, but for the times measured.
    const auto report = [](const std::string& out) {
        const auto from = out.find("The device profile against this instrument:");
        std::string text = out.substr(from == std::string::npos ? out.size() : from);
        const auto timing = text.find("  control requests answered");
        if (timing != std::string::npos) text.erase(timing, text.find('\n', timing) - timing);
        return text;
    };
    EXPECT_EQ(report(here.out), report(owner.out));
}

// The instrument's version after the restart, edited in the capture: the
// program's verification fails.
TEST_F(ReplayTest, AnEditedVersionReplyFailsTheVerification) {
    const fs::path kept = kKept / "whole_update.pcap";
    const std::size_t frame = LastVersionAnswer(kept);
    ASSERT_NE(frame, 0u);
    const fs::path edited = File("edited.pcap");
    EditRecord(kept, edited, frame, {213 & 0xFF, 213 >> 8});
    const Finished run = RunToEnd(kDemo, {"--cli", "--image", kImage, "--replay", edited.string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "ERROR: Update seems to have failed. Sorvel Tamby has version 213, build 648\n");
    EXPECT_NE(run.out.find("Waiting for reboot to complete...\n"), std::string::npos) << run.out;
}

// A program whose requests are not the capture's (here: it carries another
// image, so it erases more): the first that differs ends the run, named.
TEST_F(ReplayTest, TheFirstRequestThatDiffersEndsTheRun) {
    const Finished run =
        RunToEnd(kDemo, {"--cli", "--replay", (kKept / "whole_update.pcap").string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(
        run.err.starts_with("ERROR: The program's request differs from the capture at frame "))
        << run.err;
    EXPECT_NE(run.err.find("(bulk-out to endpoint 0x01, "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": expected "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", sent "), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Update completed"), std::string::npos) << run.out;

    // A file that is no capture is refused at once.
    const Finished bad = RunToEnd(kDemo, {"--cli", "--replay", kImage});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.err.starts_with("tamby-update-demo: --replay " + kImage + ": ")) << bad.err;
}

}  // namespace
}  // namespace tamby::test
