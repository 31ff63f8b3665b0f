// The programs' options, each run as a process without a display: what
// they print where, and with which exit code. None of them opens a window
// (without a display, one would end the program with the toolkit's error).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/unit/app/child_process.h"

namespace tamby::test {
namespace {

enum class Stream { Out, Err };

// One run of a program and the answer it must give. A refusal has code 2 and a request for
// information code 0, so a program that could not be started, which RunToEnd reports as 127, fits
// neither.
struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    Stream stream;         // where the text goes; the other stream stays empty
    std::string expected;  // the start of what it prints there
};

// Runs each row of the table as its own process and checks the exit code, the start of the text on
// one stream and the silence of the other. To cover a new option or a new refusal, add a row; the
// loop below needs no change.
TEST(CommandLineTest, EachOptionAnswersWithoutADisplay) {
    const std::string real = TAMBY_UPDATE_PATH;
    const std::string demo = TAMBY_UPDATE_DEMO_PATH;
    // Only the first --bogus row compares the usage line and the hint after it in full. The other
    // refusals of this program stop at or within their own message, so a change to the usage text
    // touches few rows.
    const std::string badUsage =
        "Usage: tamby-update [--cli [--check] [--diagnose] [--wait SECONDS]] [--record FILE]\n";
    // Order matters in the rows that pair --help with --bogus: whichever comes first decides.
    // "--help --bogus" prints the help with code 0, while "--bogus --help" is refused with code 2.
    // The --wait rows sit just outside the accepted range, 0 below 1 and 86401 above 86400, and
    // add a fraction and a negative number. Where both "--option value" and "--option=value"
    // appear, the two spellings must be understood alike.
    const std::vector<Case> cases{
        {real, {"--help"}, 0, Stream::Out, "Usage: tamby-update [--cli"},
        {real, {"-h"}, 0, Stream::Out, "Usage: tamby-update [--cli"},
        {real, {"--help", "--bogus"}, 0, Stream::Out, "Usage: tamby-update [--cli"},
        {demo,
         {"--help"},
         0,
         Stream::Out,
         "Usage: tamby-update-demo [--cli [--check] [--diagnose] "
         "[--wait SECONDS]] [--record FILE] [--fault SPEC]... [--fast-timeouts]"},
        {demo, {"--fault", "help"}, 0, Stream::Out, "Faults of the virtual instrument"},
        {demo, {"--fault=help"}, 0, Stream::Out, "Faults of the virtual instrument"},

        {real,
         {"--bogus"},
         2,
         Stream::Err,
         "tamby-update: unknown option \"--bogus\"\n" + badUsage +
             "Run tamby-update --help for more.\n"},
        {real, {"--bogus", "--help"}, 2, Stream::Err, "tamby-update: unknown option \"--bogus\""},
        {real, {"-x"}, 2, Stream::Err, "tamby-update: unknown option \"-x\""},
        {real, {"image.bin"}, 2, Stream::Err, "tamby-update: unexpected argument \"image.bin\""},
        {real, {"--version=2"}, 2, Stream::Err, "tamby-update: --version takes no value"},
        {real, {"--cli=yes"}, 2, Stream::Err, "tamby-update: --cli takes no value"},
        {real, {"--check"}, 2, Stream::Err, "tamby-update: --check works only with --cli"},
        {real, {"--diagnose"}, 2, Stream::Err, "tamby-update: --diagnose works only with --cli"},
        {real,
         {"--cli", "--diagnose=1"},
         2,
         Stream::Err,
         "tamby-update: --diagnose takes no value"},
        {real, {"--wait", "5"}, 2, Stream::Err, "tamby-update: --wait works only with --cli"},
        {real,
         {"--cli", "--wait"},
         2,
         Stream::Err,
         "tamby-update: --wait needs a number of seconds"},
        {real,
         {"--cli", "--wait", "0"},
         2,
         Stream::Err,
         "tamby-update: --wait takes whole seconds from 1 to 86400, not \"0\""},
        {real, {"--cli", "--wait=86401"}, 2, Stream::Err, "tamby-update: --wait takes whole"},
        {real, {"--cli", "--wait", "1.5"}, 2, Stream::Err, "tamby-update: --wait takes whole"},
        {real, {"--cli", "--wait", "-3"}, 2, Stream::Err, "tamby-update: --wait takes whole"},
        {real, {"--cli", "--record"}, 2, Stream::Err, "tamby-update: --record needs a file name"},
        {demo, {"--record="}, 2, Stream::Err, "tamby-update-demo: --record needs a file name"},
        // The capture is made before anything runs: no window, no update.
        {real,
         {"--cli", "--record", "/nonexistent/tamby.pcap"},
         2,
         Stream::Err,
         "tamby-update: cannot record to /nonexistent/tamby.pcap: cannot open it: No such file"},
        {demo,
         {"--record=/nonexistent/tamby.pcap"},
         2,
         Stream::Err,
         "tamby-update-demo: cannot record to /nonexistent/tamby.pcap: cannot open it: No such "
         "file"},
        // The virtual instrument's options are the demo's alone.
        {real,
         {"--fault", "erase#1:no-answer"},
         2,
         Stream::Err,
         "tamby-update: unknown option \"--fault\""},
        {real,
         {"--fast-timeouts"},
         2,
         Stream::Err,
         "tamby-update: unknown option \"--fast-timeouts\""},
        {demo,
         {"--fault"},
         2,
         Stream::Err,
         "tamby-update-demo: --fault needs a fault (--fault help lists them)"},
        {demo,
         {"--cli", "--fault", "xfr-dat#3:result=5"},
         2,
         Stream::Err,
         "tamby-update-demo: --fault xfr-dat#3:result=5: unknown request \"xfr-dat\"\n"
         "Usage: tamby-update-demo"},
        {demo,
         {"--fault", "erase#1:no-answer", "--fault=xfr-data#3:result=x"},
         2,
         Stream::Err,
         "tamby-update-demo: --fault xfr-data#3:result=x: bad value \"x\""},
        {real, {"--replay", "x.pcap"}, 2, Stream::Err, "tamby-update: unknown option \"--replay\""},
        {demo, {"--replay"}, 2, Stream::Err, "tamby-update-demo: --replay needs a file name"},
        {demo,
         {"--cli", "--replay", "x.pcap", "--fault", "erase#1:no-answer"},
         2,
         Stream::Err,
         "tamby-update-demo: --fault has no instrument to act on with --replay"},
        {demo,
         {"--cli", "--replay=/nonexistent.pcap"},
         2,
         Stream::Err,
         "tamby-update-demo: --replay /nonexistent.pcap: "},
        {demo,
         {"--cli", "--image", "/nonexistent.bin"},
         2,
         Stream::Err,
         "tamby-update-demo: --image /nonexistent.bin: No such file or directory\n"},
        {demo,
         {"--fast-timeouts=1"},
         2,
         Stream::Err,
         "tamby-update-demo: --fast-timeouts takes no value"},
    };
    // The checks are EXPECTs, so a failing row does not hide the results of the rows after it.
    for (const Case& c : cases) {
        // The trace shows the command as typed, without its folder: a path ending in
        // "/tamby-update" with {"--cli", "--wait", "0"} gives "tamby-update --cli --wait 0".
        // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        std::string line = c.program.substr(c.program.rfind('/') + 1);
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        const Finished run = RunToEnd(c.program, c.args);
        EXPECT_EQ(run.code, c.code);
        // References are enough here, as `run` lives until the end of the round.
        const std::string& text = c.stream == Stream::Out ? run.out : run.err;
        const std::string& other = c.stream == Stream::Out ? run.err : run.out;
        // Only as many characters as expected are compared. If the program printed less, substr
        // returns what there is and the comparison fails; the full text is then added to the
        // failure.
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
        // An answer on the right stream is not enough: a stray warning on the other one fails the
        // row too.
        EXPECT_EQ(other, "");
    }
}

// Both programs must print exactly one line for --version, with their own file name in it.
TEST(CommandLineTest, VersionNamesTheProgramAndTheOsItCarries) {
    // The two paths are string literals; copying each into a std::string gives the loop rfind and
    // substr.
    for (const std::string program : {TAMBY_UPDATE_PATH, TAMBY_UPDATE_DEMO_PATH}) {
        const Finished run = RunToEnd(program, {"--version"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        const std::string name = program.substr(program.rfind('/') + 1);
        // regex_match has to cover the whole output, the final newline included, so extra text
        // before or after fails. "tamby-update 1.0.3 (OS image v2.14, build 648)" and a newline
        // would match; "v2.5" would not, as the minor number needs exactly two digits.
        EXPECT_TRUE(std::regex_match(
            run.out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+ \\(OS image v[0-9]+\\.[0-9]{2}, "
                                       "build [0-9]+\\)\n")))
            << run.out;
#ifndef TAMBY_OS_IMAGE_GIVEN
        // The exact version is checked only in builds that do not define TAMBY_OS_IMAGE_GIVEN;
        // with it defined, the pattern above is the whole check.
        EXPECT_NE(run.out.find("(OS image v2.14, build 648)"), std::string::npos) << run.out;
#endif
    }
}

}  // namespace
}  // namespace tamby::test
