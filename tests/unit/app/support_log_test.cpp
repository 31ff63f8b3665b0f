/*
 * Checks the support log through the files it leaves and through what still reaches the wxLog
 * target behind it. The fixture makes a RecordingLog the active target, and a test then either
 * installs a CSupportLog in front of it or calls Write on one directly. Installing changes state
 * shared by the whole process, the active target and the "usb" trace mask, so the tests let the
 * log go before they look at what is left. The later tests cover rotation by size, places that
 * cannot or must not be written, and two instances sharing one file.
 */
#include "app/support_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/support_log_file.h"
#include "tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// passes for a missing file too.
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
    // Overriding DoLogRecord catches each record before wxLog formats it, so the tests compare
    // bare messages without a time or a level.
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
        // Clears what an earlier run left but does not create the folder: several tests rely on
        // the log making it. Tests that plant files there create it themselves.
        fs::remove_all(dir);
        previous = wxLog::SetActiveTarget(&recording);
    }
    void TearDown() override {
        // `recording` is a member and goes away with the fixture, so wxLog must not keep pointing
        // to it.
        wxLog::SetActiveTarget(previous);
        fs::remove_all(dir);
    }

    fs::path dir;
    RecordingLog recording;
    wxLog* previous = nullptr;
};

TEST_F(SupportLogTest, FollowsXdgStateHome) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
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
    // An unset, empty or relative XDG_STATE_HOME falls back to .local/state under the home folder;
    // only the absolute path is followed.
    for (const Case& c : cases) {
        tamby::test::ScopedEnv state("XDG_STATE_HOME", c.state);
        EXPECT_EQ(CSupportLog::DefaultPath(), c.path) << c.state.value_or("unset");
    }
}

// The log writes where it is without the user's login name.
TEST_F(SupportLogTest, WritesItsPathWithoutTheHomeFolder) {
    struct Case {
        std::optional<std::string> home;
        std::string path, shown;
    } cases[] = {
        {"/home/anna", "/home/anna/.local/state/tamby-update/tamby-update.log",
         "~/.local/state/tamby-update/tamby-update.log"},
        {"/home/anna/", "/home/anna/x.log", "~/x.log"},
        {"/home/anna", "/home/annabel/x.log", "/home/annabel/x.log"},
        {"/home/anna", "/var/tmp/x.log", "/var/tmp/x.log"},
        {"/", "/var/tmp/x.log", "/var/tmp/x.log"},
        {"", "/home/anna/x.log", "/home/anna/x.log"},
        {std::nullopt, "/home/anna/x.log", "/home/anna/x.log"},
    };
    // The home folder has to match up to a slash: a folder whose name merely begins with the same
    // letters is shown in full. A slash at the end of HOME makes no difference, and a HOME of "/"
    // shortens nothing.
    for (const Case& c : cases) {
        tamby::test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(PathWithoutHome(c.path), c.shown) << c.home.value_or("unset") << " " << c.path;
    }
}

TEST_F(SupportLogTest, KeepsShownTextsAndTheUsbTraceWithTheirTime) {
    const fs::path file = dir / "state" / "tamby-update" / "tamby-update.log";
    {
        // The log lives in this block only; its destructor has to undo Install, as Uninstall is
        // not called here.
        CSupportLog log(file.string());
        log.Install();
        CSupportLog::Shown("status", "Sending update...");
        CSupportLog::Shown("os", "v2.14");
        wxLogTrace("usb", "Slot %d: %s", 0, "Tamby");
        wxLogMessage("a message\nover two lines");
    }
    CSupportLog::Shown("status", "after the log went away");

    // The stamp is 23 characters and a space, 24 bytes in all, a width that the size sums further
    // down count on. Group 1 is the text after it.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
    std::vector<std::string> texts;
    for (const std::string& line : Lines(file)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
        texts.push_back(m[1]);
    }
    // The line break inside the message has become a space, so one record stays one line. The text
    // shown after the block is missing, as no log was installed by then.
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
    // The mask was set before the log came, so the log must leave it set when it goes.
    EXPECT_TRUE(wxLog::IsAllowedTraceMask("usb"));
    wxLog::RemoveTraceMask("usb");
    EXPECT_EQ(recording.records, std::vector<std::string>{"(usb) seen by both"});
    EXPECT_EQ(Lines(dir / "log").size(), 1u);
}

TEST_F(SupportLogTest, AFullLogBecomesThePreviousOneAndOnlyOneIsKept) {
    const fs::path file = dir / "tamby-update.log";
    const fs::path previousFile = dir / "tamby-update.log.1";
    // The cap is 1000 bytes. Ten lines of 95 make 950 and fit; the next has 24 + 23 + 70 + 1 = 118
    // and would make 1068, so the full file is moved aside before that line is written.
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
    // Two entries, the log and its ".1": older files do not pile up under further numbers.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A log that cannot be written is not written; nothing else changes.
TEST_F(SupportLogTest, AnUnwritableLogIsLeftOut) {
    fs::create_directories(dir);
    // A plain file where a folder is needed makes it impossible to create the log's path below it,
    // even for root.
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
    // One error for each of the two paths: the message still reaches the target behind the log,
    // and the shown text does not.
    EXPECT_EQ(recording.records, (std::vector<std::string>{"an error", "an error"}));
}

TEST_F(SupportLogTest, TheFileIsTheUsersAlone) {
    const fs::path file = dir / "tamby-update.log";
    // Write needs no Install. The temporary log is gone at the end of the statement, before the
    // permissions are read.
    CSupportLog(file.string()).Write("a line");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A planted link, a FIFO or another user's file in the log's place: nothing
// is written through it, and the trace says so once.
TEST_F(SupportLogTest, WhatIsNotTheUsersOwnFileIsNotWritten) {
    const fs::path target = dir / "elsewhere";
    const fs::path file = dir / "tamby-update.log";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* why;
    } cases[] = {
        {"symbolic link", [&] { fs::create_symlink(target, file); }, "cannot open it"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "cannot open it"},
        {"another owner",
         [&] {
             std::ofstream(file) << "theirs\n";
             // Giving a file to another user takes privileges, hence the hint on failure.
             ASSERT_EQ(chown(file.c_str(), geteuid() + 1, getegid()), 0)
                 << "needs to be root, or to own a file of another user";
         },
         "belongs to user"},
    };
    // The complaint is a "usb" trace; with the mask set beforehand, it also reaches `recording`.
    wxLog::AddTraceMask("usb");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(target) << "theirs\n";
        c.plant();
        // Start from nothing, so that the count below belongs to this case alone.
        recording.records.clear();
        {
            CSupportLog log(file.string());
            log.Install();
            CSupportLog::Shown("status", "first");
            CSupportLog::Shown("status", "second");
        }
        EXPECT_EQ(Read(target), "theirs\n");
        // Two texts were shown but only one record came: the reason is given once, not for each
        // line.
        ASSERT_EQ(recording.records.size(), 1u);
        EXPECT_NE(recording.records[0].find("The support log " + file.string() + " is not written"),
                  std::string::npos)
            << recording.records[0];
        EXPECT_NE(recording.records[0].find(c.why), std::string::npos) << recording.records[0];
    }
    wxLog::RemoveTraceMask("usb");
}

// Two programs logging at once, one of them rotating: every line is in one
// of the two files, whole, and the full file was rotated once.
TEST_F(SupportLogTest, TwoInstancesWritingAtOnceLoseNoLine) {
    const fs::path file = dir / "tamby-update.log";
    constexpr int kLines = 400;
    const std::string text(70, 'x');
    const std::size_t lineSize = 24 + 3 + 4 + 70 + 1;  // stamp, "w: ", number, text, newline
    fs::create_directories(dir);
    // Room for the lines of both and a few more: one rotation exactly.
    const std::uintmax_t cap = lineSize * (kLines * 2 - 10);
    std::vector<std::thread> writers;
    for (const char* who : {"a", "b"}) {
        writers.emplace_back([&, who] {
            // Each thread has its own CSupportLog and calls Write directly, as the active wxLog
            // target is one for the whole process.
            CSupportLog log(file.string(), cap);
            for (int i = 0; i < kLines; ++i) {
                // Four digits and the terminating zero. The fixed width keeps all lines equally
                // long, which the exact count of rotated lines depends on.
                char number[5];
                std::snprintf(number, sizeof number, "%04d", i);
                log.Write(std::string(who) + ": " + number + text);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();

    std::vector<std::string> lines = Lines(dir / "tamby-update.log.1");
    const std::size_t rotated = lines.size();
    for (const std::string& line : Lines(file)) lines.push_back(line);
    EXPECT_EQ(rotated, std::size_t{kLines * 2 - 10});
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        // getline drops the newline, hence the + 1. A line torn or mixed with another one would
        // have a different length.
        ASSERT_EQ(line.size() + 1, lineSize) << line;
        // Without its stamp, a line is unique by writer and number, such as "a: 0007" and the
        // text, so a lost or doubled line cannot be masked by another: the set must reach 800.
        seen.insert(line.substr(24));
    }
    EXPECT_EQ(seen.size(), std::size_t{kLines * 2});
}

}  // namespace
