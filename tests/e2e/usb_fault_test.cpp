// Faults of the instrument's USB side, on the whole stack: a silent control
// request, a bulk-out pipe that takes nothing, stalled pipes and a flooded
// interrupt pipe. Each run ends with a text and an engine that holds
// nothing, asks the instrument nothing more after a timeout, and leaves an
// instrument that a fresh program updates once it is plugged in again.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver/device_profile.h"
#include "driver/virtual_bus.h"
#include "sim/fault_plan.h"
#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"
#include "usb/usb_events.h"
#include "usb/usb_result.h"

namespace tamby::test {
namespace {

using sim::Fault;
using sim::Request;
using Kind = Fault::Kind;
using State = CUpdateEngine::State;
using Entry = sim::TranscriptEntry::Kind;

constexpr std::uint16_t kOldVersion = 210, kOldBuild = 600;
constexpr std::uint16_t kNewVersion = 214, kNewBuild = 649;
constexpr const char* kSuccess = "Update completed successfully.";
constexpr const char* kWriteTimedOut =
    "CtrlProtocol::OnError 20 (Bulk pipe write failed: The device did not answer in time.)";

// The timeouts of the host here, so that a run does not wait for the real ones.
constexpr auto kControlTimeout = std::chrono::milliseconds(40);
constexpr auto kBulkOutTimeout = std::chrono::milliseconds(80);

enum class End {
    Success,     // the update goes through: the pipe is not one the update needs
    Failed,      // the engine failed with `text`
    Unanswered,  // never identified: the factory reports that it does not answer
};

struct Cell {
    std::string name;
    Fault fault;
    End end;
    std::string text;  // the last text (a prefix where it ends in "(")
    bool fireEngineTimer = false;
};

std::vector<Cell> Cells() {
    const auto at = [](Kind kind, Request request, std::uint32_t n) {
        return Fault::OnUsb(kind, {request, n});
    };
    return {
        {"ControlSilent", Fault::ControlSilent(), End::Unanswered,
         "Device does not answer its identification: The device did not answer in time."},
        // Each vendor request answered late, but within the host's timeout.
        {"ControlSlowInTime", Fault::ControlSlow(30), End::Success, kSuccess},
        {"NakBulkOutAtChunk", at(Kind::NakBulkOut, Request::XfrData, 2), End::Failed,
         kWriteTimedOut},
        {"NakBulkOutAtModeQuery", at(Kind::NakBulkOut, Request::QryVersion, 1), End::Failed,
         kWriteTimedOut},
        {"StallBulkOutAtErase", at(Kind::StallBulkOut, Request::Erase, 1), End::Failed,
         "CtrlProtocol::OnError 20 (Bulk pipe write failed: The device did not carry out the "
         "request.)"},
        {"StallBulkInAtModeQuery", at(Kind::StallBulkIn, Request::QryVersion, 1), End::Failed,
         "ERROR: Timeout: No reply from synth", true},
        {"StallInterruptInAtChunk", at(Kind::StallInterruptIn, Request::XfrData, 1), End::Success,
         kSuccess},
        {"InterruptFloodFromXfrBegin", at(Kind::InterruptFlood, Request::XfrBegin, 1), End::Success,
         kSuccess},
    };
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

class UsbFaults : public StackTest<Cell> {
protected:
    const Bytes oldOs_ = Container(kOldVersion, kOldBuild);
    const Bytes image_ = Container(kNewVersion, kNewBuild);
};

TEST_P(UsbFaults, EndWithATextAndAReleasedEngine) {
    const Cell& cell = GetParam();
    Bench bench(SmallTamby(), oldOs_);
    bench.Bus().SetTimeouts(kControlTimeout, kBulkOutTimeout);
    sim::VirtualTamby& tamby = bench.Tamby();
    tamby.AddFault(cell.fault);

    auto program = std::make_unique<Program>(image_);
    CUpdateEngine& engine = program->Engine();
    std::vector<Torvin::USB::USBResult> factoryErrors;
    program->Window().Bind(Torvin::USB::EVT_FACTORY_ERROR, [&](Torvin::USB::CResultEvent& event) {
        factoryErrors.push_back(event.GetResult());
    });

    bool fired = false;
    std::chrono::steady_clock::time_point silentSince{};
    const auto drive = [&](const std::function<bool()>& done) {
        return bench.Run(
            [&] {
                if (cell.fireEngineTimer && !fired &&
                    tamby.RequestCount(cell.fault.at.request) >= cell.fault.at.occurrence) {
                    const auto now = std::chrono::steady_clock::now();
                    if (silentSince == std::chrono::steady_clock::time_point{}) {
                        silentSince = now;
                    } else if (now - silentSince > std::chrono::milliseconds(30)) {
                        fired = program->FireEngineTimer();
                        if (!fired) return true;  // nothing would ever end the wait
                    }
                }
                return done();
            },
            program.get());
    };

    if (cell.end == End::Unanswered) {
        ASSERT_TRUE(drive([&] { return !factoryErrors.empty(); }))
            << "a silent instrument is never reported";
        ASSERT_EQ(factoryErrors.size(), 1u);
        EXPECT_PRED2(TextMatches, Torvin::USB::USBResultText(factoryErrors[0]).ToStdString(),
                     cell.text);
        // Identification stopped at the first request left unanswered.
        EXPECT_EQ(tamby.GetTranscript().Count(Entry::Fault), 1u);
        EXPECT_FALSE(program->Identified());
        EXPECT_EQ(engine.GetState(), State::Idle);
        EXPECT_FALSE(engine.IsBusy());
        EXPECT_EQ(tamby.GetTranscript().Count(Entry::FrameIn), 0u);
        program.reset();
        return;
    }

    ASSERT_TRUE(drive([&] { return program->Identified(); }))
        << "identification hangs; last text: " << program->Progress().Last();
    ASSERT_TRUE(engine.ProcessFile(image_.data(), static_cast<std::uint32_t>(image_.size())));
    ASSERT_TRUE(drive([&] {
        return engine.GetState() == State::Failed || program->ShowedSuccess();
    })) << "hangs; last text: "
        << program->Progress().Last();
    if (cell.fireEngineTimer) {
        ASSERT_TRUE(fired) << "no reply timer armed while the instrument is silent: a hang";
    }
    RunFor(std::chrono::milliseconds(30));  // whatever else the failure sets off

    EXPECT_PRED2(TextMatches, program->Progress().Last(), cell.text);
    EXPECT_FALSE(engine.IsBusy());
    if (cell.end == End::Success) {
        EXPECT_TRUE(bench.Holds(image_, kNewVersion, kNewBuild));
    } else {
        EXPECT_EQ(engine.GetState(), State::Failed);
        EXPECT_FALSE(program->ShowedSuccess());
        // Nothing more goes to the instrument, even when the timers left run out.
        const std::size_t framesIn = tamby.GetTranscript().Count(Entry::FrameIn);
        program->FireEngineTimer();
        program->FireDriverTimer();
        program->FireDisplayTimer();
        RunFor(std::chrono::milliseconds(20));
        EXPECT_EQ(tamby.GetTranscript().Count(Entry::FrameIn), framesIn);
    }
    program.reset();

    // No brick: plugged in again, it takes the update from a fresh program.
    tamby.ClearFaults();
    bench.Unplug();
    bench.Plug();
    auto fresh = bench.StartIdentified(image_);
    ASSERT_TRUE(bench.UpdateTo(*fresh, image_));
    EXPECT_TRUE(bench.Holds(image_, kNewVersion, kNewBuild));
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbFaults, ::testing::ValuesIn(Cells()),
                         [](const auto& info) { return info.param.name; });

// What the window may be held for: identification ends at the first request
// that times out, and a send waits at most its budget, under a second in all.
static_assert(driver::profile::kControlTimeout + std::chrono::milliseconds(250) <=
              std::chrono::seconds(1));

}  // namespace
}  // namespace tamby::test
