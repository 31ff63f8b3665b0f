#include "app/support_log.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(Read(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps every record it is handed.
class RecordingLog : public wxLog {
public:
    std::vector<std::string> records;

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
        records.push_back(message.utf8_string());
    }
};

class SupportLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("support_log_test_" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        previous = wxLog::SetActiveTarget(&recording);
    }
    void TearDown() override {
        wxLog::SetActiveTarget(previous);
        fs::remove_all(dir);
    }

    fs::path dir;
    RecordingLog recording;
    wxLog* previous = nullptr;
};

TEST_F(SupportLogTest, FollowsXdgStateHome) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Case {
        std::optional<std::string> state;  // nullopt: unset
        std::string path;
    } cases[] = {
        {"/var/tmp/state", "/var/tmp/state/tamby-update/tamby-update.log"},
        {std::nullopt, home + "/.local/state/tamby-update/tamby-update.log"},
        {"", home + "/.local/state/tamby-update/tamby-update.log"},
        {"relative/state", home + "/.local/state/tamby-update/tamby-update.log"},
    };
    for (const Case& c : cases) {
        tamby::test::ScopedEnv state("XDG_STATE_HOME", c.state);
        EXPECT_EQ(CSupportLog::DefaultPath(), c.path) << c.state.value_or("unset");
    }
}

TEST_F(SupportLogTest, KeepsShownTextsAndTheUsbTraceWithTheirTime) {
    const fs::path file = dir / "state" / "tamby-update" / "tamby-update.log";
    {
        CSupportLog log(file.string());
        log.Install();
        CSupportLog::Shown("status", "Sending update...");
        CSupportLog::Shown("os", "v2.14");
        wxLogTrace("usb", "Slot %d: %s", 0, "Tamby");
        wxLogMessage("a message\nover two lines");
    }
    CSupportLog::Shown("status", "after the log went away");

    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
    std::vector<std::string> texts;
    for (const std::string& line : Lines(file)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
        texts.push_back(m[1]);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"status: Sending update...", "os: v2.14",
                                        "(usb) Slot 0: Tamby", "info: a message over two lines"}));
    // The folders are the user's own.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The log target it stood in front of still hears everything but the
    // trace that only the support log asked for.
    EXPECT_EQ(recording.records, std::vector<std::string>{"a message\nover two lines"});
    EXPECT_EQ(wxLog::GetActiveTarget(), &recording);
    EXPECT_FALSE(wxLog::IsAllowedTraceMask("usb"));
}

TEST_F(SupportLogTest, TheUsbTraceTheUserAskedForStillReachesThem) {
    wxLog::AddTraceMask("usb");
    {
        CSupportLog log((dir / "log").string());
        log.Install();
        wxLogTrace("usb", "seen by both");
    }
    EXPECT_TRUE(wxLog::IsAllowedTraceMask("usb"));
    wxLog::RemoveTraceMask("usb");
    EXPECT_EQ(recording.records, std::vector<std::string>{"(usb) seen by both"});
    EXPECT_EQ(Lines(dir / "log").size(), 1u);
}

TEST_F(SupportLogTest, AFullLogBecomesThePreviousOneAndOnlyOneIsKept) {
    const fs::path file = dir / "tamby-update.log";
    const fs::path previousFile = dir / "tamby-update.log.1";
    CSupportLog log(file.string(), 1000);
    const std::string text(70, 'x');  // lines of 24 + 70 + 1 bytes
    for (int i = 0; i < 10; ++i) log.Write(text);
    EXPECT_EQ(fs::file_size(file), 950u);
    EXPECT_FALSE(fs::exists(previousFile));

    log.Write("first of the next file " + text);
    EXPECT_EQ(fs::file_size(previousFile), 950u);
    EXPECT_EQ(Lines(file).size(), 1u);

    for (int i = 0; i < 20; ++i) log.Write("line " + std::to_string(i) + " " + text);
    EXPECT_LE(fs::file_size(file), 1000u);
    EXPECT_LE(fs::file_size(previousFile), 1000u);
    EXPECT_EQ(Read(previousFile).find("first of the next file"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A log that cannot be written is not written; nothing else changes.
TEST_F(SupportLogTest, AnUnwritableLogIsLeftOut) {
    fs::create_directories(dir);
    std::ofstream(dir / "a file") << "not a folder";
    for (const std::string& path :
         {(dir / "a file" / "tamby-update.log").string(), std::string()}) {
        SCOPED_TRACE(path);
        CSupportLog log(path);
        log.Install();
        CSupportLog::Shown("status", "ERROR: something");
        wxLogError("an error");
        log.Uninstall();
    }
    EXPECT_EQ(Read(dir / "a file"), "not a folder");
    EXPECT_EQ(recording.records, (std::vector<std::string>{"an error", "an error"}));
}

}  // namespace
