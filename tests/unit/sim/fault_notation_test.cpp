// Faults written as text: what each text switches on, what a malformed one
// says, and that every fault reads back from the text it is written as.
#include "sim/fault_notation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tamby::sim {
namespace {

using namespace std::chrono_literals;

// Each row pairs a text with the same fault built in code, and then sends the parsed fault through
// FormatFault and ParseFault once more.
TEST(FaultNotationTest, ReadsEachKindOfFault) {
    struct Case {
        const char* text;
        Fault fault;
    };
    // A request without #N has occurrence 0. Versions are held in hundredths, so 2.15 is 215 and
    // 0.05 is 5, and result takes hexadecimal as well, 0x10 being 16. The rows with 4294967295 and
    // 18446744073709551615 sit at the top of 32 and 64 bits.
    const std::vector<Case> cases{
        {"xfr-data#3:result=5", Fault::WithResult({Request::XfrData, 3}, 5)},
        {"xfr-data#3:result=0x10", Fault::WithResult({Request::XfrData, 3}, 16)},
        {"erase#1:no-answer", Fault::NoAnswer({Request::Erase, 1})},
        {"qry-version:corrupt-crc", Fault::CorruptCrc({Request::QryVersion, 0})},
        {"ui-progress#2:wrong-length", Fault::WrongLength({Request::UiProgress, 2})},
        {"it-qry-info:wrong-version=3", Fault::WrongVersion({Request::ItQryInfo, 0}, 3)},
        {"xfr-data#10:leave-bus", Fault::LeaveBus({Request::XfrData, 10})},
        {"xfr-end:leave-bus=1500", Fault::LeaveBus({Request::XfrEnd, 0}, 1500ms)},
        {"ui-text#4294967295:slow=250", Fault::Slow({Request::UiText, 4294967295u}, 250ms)},
        {"reboot:stay-in-os-mode", Fault::StayInOsMode()},
        {"reboot#2:report-version=2.15/650", Fault::ReportVersion(215, 650, {Request::Reboot, 2})},
        {"reboot:report-version=0.05/0", Fault::ReportVersion(5, 0)},
        {"link-rate=1216000", Fault::LinkRate(1216000)},
        {"reboot-time=60000", Fault::RebootTime(60000)},
        {"control-slow=490", Fault::ControlSlow(490)},
        {"link-rate=18446744073709551615", Fault::LinkRate(18446744073709551615u)},
        {"max-message-size=512", Fault::MaxMessageSize(512)},
        {"erase-block-size=4096", Fault::EraseBlockSize(4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FaultParse parsed = ParseFault(c.text);
        // Fatal, because the optional is dereferenced below; the rows after a failing one are then
        // not tried.
        ASSERT_TRUE(parsed.fault) << parsed.error;
        EXPECT_EQ(parsed.error, "");
        // Describe() stands in for an equality test. The occurrence and the time away are compared
        // separately, so a difference there is caught whether or not the description mentions it.
        EXPECT_EQ(parsed.fault->Describe(), c.fault.Describe());
        EXPECT_EQ(parsed.fault->at.occurrence, c.fault.at.occurrence);
        EXPECT_EQ(parsed.fault->away, c.fault.away);

        // Written out and read back, it is the same fault.
        const std::string text = FormatFault(*parsed.fault);
        const FaultParse again = ParseFault(text);
        ASSERT_TRUE(again.fault) << text << ": " << again.error;
        EXPECT_EQ(again.fault->Describe(), c.fault.Describe());
        EXPECT_EQ(again.fault->away, c.fault.away);
    }
    // 205 splits into 2 and 05. The zero must be kept, since the reader refuses a version with a
    // single digit after the point, as in 2.1/650.
    EXPECT_EQ(FormatFault(Fault::ReportVersion(205, 7)), "reboot:report-version=2.05/7");
}

// Each row gives a piece of the expected message, enough to show that the right part of the text
// was blamed.
TEST(FaultNotationTest, AMalformedFaultSaysWhichPartIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Several rows sit one past a limit: #4294967296 and result=4294967296 exceed 32 bits,
    // 86400001 is a millisecond more than 24 hours, and 655.36 would be 65536 hundredths, too many
    // for 16 bits. #0 is refused although occurrence 0 exists in a Fault: it is written by leaving
    // #N out. The last rows have no colon, where the message depends on whether the word is a
    // setting, a fault, a request or none of them.
    const std::vector<Case> cases{
        {"", "empty fault"},
        {"xfr-dat#3:result=5", "unknown request \"xfr-dat\""},
        {":no-answer", "unknown request \"\""},
        {"xfr-data#0:no-answer", "bad step \"#0\": #N counts from 1"},
        {"xfr-data#x:no-answer", "bad step \"#x\": #N counts from 1"},
        {"xfr-data#:no-answer", "bad step \"#\": #N counts from 1"},
        {"xfr-data#4294967296:no-answer", "bad step \"#4294967296\""},
        {"xfr-data#-1:no-answer", "bad step \"#-1\""},
        {"xfr-data#3:resul=5", "unknown fault \"resul\""},
        {"xfr-data#3:", "unknown fault \"\""},
        {"xfr-data#3:result", "\"result\" needs a value: result=N"},
        {"xfr-data#3:result=", "bad value \"\" in \"result=\": a number from 0 to 4294967295"},
        {"xfr-data#3:result=4294967296", "bad value \"4294967296\""},
        {"xfr-data#3:result=-1", "bad value \"-1\""},
        {"xfr-data#3:result=+1", "bad value \"+1\""},
        {"xfr-data#3:result= 5", "bad value \" 5\""},
        {"xfr-data#3:result=5x", "bad value \"5x\""},
        {"xfr-data#3:result=0x", "bad value \"0x\""},
        {"erase:no-answer=1", "\"no-answer\" takes no value"},
        {"erase:slow=86400001", "bad value \"86400001\""},
        {"erase:leave-bus=soon", "bad value \"soon\""},
        {"reboot:report-version=2.15", "VERSION/BUILD, e.g. 2.10/600"},
        {"reboot:report-version=2.1/650", "bad value \"2.1/650\""},
        {"reboot:report-version=2.150/650", "bad value"},
        {"reboot:report-version=655.36/1", "bad value"},
        {"reboot:report-version=0x2.15/1", "bad value"},
        {"reboot:report-version=2.15/65536", "bad value"},
        {"reboot:report-version=/.15", "bad value"},
        {"xfr-data:link-rate=5", "\"link-rate\" is a setting, without a request: link-rate=BYTES"},
        {"link-rate", "\"link-rate\" needs a value"},
        {"link-rate=fast", "bad value \"fast\" in \"link-rate=fast\""},
        {"linkrate=5", "unknown setting \"linkrate\""},
        {"no-answer", "\"no-answer\" happens at a request: REQUEST[#N]:no-answer"},
        {"xfr-data#3", "\"xfr-data#3\" names a request but no fault: REQUEST[#N]:FAULT"},
        {"erase", "\"erase\" names a request but no fault"},
        {"xfr-dat#3", "\"xfr-dat\" is neither a request nor a setting"},
        {"bogus", "\"bogus\" is neither a request nor a setting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FaultParse parsed = ParseFault(c.text);
        EXPECT_FALSE(parsed.fault);
        // Searched for anywhere in the message, so a row may quote just its middle. An empty
        // string in a row would match everything.
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
}

// Runs the examples printed in the help through the parser, so a change of notation that leaves
// the help behind fails here.
TEST(FaultNotationTest, TheHelpsExamplesAreFaults) {
    std::istringstream help(FaultHelp());
    int examples = 0;
    for (std::string line; std::getline(help, line);) {
        const auto at = line.find("--fault ");
        // Lines with SPEC show the general form, not a fault that could be parsed.
        if (at == std::string::npos || line.find("SPEC") != std::string::npos) continue;
        // 8 is the length of "--fault " with its space. The extraction below stops at the next
        // blank, so explanatory text after the example is ignored.
        std::istringstream words(line.substr(at + 8));
        std::string text;
        words >> text;
        EXPECT_TRUE(ParseFault(text).fault) << text << ": " << ParseFault(text).error;
        ++examples;
    }
    // Guards against the loop matching nothing, for instance after a change of layout, and passing
    // without having checked an example.
    EXPECT_GE(examples, 3);
}

}  // namespace
}  // namespace tamby::sim
