/*
 * Drives CUpdateEngine through identification, reboot, transfer and restart on a fake port, and
 * checks its state, the frames it sends and the texts it shows. Replies on the Ctrl slot are fed
 * by hand with port.Receive, while ScriptedInstrument::Run answers the IT and UI slots. Timeouts
 * are triggered by calling Notify, so no test waits for real time. The fixture's helpers build on
 * each other: Plug, Identify, StartUpdate, then ReachTransfer. Tests that loop over cases either
 * call Reset or build their own port and engine, because a failed engine stays failed.
 */
#include "update/update_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "tests/support/test_port.h"
#include "tests/unit/update/recording_progress.h"
#include "tests/unit/update/scripted_instrument.h"
#include "tools/mkimage/image_writer.h"
#include "update/it_protocol.h"
#include "update/update_done_sink.h"
#include "usb/usb_device_info.h"

namespace {

using tamby::test::Bytes;
using tamby::test::CTestPort;
using tamby::test::RecordingProgress;
using tamby::test::ScriptedInstrument;
using Torvin::USB::CUSBDeviceInfo;
using State = CUpdateEngine::State;
using Text = RecordingProgress::Text;

// Slot of the control conversation. ScriptedInstrument has no answers for it, so Run passes over
// these frames and the tests must reply themselves.
constexpr uint32_t kCtrl = 7;
// An even version, so it is displayed as "v2.14" without its build number.
constexpr uint16_t kImageVersion = 214;
constexpr uint16_t kImageBuild = 648;

// Tells its protocols at once when they register on an open link, as the
// USB port does.
class OpeningPort : public CTestPort {
public:
    // The base class assigns the slot first, so the protocol is already registered when OnOpen
    // reaches it. With an engine, this happens while its constructor is still running.
    int RegisterProtocol(Torvin::Comm::CProtocolBase& protocol) override {
        const int slot = CTestPort::RegisterProtocol(protocol);
        if (IsOpen()) protocol.OnOpen();
        return slot;
    }
};

// Takes the open flag from the port but the device record from the test, so that a closed port can
// still have a record, as after Unplug(true).
class PortState final : public IPortState {
public:
    explicit PortState(const CTestPort& port) : port(port) {}
    bool IsOpen() const override { return port.IsOpen(); }
    // The pointer refers into the optional and is valid until info is reset. Null stands for no
    // record.
    const CUSBDeviceInfo* GetDeviceInfo() const override { return info ? &*info : nullptr; }

    const CTestPort& port;
    std::optional<CUSBDeviceInfo> info;
};

// Counts completions, so a test can tell a single report from none or from a repeated one.
struct DoneSink final : IUpdateDoneSink {
    int calls = 0;
    void UpdateDone() override { ++calls; }
};

// Built on first use and then shared by the tests, so a test that wants damaged bytes must change
// a copy.
const std::vector<uint8_t>& Container() {
    static const std::vector<uint8_t> bytes =
        tamby::tools::WriteContainer(tamby::tools::ScaledContainer(
            tamby::tools::MinimumScaledSize(), kImageVersion, kImageBuild));
    return bytes;
}

// Reply to a version query: one status byte, then version and build as 16-bit values. (0, 210, 5)
// becomes the payload 00 00 D2 00 05. The tests use status 3 for a version that cannot be
// reported.
std::vector<uint8_t> VersionSpec(uint32_t status, uint32_t version, uint32_t build) {
    return CTestPort::MakeFrame(kCtrl, 0, 7, Bytes().u8(status).u16(version).u16(build).v);
}
// Reply to the mode query. The mode is the byte at offset 4; the engine goes on to the protocol
// query on 4 and asks for a reboot on 0.
std::vector<uint8_t> Version(uint32_t mode) {
    return CTestPort::MakeFrame(kCtrl, 0, 1,
                                Bytes().u8(1).u8(2).u16(3).u8(mode).u8(0).u16(0).u16(0).u32(0).v);
}
// Reply to the protocol query: a count, then a slot and version byte per entry. {{2, 1}, {7, 0}}
// becomes 02 02 01 07 00.
std::vector<uint8_t> Protocols(const std::vector<std::pair<uint32_t, uint32_t>>& slots) {
    Bytes payload;
    payload.u8(static_cast<uint32_t>(slots.size()));
    for (auto [slot, version] : slots) payload.u8(slot).u8(version);
    return CTestPort::MakeFrame(kCtrl, 0, 3, payload.v);
}

// Fixture with one engine on one port. Its members are public because the case tables hold lambdas
// that reach them through an EngineTest reference.
class EngineTest : public ::testing::Test {
public:
    // The sink and the message size are in place before the engine exists, so the engine can't
    // meet a port without a size.
    void SetUp() override {
        SetUpdateDoneSink(&done);
        port.SetMaxMessageSize(1024);
        engine.emplace(&progress, &port, &state);
    }
    void TearDown() override {
        // The engine goes first, so it cannot report to the sink after the sink has been
        // withdrawn.
        engine.reset();
        SetUpdateDoneSink(nullptr);
    }

    // A new engine on a closed, quiet port.
    void Reset() {
        // Destroyed before the port closes. Otherwise the old engine would take the close for a
        // lost instrument and write to progress.
        engine.reset();
        port.Close();
        port.sent.clear();
        port.SetMaxMessageSize(1024);
        // Must follow the clearing of port.sent, which makes the answered index 0 again. With a
        // stale index Run would skip the new engine's first frames.
        instrument.Forget();
        state.info.reset();
        progress = RecordingProgress();
        engine.emplace(&progress, &port, &state);
    }

    // The record is stored before the port opens, because the engine reads it during the opening:
    // after a restart it compares the version found there with the image's.
    void Plug(uint16_t version = 210, uint16_t build = 5) {
        CUSBDeviceInfo info;
        info.SetProductName("Tamby");
        info.SetVersion(version);
        info.SetBuild(build);
        state.info = info;
        port.Open();
    }
    // Dropping the record before the close makes the engine fall back to texts that do not take
    // the product name from it.
    void Unplug(bool keepRecord = true) {
        if (!keepRecord) state.info.reset();
        port.Close();
    }
    // Answers the two queries sent on opening: first the OS version, 2.10 build 5, then the boot
    // version. An ASSERT in a helper leaves the helper alone, so the calling test continues after
    // a failure here.
    void Identify() {
        Plug();
        port.Receive(VersionSpec(0, 210, 5));
        port.Receive(VersionSpec(0, 150, 2));
        ASSERT_EQ(engine->GetState(), State::Idle);
    }
    // ProcessFile on an identified instrument; the mode query is out.
    void StartUpdate() {
        Identify();
        ASSERT_TRUE(engine->ProcessFile(Container().data(), Container().size()));
        ASSERT_EQ(engine->GetState(), State::AwaitMode);
    }
    // Reports mode 4 at once, which skips the reboot. With the default slots only IT is offered,
    // so the driver works without the display. The IT conversation has begun on return but nothing
    // on it is answered until instrument.Run.
    void ReachTransfer(std::vector<std::pair<uint32_t, uint32_t>> slots = {{2, 1}}) {
        StartUpdate();
        port.Receive(Version(4));
        port.Receive(Protocols(slots));
    }
    // The message ids of the Ctrl frames sent so far.
    std::vector<uint32_t> CtrlIds() const { return instrument.Ids(kCtrl); }
    // Picks the frames with the last Ctrl id, whose last one is also the last Ctrl frame of all.
    // Needs at least one Ctrl frame in the log, since back() on an empty vector is undefined.
    std::vector<uint8_t> LastCtrlPayload() const {
        return instrument.Frames(kCtrl, LastId()).back().Payload();
    }
    uint32_t LastId() const { return CtrlIds().back(); }

    // Declared before the objects that hold a reference or pointer to it. Members are destroyed in
    // reverse order, so the port outlives the engine.
    CTestPort port;
    PortState state{port};
    RecordingProgress progress;
    DoneSink done;
    ScriptedInstrument instrument{port};
    // An optional, so that tests can destroy the engine early and Reset can build a new one in
    // place.
    std::optional<CUpdateEngine> engine;
};

TEST(FormatVersion, ShowsHundredthsAndTheBuildOfOddVersions) {
    // The last two digits are the hundredths, padded to two places, and an odd version adds its
    // build: 301 gives "v3.01, build 17", while 256 gives "v2.56" without one. The last row is the
    // largest 16-bit value.
    struct Case {
        uint16_t version, build;
        const char* text;
    } cases[] = {{214, 648, "v2.14"},
                 {300, 17, "v3.00"},
                 {301, 17, "v3.01, build 17"},
                 {256, 3, "v2.56"},
                 {257, 3, "v2.57, build 3"},
                 {0, 0, "v0.00"},
                 {65535, 65535, "v655.35, build 65535"}};
    for (const Case& c : cases) {
        EXPECT_EQ(CUpdateEngine::FormatVersion(c.version, c.build), c.text);
    }
}

TEST_F(EngineTest, LoadImageShowsTheImageVersion) {
    EXPECT_TRUE(engine->LoadImage(Container().data(), Container().size()));
    EXPECT_EQ(progress.osVersions, std::vector<std::string>{"v2.14"});
    EXPECT_TRUE(progress.texts.empty());
}

TEST_F(EngineTest, LoadImageRejectsBrokenContainers) {
    std::vector<uint8_t> brokenImage = Container();
    // The container's first four bytes are used as the offset of region 0, so the flipped byte
    // lands in the image itself and not in the table in front of it.
    const uint32_t region0 = tamby::test::Word(brokenImage, 0, 4);
    brokenImage[region0 + 100] ^= 0x55;  // inside the OS image header

    tamby::tools::ContainerSpec atZero;
    atZero.size = 4096;
    atZero.regions[0].size = 2048;
    atZero.regions[0].content = tamby::tools::RegionSpec::Content::kData;
    const std::vector<uint8_t> regionAtZero = tamby::tools::WriteContainer(atZero);

    const std::vector<uint8_t> shortContainer(Container().begin(), Container().begin() + 31);
    struct Case {
        const std::vector<uint8_t>* bytes;
        std::vector<Text> texts;
    } cases[] = {
        {&shortContainer,
         {{Text::kStatus, "ERROR: Resource CAB-file does not validate."},
          {Text::kMessage, "ERROR: Resource CAB-file does note validate."}}},
        {&regionAtZero,
         {{Text::kStatus, "ERROR: Resource CAB-file parse error."},
          {Text::kMessage, "ERROR: Resource CAB-file parse error."}}},
        {&brokenImage,
         {{Text::kStatus, "ERROR: OS BinFile seems broken. Checksum does not match."},
          {Text::kMessage, "ERROR: OS BinFile seems broken. Checksum does not match."}}},
    };
    // A separate engine and recorder for each case, so the texts compared are exactly those of one
    // load. A rejected image leaves the engine idle, not failed.
    for (const Case& c : cases) {
        RecordingProgress r;
        CTestPort p;
        PortState s(p);
        CUpdateEngine e(&r, &p, &s);
        EXPECT_FALSE(e.LoadImage(c.bytes->data(), c.bytes->size()));
        EXPECT_EQ(r.texts, c.texts);
        EXPECT_TRUE(r.osVersions.empty());
        EXPECT_EQ(e.GetState(), State::Idle);
    }
}

TEST_F(EngineTest, IdentifiesAConnectedInstrument) {
    Plug();
    // Opening the port sends the first query by itself. Both version queries have id 6 and differ
    // in their payload byte: 0 asks for the OS, 4 for the boot version.
    ASSERT_EQ(CtrlIds(), std::vector<uint32_t>{6});
    EXPECT_EQ(LastCtrlPayload(), std::vector<uint8_t>{0});
    EXPECT_EQ(engine->GetState(), State::AwaitOSVersion);
    EXPECT_TRUE(engine->IsRunning());

    port.Receive(VersionSpec(0, 210, 5));
    ASSERT_EQ(CtrlIds(), (std::vector<uint32_t>{6, 6}));
    EXPECT_EQ(LastCtrlPayload(), std::vector<uint8_t>{4});

    port.Receive(VersionSpec(0, 150, 2));
    EXPECT_EQ(engine->GetState(), State::Idle);
    EXPECT_FALSE(engine->IsRunning());
    // The update is enabled once, after both replies and not after the first.
    EXPECT_EQ(progress.enables, std::vector<bool>{true});
    EXPECT_EQ(progress.texts, (std::vector<Text>{{Text::kStatus, "Your current OS is v2.10."}}));
    EXPECT_FALSE(engine->IsBusy());
}

TEST_F(EngineTest, VersionsTheInstrumentCannotReport) {
    // A version that cannot be read does not block updating: in both cases the engine ends idle
    // with the update enabled. A missing boot version is reported in addition to the OS version,
    // not instead of it.
    struct Case {
        uint32_t osStatus, bootStatus;
        std::vector<Text> texts;
    } cases[] = {
        {3, 0, {{Text::kStatus, "Connected, but unable to get OS version and build."}}},
        {0,
         3,
         {{Text::kStatus, "Connected, but unable to get boot version and build."},
          {Text::kStatus, "Your current OS is v2.10."}}},
    };
    for (const Case& c : cases) {
        RecordingProgress r;
        CTestPort p;
        PortState s(p);
        CUpdateEngine e(&r, &p, &s);
        p.Open();
        p.Receive(VersionSpec(c.osStatus, 210, 5));
        p.Receive(VersionSpec(c.bootStatus, 150, 2));
        EXPECT_EQ(e.GetState(), State::Idle);
        EXPECT_EQ(r.enables, std::vector<bool>{true});
        EXPECT_EQ(r.texts, c.texts);
    }
}

TEST_F(EngineTest, UnpluggingWhileIdleAsksForTheInstrumentAgain) {
    Identify();
    Unplug(true);
    EXPECT_EQ(progress.Last(), "Tamby disconnected.");
    EXPECT_EQ(progress.enables.back(), false);

    Identify();  // plugging in again repeats the identification
    // Two version queries for each of the two identifications.
    EXPECT_EQ(CtrlIds().size(), 4u);
    Unplug(false);
    EXPECT_EQ(progress.Last(), "Please connect your Sorvel Tamby to the USB port.");
    EXPECT_EQ(engine->GetState(), State::Idle);
}

TEST_F(EngineTest, UnpluggingWhileBusyFailsForGood) {
    for (bool keepRecord : {true, false}) {
        RecordingProgress r;
        CTestPort p;
        PortState s(p);
        CUpdateEngine e(&r, &p, &s);
        CUSBDeviceInfo info;
        info.SetProductName("Tamby");
        s.info = info;
        p.Open();
        ASSERT_EQ(e.GetState(), State::AwaitOSVersion);
        // Removed before the close, since the engine chooses its wording while it handles the
        // close.
        if (!keepRecord) s.info.reset();
        p.Close();
        EXPECT_EQ(e.GetState(), State::Failed);
        EXPECT_EQ(r.Last(), keepRecord ? "ERROR: Lost contact with Tamby."
                                       : "ERROR: Lost contact with instrument");
        EXPECT_FALSE(e.IsRunning());
        p.Open();  // no identification any more
        // The one frame is the OS version query from the first opening; a failed engine sends
        // nothing when the port opens again.
        EXPECT_EQ(p.sent.size(), 1u);
        EXPECT_EQ(e.GetState(), State::Failed);
    }
}

TEST_F(EngineTest, UpdatesAnInstrumentRunningItsOS) {
    ASSERT_TRUE(engine->LoadImage(Container().data(), Container().size()));
    StartUpdate();
    EXPECT_TRUE(engine->IsBusy());
    // The mode is asked before anything else, as it decides whether a reboot is needed.
    EXPECT_EQ(LastId(), 0u);  // CQryVersion

    port.Receive(Version(0));
    EXPECT_EQ(LastId(), 4u);  // CReqReboot into update mode
    EXPECT_EQ(LastCtrlPayload(), std::vector<uint8_t>{4});
    EXPECT_EQ(engine->GetState(), State::RebootRequested);
    EXPECT_TRUE(engine->IsRunning());  // until the port closes

    // The error comes before the close and must not fail the update, because a rebooting
    // instrument is expected to drop off the bus.
    port.Fail(19);  // the instrument leaves the bus
    Unplug();
    EXPECT_EQ(progress.Last(), "Rebooting to update mode...");
    EXPECT_EQ(engine->GetState(), State::Rebooting);
    EXPECT_TRUE(engine->IsRunning());  // the reboot's bound
    // A reboot takes longer than a reply, so the timer now runs with its own, larger bound.
    EXPECT_GT(engine->GetInterval(), CUpdateEngine::kReplyTimeoutMs);
    // The record's version is 0 here and the update still goes on: at this point the engine asks
    // for the mode and does not compare versions.
    Plug(0, 0);
    EXPECT_EQ(LastId(), 0u);
    port.Receive(Version(4));
    EXPECT_EQ(LastId(), 2u);  // CQryProtocol
    port.Receive(Protocols({{2, 1}, {7, 0}}));
    EXPECT_EQ(engine->GetState(), State::Transferring);
    ASSERT_NE(engine->GetDriver(), nullptr);

    // Stops at the restart request, which is a Ctrl frame and gets no answer from the script.
    instrument.Run();  // the whole IT conversation
    EXPECT_EQ(engine->GetDriver()->GetState(), CITProtocol::State::Finished);
    EXPECT_EQ(progress.Last(), "Restarting...");
    EXPECT_EQ(LastId(), 4u);
    EXPECT_EQ(LastCtrlPayload(), std::vector<uint8_t>{0});
    EXPECT_EQ(engine->GetState(), State::RestartRequested);
    // The transfer alone is not success; the sink is told after the instrument has come back with
    // the new version.
    EXPECT_EQ(done.calls, 0);

    port.Fail(21);
    Unplug();
    EXPECT_EQ(progress.Last(), "Waiting for reboot to complete...");
    // Taken before plugging in, to show below that the outcome is read from the device record
    // without another query.
    const size_t sent = port.sent.size();
    Plug(kImageVersion, kImageBuild);
    EXPECT_EQ(progress.Last(), "Update completed successfully.");
    EXPECT_TRUE(progress.failures.empty());
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(engine->GetState(), State::Idle);
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_FALSE(engine->IsRunning());
    // One reboot into update mode with payload 4 and one restart with payload 0.
    EXPECT_EQ(instrument.Frames(kCtrl, 4).size(), 2u);
}

TEST_F(EngineTest, AnInstrumentInUpdateModeIsNotRebooted) {
    ReachTransfer();
    // Two version queries, the mode query and the protocol query, with no reboot request (4) among
    // them.
    EXPECT_EQ(CtrlIds(), (std::vector<uint32_t>{6, 6, 0, 2}));
    EXPECT_EQ(engine->GetState(), State::Transferring);
}

TEST_F(EngineTest, StillInOSModeAfterTheRebootFails) {
    StartUpdate();
    port.Receive(Version(0));
    Unplug();
    Plug();
    // The same reply that led to a reboot the first time is fatal the second time. This keeps an
    // instrument that never changes mode from being rebooted in a loop.
    port.Receive(Version(0));
    EXPECT_EQ(engine->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "ERROR: Synth is still not in update mode after reboot.");
    EXPECT_EQ(instrument.Frames(kCtrl, 4).size(), 1u);
}

TEST_F(EngineTest, TheDisplayIsUsedOnlyAtUIVersion1) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> slots;
        bool display;
    } cases[] = {{{{2, 1}, {6, 1}}, true}, {{{2, 1}, {6, 2}}, false}, {{{2, 1}}, false}};
    for (const Case& c : cases) {
        Reset();
        ReachTransfer(c.slots);
        ASSERT_EQ(engine->GetState(), State::Transferring);
        // Nothing has been answered yet, so one frame is out in total. With a usable display it is
        // the UI request, and the IT query waits for its answer; otherwise IT starts directly.
        EXPECT_EQ(instrument.Ids(ScriptedInstrument::kUI).size(), c.display ? 1u : 0u);
        EXPECT_EQ(instrument.Ids(ScriptedInstrument::kIT).size(), c.display ? 0u : 1u);
    }
}

TEST_F(EngineTest, WithoutTheITProtocolNoDriverIsMade) {
    // Offers the UI alone. The display is optional but the IT slot is not, so the engine fails
    // before creating a driver.
    ReachTransfer({{6, 1}});
    EXPECT_EQ(engine->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "ERROR: Instrument does not support IT-protocol.");
    EXPECT_EQ(engine->GetDriver(), nullptr);
    EXPECT_TRUE(instrument.Ids(ScriptedInstrument::kIT).empty());
}

TEST_F(EngineTest, RestartWithAnotherVersionOrBuildFails) {
    ASSERT_TRUE(engine->LoadImage(Container().data(), Container().size()));
    ReachTransfer();
    instrument.Run();
    Unplug();
    // The version matches and the build is one too high, 649 against 648, so both must agree for
    // success.
    Plug(kImageVersion, kImageBuild + 1);
    EXPECT_EQ(engine->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(),
              "ERROR: Update seems to have failed. Tamby has version 214, build 649");
    EXPECT_EQ(done.calls, 0);
}

// An instrument that stays away after a reboot ends the update once the
// bound it was given (or the engine's own) has run out, in either reboot.
TEST_F(EngineTest, AnInstrumentThatDoesNotComeBackFails) {
    for (const bool restart : {false, true}) {
        for (const int bound : {0, 45'000}) {
            SCOPED_TRACE(testing::Message()
                         << (restart ? "restart" : "reboot to update mode") << ", bound " << bound);
            Reset();
            // Set after Reset, because the bound belongs to the engine and Reset replaces it. With
            // 0 the call is left out and the engine's default applies.
            if (bound) engine->SetRebootTimeout(bound);
            ASSERT_TRUE(engine->LoadImage(Container().data(), Container().size()));
            if (restart) {
                ReachTransfer();
                instrument.Run();
            } else {
                StartUpdate();
                port.Receive(Version(0));
            }
            Unplug();
            ASSERT_EQ(engine->GetState(), restart ? State::Restarting : State::Rebooting);
            EXPECT_EQ(engine->GetInterval(), bound ? bound : CUpdateEngine::kRebootTimeoutMs);
            // Stands in for the timer running out.
            engine->Notify();
            EXPECT_EQ(engine->GetState(), State::Failed);
            EXPECT_FALSE(engine->IsBusy());
            EXPECT_EQ(progress.Last(),
                      "ERROR: The Sorvel Tamby did not come back from its reboot.");
        }
    }
}

TEST_F(EngineTest, PortErrorsWhileTheInstrumentLeavesTheBusAreIgnored) {
    // Codes 19 and 21 are ignored when the instrument may be leaving the bus: while idle and after
    // a reboot or restart request. The same codes are fatal while a reply is awaited or data is
    // transferred, and other codes are fatal even when idle.
    struct Case {
        const char* name;
        std::function<void(EngineTest&)> reach;
        uint32_t code;
        bool ignored;
    } cases[] = {
        {"idle 19", [](EngineTest& t) { t.Identify(); }, 19, true},
        {"idle 21", [](EngineTest& t) { t.Identify(); }, 21, true},
        {"idle 20", [](EngineTest& t) { t.Identify(); }, 20, false},
        {"reboot 19",
         [](EngineTest& t) {
             t.StartUpdate();
             t.port.Receive(Version(0));
         },
         19, true},
        {"reboot 13",
         [](EngineTest& t) {
             t.StartUpdate();
             t.port.Receive(Version(0));
         },
         13, false},
        {"restart 21",
         [](EngineTest& t) {
             t.ReachTransfer();
             t.instrument.Run();
         },
         21, true},
        {"mode 19", [](EngineTest& t) { t.StartUpdate(); }, 19, false},
        {"transfer 21", [](EngineTest& t) { t.ReachTransfer(); }, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.reach(*this);
        // Taken after the case has reached its state, so an ignored error can be shown to change
        // neither state nor text.
        const State before = engine->GetState();
        const std::string last = progress.Last();
        port.Fail(c.code);
        if (c.ignored) {
            EXPECT_EQ(engine->GetState(), before);
            EXPECT_EQ(progress.Last(), last);
        } else {
            EXPECT_EQ(engine->GetState(), State::Failed);
            // While transferring, the driver's slot hears of the error first
            // and ends the update; the engine, failed by then, adds nothing.
            const std::string who = before == State::Transferring ? "CITProtocol" : "CtrlProtocol";
            EXPECT_EQ(progress.Last(), who + "::OnError " + std::to_string(c.code) +
                                           " (Test link error " + std::to_string(c.code) + " (0))");
        }
    }
}

// Refuses every send from the `refuseFrom`-th on and reports it to every slot
// before SendAsync returns, as the USB port does once its device is gone.
class RefusingPort : public CTestPort {
public:
    // The default accepts every send. The value is compared with the number of frames accepted so
    // far, so 2 lets two through and refuses the third.
    size_t refuseFrom = SIZE_MAX;
    int SendAsync(Torvin::Comm::CProtocolBase& protocol,
                  Torvin::Comm::CMsgBuffer& buffer) override {
        if (sent.size() < refuseFrom) return CTestPort::SendAsync(protocol, buffer);
        // The error is delivered inside the send call, so the engine has already failed when
        // SendAsync returns to it. It must not go on to a waiting state afterwards.
        NotifyError({13, 5});
        return -1;
    }
};

// The failure stands: no reply is awaited and no timeout follows it.
TEST_F(EngineTest, ASendRefusedAtOnceEndsTheUpdate) {
    // Identification uses two frames and the mode query is the third. Refusing from 2 therefore
    // hits the mode query, and refusing from 3 hits the frame that follows the mode reply: the
    // reboot request for mode 0, the protocol query for mode 4.
    struct Case {
        const char* name;
        uint32_t mode;  // the instrument's answer to the mode query
        size_t refuseFrom;
    } cases[] = {
        {"mode query", 0, 2},
        {"reboot request", 0, 3},
        {"protocol query", 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingPort p;
        PortState s(p);
        RecordingProgress r;
        CUpdateEngine e(&r, &p, &s);
        p.Open();
        p.Receive(VersionSpec(0, 210, 5));
        p.Receive(VersionSpec(0, 150, 2));
        ASSERT_EQ(e.GetState(), State::Idle);
        p.refuseFrom = c.refuseFrom;
        // Returns true even when the mode query is refused; the failure shows in the state and the
        // text instead.
        ASSERT_TRUE(e.ProcessFile(Container().data(), Container().size()));
        // Three frames mean the mode query went out and can be answered. In the first case there
        // are two and no reply is given.
        if (p.sent.size() == 3) p.Receive(Version(c.mode));
        EXPECT_EQ(e.GetState(), State::Failed);
        EXPECT_FALSE(e.IsRunning());
        EXPECT_EQ(r.Last(), "CtrlProtocol::OnError 13 (Test link error 13 (5))");
        EXPECT_EQ(p.sent.size(), c.refuseFrom);
    }
}

TEST_F(EngineTest, UnexpectedEventsFailTheEngine) {
    struct Case {
        const char* name;
        std::function<void(EngineTest&)> act;
        const char* message;  // "" for none
    } cases[] = {
        {"version reply while idle", [](EngineTest& t) { t.port.Receive(Version(4)); },
         "Unexpected message. State seems broken."},
        {"protocol reply while idle",
         [](EngineTest& t) {
             t.port.Receive(Protocols({{2, 1}}));
         },
         "Unexpected message. State seems broken."},
        {"transfer done while idle", [](EngineTest& t) { t.engine->OnTransferDone(true); },
         "Unexpected message. State seems broken."},
        {"protocol reply awaiting mode",
         [](EngineTest& t) {
             t.engine->ProcessFile(Container().data(), Container().size());
             t.port.Receive(Protocols({{2, 1}}));
         },
         "Unexpected message. State seems broken."},
        {"port opens awaiting mode",
         [](EngineTest& t) {
             t.engine->ProcessFile(Container().data(), Container().size());
             // Called directly on the engine, so it sees a reconnect without a close before it.
             t.engine->OnDeviceInfo(1, 1);
         },
         "ERROR: The Sorvel Tamby reconnected unexpectedly."},
        {"timeout",
         [](EngineTest& t) {
             t.engine->ProcessFile(Container().data(), Container().size());
             t.engine->Notify();
         },
         "ERROR: Timeout: No reply from synth"},
        {"transfer failed",
         [](EngineTest& t) {
             t.ReachTransfer();
             t.engine->OnTransferDone(false);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Identify();
        // Drops the texts of the identification. The engine keeps its pointer, as the object is
        // assigned in place and does not move.
        progress = RecordingProgress();
        c.act(*this);
        EXPECT_EQ(engine->GetState(), State::Failed);
        EXPECT_FALSE(engine->IsBusy());
        EXPECT_FALSE(engine->IsRunning());
        // An empty message means that the engine must add no error of its own; the text then must
        // not begin with "ERROR". Here OnTransferDone is called by the test, so no driver has
        // reported a reason.
        if (*c.message)
            EXPECT_EQ(progress.Last(), c.message);
        else
            EXPECT_EQ(progress.Last().rfind("ERROR", 0), std::string::npos) << progress.Last();
        // Failed is final: no more updates.
        const size_t afterFailure = port.sent.size();
        EXPECT_FALSE(engine->ProcessFile(Container().data(), Container().size()));
        EXPECT_EQ(progress.Last(), "Cannot process files if not idle.");
        EXPECT_EQ(port.sent.size(), afterFailure);
    }
}

// Every way a transfer fails ends the update: the engine fails without a
// message of its own, is no longer busy and sends nothing more.
TEST_F(EngineTest, AFailedTransferEndsTheUpdate) {
    using tamby::test::CTestPort;
    constexpr uint32_t kIT = ScriptedInstrument::kIT;
    struct Case {
        const char* name;
        // The request is matched by id, so each case breaks the conversation at one stage: 0
        // layout, 8 erase, 2 begin, 4 data, 6 checksum. "wrong answer" replies to 4 with the
        // acknowledgement of 8: its result is 0, but its id is not the one awaited.
        uint32_t failOn;              // the IT request answered differently
        std::vector<uint8_t> answer;  // empty: none, the reply timer runs out
        const char* message;
    } cases[] = {
        {"no store", 0, CTestPort::MakeFrame(kIT, 1, 1, Bytes().u16(0).u16(0).u16(0).v),
         "ERROR: The instrument reports no store to update."},
        {"erase refused", 8, ScriptedInstrument::Ack(9, 5),
         "ERROR: The instrument refused to erase its store (result 5)."},
        {"begin refused", 2, ScriptedInstrument::Ack(3, 5),
         "ERROR: Unable to initiate data transfer."},
        {"data refused", 4, ScriptedInstrument::Ack(5, 5),
         "ERROR: The instrument refused the update data (result 5)."},
        {"checksum refused", 6, ScriptedInstrument::Ack(7, 5),
         "ERROR: The instrument did not accept the update's checksum (result 5)."},
        {"wrong answer", 4, ScriptedInstrument::Ack(9, 0),
         "Unexpected message. State seems broken."},
        {"no answer", 4, {}, "ERROR: Timeout: No reply from synth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        instrument.hook =
            [&](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
            // nullopt leaves the other requests to the usual script. An empty answer is returned
            // as an empty frame, which keeps the script silent for this one.
            if (f.ProtocolId() != kIT || f.MessageId() != c.failOn) return std::nullopt;
            return c.answer;
        };
        ReachTransfer();
        instrument.Run();
        // With no answer, Run ends while the driver still waits, so its timer is fired by hand.
        if (c.answer.empty()) engine->GetDriver()->Notify();
        // Counted after the failure, so that the checks below catch a late retry or a second text.
        const size_t sent = port.sent.size();
        const size_t shown = progress.texts.size();

        EXPECT_EQ(engine->GetState(), State::Failed);
        EXPECT_FALSE(engine->IsBusy());
        EXPECT_FALSE(engine->IsRunning());
        EXPECT_EQ(engine->GetDriver()->GetState(), CITProtocol::State::Failed);
        EXPECT_EQ(progress.Last(), c.message);
        const auto messages = progress.Messages();
        // Exactly one: the driver reports the reason and the engine must not repeat it.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.message), 1);
        // Reported as the failure it is, whatever its wording.
        EXPECT_EQ(progress.failures, std::vector<std::string>{c.message});
        // Failed is final: no retry, and nothing more is sent or shown.
        EXPECT_FALSE(engine->GetDriver()->IsRunning());
        EXPECT_FALSE(engine->ProcessFile(Container().data(), Container().size()));
        EXPECT_EQ(port.sent.size(), sent);
        // The one extra text is the refusal of the ProcessFile call just above.
        EXPECT_EQ(progress.texts.size(), shown + 1);
        EXPECT_EQ(progress.Last(), "Cannot process files if not idle.");
        // The hook refers to this test's locals, while the instrument belongs to the fixture and
        // outlives them.
        instrument.hook = nullptr;
    }
}

// The engine fails on its own in the middle of a transfer: the driver stops
// waiting, so that its timer does not speak over the failure later.
TEST_F(EngineTest, LosingTheInstrumentWhileTransferringSilencesTheDriver) {
    ReachTransfer();
    // The script is not run, so the driver has an unanswered query and its timer is active when
    // the port closes.
    ASSERT_TRUE(engine->GetDriver()->IsRunning());  // the layout query is out
    Unplug();
    EXPECT_EQ(engine->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "ERROR: Lost contact with Tamby.");
    EXPECT_FALSE(engine->GetDriver()->IsRunning());
    EXPECT_EQ(engine->GetDriver()->GetState(), CITProtocol::State::Failed);
}

TEST_F(EngineTest, TheBusyListenerHearsEachChangeOfBusy) {
    std::vector<bool> heard;
    engine->SetBusyListener([&](bool busy) {
        // The engine's own flag has already changed when the listener is called, so a listener may
        // query it.
        EXPECT_EQ(busy, engine->IsBusy());
        heard.push_back(busy);
    });
    ASSERT_TRUE(engine->LoadImage(Container().data(), Container().size()));
    ReachTransfer();  // identified first: busy while it asks for the versions
    instrument.Run();
    EXPECT_EQ(engine->GetState(), State::RestartRequested);
    // Busy for the identification, free once idle, busy again for the update. The restart request
    // changes nothing here, since the update is not over until the instrument returns.
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    Unplug();
    Plug(kImageVersion, kImageBuild);
    EXPECT_EQ(progress.Last(), "Update completed successfully.");
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false}));
}

// The program closed under an update: whoever held the system awake for it
// hears that it is over.
TEST_F(EngineTest, AnEngineDestroyedWhileBusyIsBusyNoMore) {
    std::vector<bool> heard;
    engine->SetBusyListener([&](bool busy) { heard.push_back(busy); });
    ReachTransfer();
    ASSERT_TRUE(engine->IsBusy());
    // Forgets the changes up to here, leaving just what the destruction reports.
    heard.clear();
    engine.reset();
    EXPECT_EQ(heard, std::vector<bool>{false});
}

TEST_F(EngineTest, AStrayVersionReplyWhileTransferringChangesNothing) {
    ReachTransfer();
    const size_t sent = port.sent.size();
    // Version 1 build 1 matches neither the instrument nor the image, so acting on it would show.
    // Unlike stray mode or protocol replies while idle, it does not fail the engine.
    port.Receive(VersionSpec(0, 1, 1));
    EXPECT_EQ(engine->GetState(), State::Transferring);
    EXPECT_EQ(port.sent.size(), sent);
}

TEST_F(EngineTest, ProcessFileRefusals) {
    // Without an instrument.
    EXPECT_FALSE(engine->ProcessFile(Container().data(), Container().size()));
    // This refusal leaves the engine usable: the same engine identifies an instrument next.
    EXPECT_EQ(progress.Last(), "ERROR: No Sorvel Tamby connected.");

    // While identifying.
    Plug();
    // The first version query is still unanswered, so the engine is not idle although an
    // instrument is connected.
    EXPECT_FALSE(engine->ProcessFile(Container().data(), Container().size()));
    EXPECT_EQ(progress.Last(), "Cannot process files if not idle.");
    port.Receive(VersionSpec(0, 210, 5));
    port.Receive(VersionSpec(0, 150, 2));

    // A container shorter than its header.
    progress = RecordingProgress();
    // The bytes are good and the length passed is what makes the container too short. The engine
    // stays idle, so another file could be tried.
    EXPECT_FALSE(engine->ProcessFile(Container().data(), 31));
    EXPECT_EQ(progress.texts,
              (std::vector<Text>{{Text::kStatus, "ERROR: CAB-file header is invalid."},
                                 {Text::kMessage, "ERROR: CAB-file header is invalid."}}));
    EXPECT_EQ(engine->GetState(), State::Idle);
    // The two identification queries; a bad file is refused before the mode query is sent.
    EXPECT_EQ(port.sent.size(), 2u);
}

TEST_F(EngineTest, TooSmallMessageSizeIsRefusedBeforeAnythingIsSent) {
    // One byte below the smallest size that works, which is 30.
    port.SetMaxMessageSize(29);
    Plug();
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(progress.Last(), "ERROR: The instrument's message size (29 bytes) is too small.");
    // Refused as well, although the engine is idle: a connected port is not enough when its
    // messages are too small.
    EXPECT_FALSE(engine->ProcessFile(Container().data(), Container().size()));
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(engine->GetState(), State::Idle);
}

TEST_F(EngineTest, SmallestAndHugeMessageSizesStillUpdate) {
    // The two ends of the range: 30 leaves 8 data bytes in a chunk, and the largest 32-bit value
    // is capped at 65536 instead of being used as it is.
    for (uint32_t size : {30u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        Reset();
        port.SetMaxMessageSize(size);
        ASSERT_TRUE(engine->LoadImage(Container().data(), Container().size()));
        ReachTransfer();
        ASSERT_NE(engine->GetDriver(), nullptr);
        EXPECT_EQ(engine->GetDriver()->GetChunkSize(), size == 30 ? 8u : 65536u);
        // Just the huge size is carried through to the restart; for 30 the check ends with the
        // chunk size.
        if (size != 30) {
            instrument.Run();
            EXPECT_EQ(engine->GetState(), State::RestartRequested);
        }
    }
}

TEST_F(EngineTest, RegisteringOnAnOpenPortChangesNothing) {
    OpeningPort p;
    PortState s(p);
    RecordingProgress r;
    // Opened before the engine exists, so its registration delivers OnOpen at once. The engine
    // must neither leave Idle nor send a query from it.
    p.Open();
    CUpdateEngine e(&r, &p, &s);
    EXPECT_EQ(e.GetState(), State::Idle);
    EXPECT_TRUE(p.sent.empty());
}

TEST_F(EngineTest, DestructionLeavesNothingRegisteredOnThePort) {
    ReachTransfer();
    // Both pointers are kept for comparison by address. After the reset they dangle, so they may
    // be passed to IsRegistered but not dereferenced.
    const Torvin::Comm::CProtocolBase* driver = engine->GetDriver();
    const Torvin::Comm::CProtocolBase* self = &*engine;
    ASSERT_TRUE(port.IsRegistered(driver));
    ASSERT_TRUE(port.IsRegistered(self));
    engine.reset();
    EXPECT_FALSE(port.IsRegistered(driver));
    EXPECT_FALSE(port.IsRegistered(self));
    port.Receive(ScriptedInstrument::Ack(9, 0));  // reaches the placeholder only
}

}  // namespace
