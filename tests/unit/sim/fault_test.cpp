// Faults do what they say, at the step they are set for and no other.
#include <algorithm>
#include <chrono>
#include <functional>

#include "tests/support/test_port.h"
#include "tests/unit/sim/tamby_fixture.h"

namespace tamby::sim::test {
namespace {

using namespace std::chrono_literals;
using Kind = TranscriptEntry::Kind;

class FaultTest : public TambyFixture {};

// The host's port verdict on one answer: 0 for a good frame.
std::uint32_t Verdict(const Bytes& frame) {
    // A new port for each frame, so nothing left from an earlier frame can influence the verdict.
    tamby::test::CTestPort port;
    return port.Receive(frame);
}

// Sends the same query three times per case with the fault set for the second, so a[1] is the
// faulty answer and its neighbours show that the fault neither starts early nor lingers.
TEST_F(FaultTest, AnswerFaultsHitOnlyTheirStep) {
    struct Case {
        Fault fault;
        // Checks the three answers to QryVersion #1, #2 (the faulty one), #3.
        std::function<void(const std::vector<std::vector<Bytes>>&)> check;
    };
    // Reports a wrong number of answers but returns an empty frame, so the case goes on without
    // indexing an empty vector. ASSERT_EQ is no option in a lambda that returns a value.
    auto only = [](const std::vector<Bytes>& answers) {
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Bytes{} : answers[0];
    };
    // The port's verdict tells the damage apart: 2 for a bad CRC, 3 for a wrong length.
    const std::vector<Case> cases{
        {Fault::NoAnswer({Request::QryVersion, 2}),
         [](const auto& a) { EXPECT_TRUE(a[1].empty()); }},
        {Fault::CorruptCrc({Request::QryVersion, 2}),
         [&](const auto& a) { EXPECT_EQ(Verdict(only(a[1])), 2u); }},
        {Fault::WrongLength({Request::QryVersion, 2}),
         [&](const auto& a) { EXPECT_EQ(Verdict(only(a[1])), 3u); }},
        {Fault::WrongVersion({Request::QryVersion, 2}, 3),
         [&](const auto& a) {
             const Bytes frame = only(a[1]);
             EXPECT_EQ(Verdict(frame), 0u);  // well formed, but of another version
             EXPECT_EQ(U32At(frame, 8), 3u);
         }},
        {Fault::LeaveBus({Request::QryVersion, 2}, 40ms),
         [this](const auto& a) {
             EXPECT_TRUE(a[1].empty());
             ASSERT_EQ(host.departures.size(), 1u);
             EXPECT_EQ(host.departures[0], 40ms);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.Describe());
        host.frames.clear();
        host.departures.clear();
        // gtest calls SetUp once per test, so it is repeated here for each case. Otherwise the
        // query count would run on and #2 would already have passed in the second case.
        SetUp();
        tamby->AddFault(c.fault);
        std::vector<std::vector<Bytes>> answers;
        for (int i = 0; i < 3; ++i) {
            const std::size_t departures = host.departures.size();
            answers.push_back(Send(kCtrl, 0, 0));
            // After a departure the instrument has to be back on the bus before the next query, or
            // the third answer would be missing too.
            if (host.departures.size() > departures) Rejoin();
        }
        c.check(answers);
        for (int i : {0, 2}) EXPECT_EQ(Verdict(only(answers[i])), 0u) << "answer " << i;
        // Exactly one entry: the fault was noted when it struck and not for the other two queries.
        EXPECT_EQ(tamby->GetTranscript().Count(Kind::Fault), 1u);
    }
}

TEST_F(FaultTest, ResultFaultsFailTheStepWithoutItsEffect) {
    EnterUpdateMode();
    tamby->AddFault(Fault::WithResult({Request::Erase, 3}, 9));
    tamby->AddFault(Fault::WithResult({Request::UiBegin, 1}, 5));
    tamby->AddFault(Fault::WithResult({Request::QryVersionSpec, 1}, 3));
    for (std::uint32_t block = 0; block < 4; ++block) {
        // Occurrences count from 1 and blocks from 0, so the third erase is the one for block 2.
        EXPECT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(block)})), block == 2 ? 9u : 0u);
    }
    const Bytes store = tamby->StoreBytes();
    auto erased = [&](std::uint32_t block) {
        // With 4096-byte blocks, block 2 covers bytes 8192 to 12287. An erased byte reads 0xFF.
        return std::all_of(store.begin() + block * 4096, store.begin() + (block + 1) * 4096,
                           [](std::uint8_t b) { return b == 0xFF; });
    };
    // Means something only because block 2 holds data other than 0xFF before the test; block 3
    // shows that the erase after the failed one took effect.
    EXPECT_FALSE(erased(2)) << "the failed erase erased";
    EXPECT_TRUE(erased(3));
    EXPECT_EQ(Ask(kUi, 1, 0), Be32(5));
    EXPECT_FALSE(tamby->IsDisplayLent());
    // Status 3, with 0xFFFF in place of both version and build.
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0}), Cat({{3}, Be16(0xFFFF), Be16(0xFFFF)}));
}

TEST_F(FaultTest, EveryOccurrenceWhenTheStepSaysNone) {
    // Occurrence 0 matches each QryProtocol until the faults are cleared.
    tamby->AddFault(Fault::NoAnswer({Request::QryProtocol, 0}));
    EXPECT_TRUE(Send(kCtrl, 0, 2).empty());
    EXPECT_TRUE(Send(kCtrl, 0, 2).empty());
    // Requests are counted even when their answer is withheld.
    EXPECT_EQ(tamby->RequestCount(Request::QryProtocol), 2u);
    tamby->ClearFaults();
    EXPECT_EQ(Send(kCtrl, 0, 2).size(), 1u);
}

// The delay is the carrier's to keep: the instrument hands the answer over
// at once, marked late, and the next one on time.
TEST_F(FaultTest, SlowAnswersComeLate) {
    tamby->AddFault(Fault::Slow({Request::QryVersion, 1}, 24h));
    EXPECT_EQ(Send(kCtrl, 0, 0).size(), 1u);
    EXPECT_EQ(Send(kCtrl, 0, 0).size(), 1u);
    // The host stores the delay instead of waiting, which is why 24 hours cost the test nothing.
    EXPECT_EQ(host.delays, (std::vector<std::chrono::milliseconds>{24h, 0ms}));
}

TEST_F(FaultTest, StaysInItsOsModeAfterAReboot) {
    tamby->AddFault(Fault::StayInOsMode());
    Send(kCtrl, 0, 4, {kModeUpdate});
    Rejoin();
    EXPECT_EQ(tamby->Mode(), kModeOS);
    // Byte 4 of the version answer carries the mode, so the host is told the same as Mode()
    // reports.
    EXPECT_EQ(Ask(kCtrl, 0, 0)[4], kModeOS);
    EXPECT_EQ(Ask(kCtrl, 0, 2), (Bytes{1, 7, 0}));
}

TEST_F(FaultTest, ReportsAnotherVersionAfterTheRestart) {
    // Entering update mode is the first reboot, so the true 105 is still reported there; the
    // return to OS mode is the second, and from then on 300 and 17 appear.
    tamby->AddFault(Fault::ReportVersion(300, 17, {Request::Reboot, 2}));
    EnterUpdateMode();
    EXPECT_EQ(VendorValue(4), 105u);
    Send(kCtrl, 0, 4, {kModeOS});
    Rejoin();
    EXPECT_EQ(VendorValue(4), 300u);
    EXPECT_EQ(VendorValue(5), 17u);
    // Only the running firmware's report lies; the store is what it is.
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0}), Cat({{0}, Be16(210), Be16(600)}));
}

TEST_F(FaultTest, SettingsChangeWhatItReportsAndTakes) {
    tamby->AddFault(Fault::MaxMessageSize(64));
    tamby->AddFault(Fault::EraseBlockSize(8192));
    tamby->AddFault(Fault::LinkRate(1000));
    EXPECT_EQ(VendorValue(8), 64u);
    EXPECT_EQ(tamby->GetConfig().linkRate, 1000u);
    // A frame longer than its maximum is dropped.
    EXPECT_TRUE(Send(kCtrl, 0, 0, Bytes(64, 0)).empty());
    EnterUpdateMode();
    EXPECT_EQ(U32At(Ask(kIt, 1, 0), 10), 8192u);
    // Block 31 ends at 32 * 8192 = 262144 bytes and is the last one accepted; block 32 gets result
    // 2.
    EXPECT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(31)})), 0u);
    EXPECT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(32)})), 2u);
}

TEST_F(FaultTest, AnEraseBlockSizeOfZeroErasesNothing) {
    tamby->AddFault(Fault::EraseBlockSize(0));
    EnterUpdateMode();
    EXPECT_EQ(U32At(Ask(kIt, 1, 0), 10), 0u);
    // Even block 0 gets result 2, the code given to a block past the end.
    EXPECT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(0)})), 2u);
}

}  // namespace
}  // namespace tamby::sim::test
