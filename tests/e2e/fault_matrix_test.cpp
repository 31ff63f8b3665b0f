// Every step of an update's conversation against every fault an instrument
// can show there, on the whole stack: the program must end in the expected
// state with the expected text, send nothing after it failed, never claim a
// success the instrument's store and version do not bear out, never hang
// (reply timers are fired here, not waited for), and leave the instrument in
// a state from which a fresh start of the program updates it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/fault_plan.h"
#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"

namespace tamby::test {
namespace {

using sim::Fault;
using sim::Request;
using sim::Step;
using State = CUpdateEngine::State;
using Kind = sim::TranscriptEntry::Kind;

constexpr std::uint16_t kOldVersion = 210, kOldBuild = 600;
constexpr std::uint16_t kNewVersion = 214, kNewBuild = 649;

const char* const kTimeout = "ERROR: Timeout: No reply from synth";
// The port has dropped the device record by the time it reports the close.
const char* const kLostContact = "ERROR: Lost contact with instrument";
const char* const kNotInUpdateMode = "ERROR: Synth is still not in update mode after reboot.";
// Texts ending in "(" are matched as prefixes: the port's own text follows.
const char* const kCtrlCrc = "CtrlProtocol::OnError 2 (";
const char* const kCtrlLength = "CtrlProtocol::OnError 3 (";

enum class End {
    Success,  // verified update
    Failed,   // the engine failed
};
enum class Timer { None, Engine, Driver, Display };

struct Cell {
    std::string step;
    Fault fault;
    End end;
    std::string text;  // the last text shown
    Timer fire = Timer::None;
    // The instrument left the bus for good: plug it back into the running program.
    bool replug = false;
    // Requests the instrument takes after the faulted one.
    int framesAfter = 0;
};

std::string Name(const Cell& cell) {
    std::string name = cell.step + "_" + cell.fault.Describe();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

std::vector<Cell> Matrix() {
    std::vector<Cell> cells;
    struct Named {
        const char* name;
        Step at;
    };

    // Ctrl requests the engine waits for under its reply timer.
    const Named ctrl[] = {{"IdentifyOS", {Request::QryVersionSpec, 1}},
                          {"IdentifyBoot", {Request::QryVersionSpec, 2}},
                          {"ModeQuery", {Request::QryVersion, 1}},
                          {"ModeQueryAfterReboot", {Request::QryVersion, 2}},
                          {"ProtocolQuery", {Request::QryProtocol, 1}}};
    for (const Named& s : ctrl) {
        cells.push_back({s.name, Fault::NoAnswer(s.at), End::Failed, kTimeout, Timer::Engine});
        cells.push_back({s.name, Fault::CorruptCrc(s.at), End::Failed, kCtrlCrc});
        cells.push_back({s.name, Fault::WrongLength(s.at), End::Failed, kCtrlLength});
        cells.push_back({s.name, Fault::LeaveBus(s.at), End::Failed, kLostContact});
    }
    // Version and build unknown: reported, and the update goes on.
    cells.push_back({"IdentifyOS", Fault::WithResult(ctrl[0].at, 3), End::Success,
                     "Update completed successfully."});
    cells.push_back({"IdentifyBoot", Fault::WithResult(ctrl[1].at, 3), End::Success,
                     "Update completed successfully."});

    // The display: every failure of it leaves the transfer to go on
    // without it, except a broken frame, which fails the whole port.
    const Named ui[] = {{"DisplayQuery", {Request::UiQryInfo, 1}},
                        {"DisplayBegin", {Request::UiBegin, 1}},
                        {"DisplayEnd", {Request::UiEnd, 1}}};
    for (const Named& s : ui) {
        cells.push_back({s.name, Fault::NoAnswer(s.at), End::Success,
                         "Update completed successfully.", Timer::Display});
        cells.push_back(
            {s.name, Fault::WithResult(s.at), End::Success, "Update completed successfully."});
        cells.push_back({s.name, Fault::CorruptCrc(s.at), End::Failed, kCtrlCrc});
        cells.push_back({s.name, Fault::WrongLength(s.at), End::Failed, kCtrlLength});
        cells.push_back({s.name, Fault::LeaveBus(s.at), End::Failed, kLostContact});
    }

    // The transfer: 10,000 bytes in blocks of 4,096 and chunks of 4,074 make
    // three erases and a first, middle and last chunk.
    struct ItStep {
        const char* name;
        Step at;
        const char* refusal;  // the last text after result 5; null: no result
    };
    const char* const refusedErase = "ERROR: The instrument refused to erase its store (result 5).";
    const char* const refusedData = "ERROR: The instrument refused the update data (result 5).";
    const ItStep it[] = {
        {"Info", {Request::ItQryInfo, 1}, nullptr},
        {"Erase1", {Request::Erase, 1}, refusedErase},
        {"Erase2", {Request::Erase, 2}, refusedErase},
        {"Erase3", {Request::Erase, 3}, refusedErase},
        {"XfrBegin", {Request::XfrBegin, 1}, "ERROR: Unable to initiate data transfer."},
        {"FirstChunk", {Request::XfrData, 1}, refusedData},
        {"MiddleChunk", {Request::XfrData, 2}, refusedData},
        {"LastChunk", {Request::XfrData, 3}, refusedData},
        {"XfrEnd",
         {Request::XfrEnd, 1},
         "ERROR: The instrument did not accept the update's checksum (result 5)."},
    };
    for (const ItStep& s : it) {
        cells.push_back({s.name, Fault::NoAnswer(s.at), End::Failed, kTimeout, Timer::Driver});
        if (s.refusal) {
            cells.push_back({s.name, Fault::WithResult(s.at, 5), End::Failed, s.refusal});
        }
        cells.push_back({s.name, Fault::CorruptCrc(s.at), End::Failed, kCtrlCrc});
        cells.push_back({s.name, Fault::WrongLength(s.at), End::Failed, kCtrlLength});
        cells.push_back({s.name, Fault::LeaveBus(s.at), End::Failed, kLostContact});
    }

    // The reboot into the update mode and the restart into the new OS.
    const Step reboot{Request::Reboot, 1}, restart{Request::Reboot, 2};
    cells.push_back({"Reboot", Fault::NoAnswer(reboot), End::Failed, kTimeout, Timer::Engine});
    cells.push_back(
        {"Reboot", Fault::LeaveBus(reboot), End::Failed, kNotInUpdateMode, Timer::None, true, 1});
    cells.push_back({"Reboot", Fault::StayInOsMode(reboot), End::Failed, kNotInUpdateMode,
                     Timer::None, false, 1});
    cells.push_back({"Restart", Fault::NoAnswer(restart), End::Failed, kTimeout, Timer::Engine});
    // Gone without restarting: it comes back in its update mode, which
    // reports the boot code's version.
    cells.push_back({"Restart", Fault::LeaveBus(restart), End::Failed,
                     "ERROR: Update seems to have failed. Sorvel Tamby has version 105, build 30",
                     Timer::None, true});
    cells.push_back(
        {"Verify", Fault::ReportVersion(kNewVersion, kNewBuild + 1, restart), End::Failed,
         "ERROR: Update seems to have failed. Sorvel Tamby has version 214, build 650"});
    cells.push_back(
        {"Verify", Fault::ReportVersion(kNewVersion + 2, kNewBuild, restart), End::Failed,
         "ERROR: Update seems to have failed. Sorvel Tamby has version 216, build 649"});
    return cells;
}

// Requests the instrument took after the last fault it played.
int FramesAfterFault(const sim::Transcript& transcript) {
    int frames = 0;
    for (const auto& entry : transcript.Entries()) {
        if (entry.kind == Kind::Fault) frames = 0;
        if (entry.kind == Kind::FrameIn) ++frames;
    }
    return frames;
}

class FaultMatrix : public StackTest<Cell> {
protected:
    const Bytes oldOs_ = Container(kOldVersion, kOldBuild);
    const Bytes image_ = Container(kNewVersion, kNewBuild);
};

TEST_P(FaultMatrix, EndsAsExpectedSendsNothingMoreAndLeavesNoBrick) {
    const Cell& cell = GetParam();
    Bench bench(SmallTamby(), oldOs_);
    sim::VirtualTamby& tamby = bench.Tamby();
    tamby.AddFault(cell.fault);

    auto program = std::make_unique<Program>(image_);
    CUpdateEngine& engine = program->Engine();

    // Runs the program until `done`; a silent request gets its reply timer
    // fired once nothing has come for a while.
    bool fired = false;
    std::chrono::steady_clock::time_point silentSince{};
    const auto drive = [&](const std::function<bool()>& done) {
        return bench.Run(
            [&] {
                const Step& at = cell.fault.at;
                if (cell.fire != Timer::None && !fired &&
                    tamby.RequestCount(at.request) >= at.occurrence) {
                    const auto now = std::chrono::steady_clock::now();
                    if (silentSince == std::chrono::steady_clock::time_point{}) {
                        silentSince = now;
                    } else if (now - silentSince > std::chrono::milliseconds(30)) {
                        fired = cell.fire == Timer::Engine   ? program->FireEngineTimer()
                                : cell.fire == Timer::Driver ? program->FireDriverTimer()
                                                             : program->FireDisplayTimer();
                        if (!fired) return true;  // nothing would ever end the wait
                    }
                }
                return done();
            },
            program.get());
    };
    // With `waitingCounts`, waiting for an instrument that left at the
    // faulted step and stays away counts as settled too.
    const auto settled = [&](bool waitingCounts) {
        const bool waiting =
            (engine.GetState() == State::Rebooting || engine.GetState() == State::Restarting) &&
            tamby.RequestCount(cell.fault.at.request) >= cell.fault.at.occurrence;
        return engine.GetState() == State::Failed || program->ShowedSuccess() ||
               (waitingCounts && waiting && !tamby.IsConnected());
    };

    ASSERT_TRUE(drive([&] { return program->Identified() || engine.GetState() == State::Failed; }))
        << "identification hangs; last text: " << program->Progress().Last();
    if (program->Identified()) {
        ASSERT_TRUE(engine.ProcessFile(image_.data(), static_cast<std::uint32_t>(image_.size())));
    }
    ASSERT_TRUE(drive([&] { return settled(cell.replug); }))
        << "hangs; last text: " << program->Progress().Last();
    if (cell.replug) {
        ASSERT_TRUE(bench.Replug(program.get()));
        ASSERT_TRUE(drive([&] { return settled(false); }))
            << "hangs after replug; last text: " << program->Progress().Last();
    }
    if (cell.fire != Timer::None) {
        ASSERT_TRUE(fired) << "no reply timer armed while the instrument is silent: a hang";
    }
    RunFor(std::chrono::milliseconds(30));  // whatever else the failure sets off

    EXPECT_PRED2(TextMatches, program->Progress().Last(), cell.text);
    switch (cell.end) {
        case End::Success:
            EXPECT_TRUE(program->ShowedSuccess());
            EXPECT_EQ(engine.GetState(), State::Idle);
            EXPECT_TRUE(bench.Holds(image_, kNewVersion, kNewBuild));
            break;
        case End::Failed:
            EXPECT_EQ(engine.GetState(), State::Failed);
            EXPECT_FALSE(engine.IsBusy());
            break;
    }
    if (cell.end != End::Success) {
        EXPECT_EQ(FramesAfterFault(tamby.GetTranscript()), cell.framesAfter);
        // Timers left armed by the failure may run out: still nothing is sent.
        const std::size_t framesIn = tamby.GetTranscript().Count(Kind::FrameIn);
        program->FireEngineTimer();
        program->FireDriverTimer();
        program->FireDisplayTimer();
        RunFor(std::chrono::milliseconds(20));
        EXPECT_EQ(tamby.GetTranscript().Count(Kind::FrameIn), framesIn);
        EXPECT_FALSE(program->ShowedSuccess());
    }
    if (program->ShowedSuccess()) {
        EXPECT_TRUE(bench.Holds(image_, kNewVersion, kNewBuild)) << "success claimed falsely";
    }

    // No brick: the program started again updates the same instrument.
    program.reset();
    tamby.ClearFaults();
    if (!tamby.IsConnected()) {
        ASSERT_TRUE(bench.Replug(nullptr));
    }
    auto fresh = bench.StartIdentified(image_);
    ASSERT_TRUE(bench.UpdateTo(*fresh, image_));
    EXPECT_TRUE(bench.Holds(image_, kNewVersion, kNewBuild));
}

INSTANTIATE_TEST_SUITE_P(Update, FaultMatrix, ::testing::ValuesIn(Matrix()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace tamby::test
