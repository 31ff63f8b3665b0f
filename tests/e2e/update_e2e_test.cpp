// Whole updates headless: engine, transfer driver, port, stream, factory, USB
// manager, compat, the user-space driver and the virtual bus, with a virtual
// Tamby on it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>
#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/window_dispatch.h"
#include "driver/device_profile.h"
#include "driver/driver.h"
#include "driver/usb_capture.h"
#include "driver/virtual_bus.h"
#include "sim/tamby_on_bus.h"
#include "sim/virtual_tamby.h"
#include "tests/support/event_loop.h"
#include "tests/unit/update/recording_progress.h"
#include "tools/mkimage/image_writer.h"
#include "update/it_protocol.h"
#include "update/update_done_sink.h"
#include "update/update_engine.h"
#include "usb/device_filter.h"
#include "usb/factory.h"
#include "usb/port_usb.h"

namespace {

using namespace std::chrono_literals;
using tamby::sim::Fault;
using tamby::sim::Request;
using tamby::sim::TambyConfig;
using tamby::test::RecordingProgress;
using tamby::test::RunFor;
using tamby::test::RunUntil;
using Kind = tamby::sim::TranscriptEntry::Kind;
using State = CUpdateEngine::State;

// The size sets the counts checked below: 512 KiB is 8 erase blocks of 64 KiB, or 32 pieces of
// 16384 bytes.
constexpr uint32_t kContainerSize = 512 * 1024;

// Built on the first call and then shared by all tests, so the image loaded, the file processed
// and the store compared at the end are the same bytes.
const std::vector<uint8_t>& NewContainer() {
    static const auto bytes =
        tamby::tools::WriteContainer(tamby::tools::ScaledContainer(kContainerSize, 214, 648));
    return bytes;
}
// Same size as the new container but version 210 build 4, which the program shows as v2.10. After
// an update, a store that still held it would fail the checks for 214 and 648.
const std::vector<uint8_t>& OldContainer() {
    static const auto bytes =
        tamby::tools::WriteContainer(tamby::tools::ScaledContainer(kContainerSize, 210, 4));
    return bytes;
}

// Counts instead of setting a flag, so that a second notification of the same update fails the
// test as a missing one does.
struct DoneSink final : IUpdateDoneSink {
    int calls = 0;
    void UpdateDone() override { ++calls; }
};

// The port's sink: the window consumes the port's and factory's events.
class Window : public wxEvtHandler {};

// Shortens only the reboot time, as most tests go through one or two reboots; the rest of the
// configuration keeps its defaults.
TambyConfig QuickConfig() {
    TambyConfig config;
    config.rebootTime = 100ms;
    return config;
}

class UpdateE2E : public ::testing::Test {
protected:
    // The table-driven tests also call this by hand for each case, so it must build everything
    // that TearDown() takes down.
    void SetUp() override {
        tamby::test::DispatchWindowMessagesOnLoop();
        bus = std::make_shared<tamby::driver::VirtualBus>();
        driver = std::make_unique<tamby::driver::Driver>(bus);
        SetUpdateDoneSink(&done);
    }
    void TearDown() override {
        // Users go before what they use: the engine points to the port, the port to the factory,
        // and the instrument's bus adapter and the driver both use the bus. Resetting an empty
        // pointer does nothing, so this also works when Start() was never reached.
        engine.reset();
        port.reset();
        factory.reset();
        onBus.reset();
        driver.reset();
        bus.reset();
        EXPECT_TRUE(tamby::test::DrainQueuedEvents());  // the window messages still queued
        tamby::compat::SetWindowDispatcher(nullptr);
        // The sink is a member of the fixture, so the global pointer to it must be cleared before
        // the fixture is destroyed.
        SetUpdateDoneSink(nullptr);
    }

    // Plugs in an instrument running the old OS (or its update mode), starts
    // the window's objects and waits for the identification.
    void Start(const TambyConfig& config, const std::vector<Fault>& faults = {},
               bool updateMode = false) {
        // An ASSERT that fails in here returns from Start() only; the test body goes on, and its
        // own checks then run against a half-built setup.
        instrument = std::make_shared<tamby::sim::VirtualTamby>(config);
        if (updateMode) {
            // A store of 64 bytes of 0xFF holds no container, so the instrument has no OS to run
            // and comes up in its update mode.
            instrument->LoadStore(std::vector<uint8_t>(64, 0xFF));
        } else {
            instrument->LoadStore(OldContainer());
        }
        // Faults are added before the instrument is plugged in, so that they can also hit the very
        // first requests of the identification.
        for (const Fault& fault : faults) instrument->AddFault(fault);
        onBus = std::make_unique<tamby::sim::TambyOnBus>(*bus, instrument);
        onBus->Plug();

        Torvin::USB::DeviceFilter filter;
        filter.products = {5};
        filter.function = 0;
        factory = std::make_unique<Torvin::USB::CFactory>(&window, -1);
        port = std::make_unique<Torvin::USB::CPortUSB>(factory.get(), filter, &window, false);
        engine = std::make_unique<CUpdateEngine>(&progress, port.get());
        ASSERT_TRUE(engine->LoadImage(NewContainer().data(), NewContainer().size()));
        // Either a text or an enable ends the wait, because an instrument that is refused produces
        // an error text and no enable. Both lists must be empty on entry, or the wait ends at once
        // on old entries.
        ASSERT_TRUE(RunUntil([&] { return !progress.texts.empty() || !progress.enables.empty(); }));
        RunUntil([&] { return !engine->IsBusy(); });
    }

    // False means the engine did not take the update on; true means only that it has started, and
    // RunToEnd() then waits for the outcome.
    bool Update() { return engine->ProcessFile(NewContainer().data(), NewContainer().size()); }

    // Runs until the update has ended one way or the other, or stalls.
    void RunToEnd(std::chrono::milliseconds limit = 60s) {
        // Running out of time is not reported here. Callers notice it through the state or text
        // they check next, since the engine is then still busy.
        RunUntil([&] { return !engine->IsBusy(); }, limit);
    }

    // Checks both sides: what the program reported, and what the instrument now holds and runs. A
    // success text alone would not show that the data arrived.
    void ExpectSuccess() {
        EXPECT_EQ(progress.Last(), "Update completed successfully.");
        EXPECT_EQ(engine->GetState(), State::Idle);
        EXPECT_EQ(done.calls, 1);
        const auto os = instrument->InstalledOs();
        ASSERT_TRUE(os.has_value());
        EXPECT_EQ(os->version, 214);
        EXPECT_EQ(os->build, 648);
        // The installed OS is read from the store, while this is the version being run, which
        // changes only once the instrument has restarted.
        EXPECT_EQ(instrument->RunningVersion().version, 214);
        const auto store = instrument->StoreBytes();
        // The store may be longer than the container, so only its beginning is compared. The size
        // check must come first, as std::equal would otherwise read past the end of a shorter
        // store.
        ASSERT_GE(store.size(), NewContainer().size());
        EXPECT_TRUE(std::equal(NewContainer().begin(), NewContainer().end(), store.begin()))
            << "the store differs from the container";
    }

    Window window;
    RecordingProgress progress;
    DoneSink done;
    std::shared_ptr<tamby::driver::VirtualBus> bus;
    std::unique_ptr<tamby::driver::Driver> driver;
    std::shared_ptr<tamby::sim::VirtualTamby> instrument;
    std::unique_ptr<tamby::sim::TambyOnBus> onBus;
    std::unique_ptr<Torvin::USB::CFactory> factory;
    std::unique_ptr<Torvin::USB::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
};

// An instrument that stays off the bus longer than any `--wait` after the
// image is sent is waited for under the device profile's bound, which ends
// the update once it has run out.
TEST_F(UpdateE2E, ARestartIsBoundedByTheProfileAlone) {
    TambyConfig config;
    // Ten minutes is far beyond anything the test waits for, so the instrument cannot come back on
    // its own and the bound alone can end the update.
    config.rebootTime = 10min;
    Start(config, {}, /*updateMode=*/true);
    // Starting in update mode leaves the restart after the transfer as the only reboot, so the
    // Restarting state is reached without a first one that would also take ten minutes.
    ASSERT_TRUE(Update());
    ASSERT_TRUE(RunUntil([&] { return engine->GetState() == State::Restarting; }, 30s))
        << progress.Last();
    EXPECT_TRUE(engine->IsBusy());
    EXPECT_EQ(engine->GetInterval(), CUpdateEngine::kRebootTimeoutMs);
    // The test fires the timer by hand and so would pass with a tiny bound; this keeps the real
    // one at two minutes or more.
    EXPECT_GE(CUpdateEngine::kRebootTimeoutMs, 120'000);
    engine->Notify();  // the bound runs out
    EXPECT_EQ(engine->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "ERROR: The Sorvel Tamby did not come back from its reboot.");
}

TEST_F(UpdateE2E, FromTheOSThroughRebootTransferAndRestart) {
    Start(TambyConfig());  // the instrument's own reboot times
    EXPECT_EQ(progress.Last(), "Your current OS is v2.10.");
    EXPECT_EQ(progress.enables, std::vector<bool>{true});

    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::pair<double, std::string>> timeline;
    // Starts after the texts of the identification, so the timeline holds only those of the
    // update.
    size_t seen = progress.texts.size();
    ASSERT_TRUE(Update());
    // The condition also does the collecting: each time the loop evaluates it, new texts are
    // stamped with the seconds since the start. The times are therefore when a text was noticed,
    // slightly after it was set.
    RunUntil(
        [&] {
            for (; seen < progress.texts.size(); ++seen) {
                const double s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                timeline.emplace_back(s, progress.texts[seen].text);
            }
            return !engine->IsBusy();
        },
        60s);
    for (const auto& [s, text] : timeline) std::printf("  %7.3f s  %s\n", s, text.c_str());
    ExpectSuccess();

    // One reboot into the update mode, one restart; the display was used.
    const auto modes = instrument->GetTranscript().Modes();
    EXPECT_EQ(instrument->RequestCount(Request::Reboot), 2u);
    // One request for each 64 KiB block: 524288 / 65536 = 8.
    EXPECT_EQ(instrument->RequestCount(Request::Erase), kContainerSize / (64 * 1024));
    EXPECT_FALSE(instrument->IsDisplayLent());
    const auto texts = instrument->GetTranscript().Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Receiving..."), texts.end());
    const auto values = instrument->GetTranscript().ProgressValues();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100u);
    EXPECT_EQ(progress.progress.back(), 100);
}

// Another device of the instrument's vendor, with a vendor-specific
// interface as the instrument's: it keeps whatever it is asked.
class StrangerDevice final : public tamby::driver::VirtualDevice {
public:
    // Same vendor and a product id one higher, so only a comparison of the product id can tell it
    // from the instrument.
    tamby::driver::UsbDeviceDescriptor DeviceDescriptor() const override {
        tamby::driver::UsbDeviceDescriptor d;
        d.idVendor = tamby::driver::profile::kVendorId;
        d.idProduct = tamby::driver::profile::kProductId + 1;
        d.iSerialNumber = 1;
        return d;
    }
    std::vector<tamby::driver::UsbInterface> Interfaces() const override {
        tamby::driver::UsbInterface main;
        main.bulkPacketSize = 64;
        return {main};
    }
    std::optional<std::u16string> String(std::uint8_t index) const override {
        Asked("string " + std::to_string(index));
        return u"X";
    }
    // The request is noted before it is refused with a stall, so even a failed attempt to talk to
    // the device shows up in Requests().
    tamby::driver::UsbStatus ControlRequest(const tamby::driver::SetupPacket& setup,
                                            std::span<const std::uint8_t>,
                                            std::vector<std::uint8_t>&) override {
        Asked("control " + std::to_string(setup.bRequest));
        return tamby::driver::UsbStatus::Stall;
    }
    void OnBulkOut(std::uint8_t, std::span<const std::uint8_t>) override { Asked("bulk out"); }
    void OnConnected(tamby::driver::VirtualDeviceHost&) override {}
    void OnDisconnected() override {}

    // Returns a copy made under the lock, since the device may be asked something on another
    // thread while the test reads.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Const because String() is const and must record too; this is why the mutex and the list are
    // mutable.
    void Asked(std::string what) const {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(what));
    }
    mutable std::mutex mutex_;
    mutable std::vector<std::string> requests_;
};

// The bus as the driver sees it, keeping which devices the driver opened.
class OpenRecordingBus final : public tamby::driver::Bus {
public:
    explicit OpenRecordingBus(std::shared_ptr<tamby::driver::Bus> bus) : bus_(std::move(bus)) {}
    void Start(tamby::driver::BusListener* listener) override { bus_->Start(listener); }
    void Stop() override { bus_->Stop(); }
    // The id is recorded before the call is passed on, so an open that the bus refuses counts as
    // well. The lock is released first and is not held during the bus's own work.
    tamby::driver::UsbStatus Open(tamby::driver::BusDeviceId device, std::uint8_t interfaceNumber,
                                  std::unique_ptr<tamby::driver::BusInterface>& claimed) override {
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(device);
        }
        return bus_->Open(device, interfaceNumber, claimed);
    }
    std::vector<tamby::driver::BusDeviceId> Opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    const std::shared_ptr<tamby::driver::Bus> bus_;
    mutable std::mutex mutex_;
    std::vector<tamby::driver::BusDeviceId> opened_;
};

// A device of the vendor with another product id is not the instrument: the
// program never opens it or asks it anything, before, during or after an
// update of the instrument beside it.
TEST_F(UpdateE2E, AnotherProductOfTheVendorIsLeftAlone) {
    // SetUp() has already put a driver directly on the bus. It is removed and replaced by one that
    // sees the bus through the recorder, before Start() builds the factory and port.
    driver.reset();
    auto recording = std::make_shared<OpenRecordingBus>(bus);
    driver = std::make_unique<tamby::driver::Driver>(recording);
    auto stranger = std::make_shared<StrangerDevice>();
    // Plugged in before the instrument, so the stranger is already there when the program looks
    // for its device.
    const tamby::driver::BusDeviceId strangerId = bus->Plug(stranger);
    Start(QuickConfig());
    EXPECT_EQ(progress.Last(), "Your current OS is v2.10.");
    ASSERT_TRUE(Update());
    RunToEnd();
    ExpectSuccess();
    bus->Flush();
    EXPECT_TRUE(stranger->Requests().empty()) << stranger->Requests().front();
    const auto opened = recording->Opened();
    // Shows that the recorder was really in the path; with an empty list the zero count below
    // would prove nothing.
    EXPECT_FALSE(opened.empty());
    EXPECT_EQ(std::count(opened.begin(), opened.end(), strangerId), 0);
}

// The bulk data of a capture: what went out in submissions, what came in
// in completions, each transfer's bytes in order.
void ReadBulk(const std::string& path, std::vector<std::vector<uint8_t>>& out,
              std::vector<std::vector<uint8_t>>& in) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    ASSERT_NE(pcap, nullptr) << error;
    pcap_pkthdr* header;
    const u_char* bytes;
    // pcap_next_ex returns 1 for each packet read; the end of the file or a read error gives
    // another value and ends the loop.
    while (pcap_next_ex(pcap, &header, &bytes) == 1) {
        // Each packet begins with the 64-byte usbmon header, whose fields are read by offset
        // below; the transfer's data follows it.
        ASSERT_GE(header->caplen, 64u);
        uint32_t kept;
        // Offset 36 holds the number of data bytes captured. It is copied out because the packet
        // buffer need not be aligned for a uint32_t.
        std::memcpy(&kept, bytes + 36, sizeof kept);
        // Transfer type 3 is bulk in usbmon, so control traffic is skipped, as are events that
        // carry no data.
        if (bytes[9] != 3 || kept == 0) continue;
        // The top bit of the endpoint address gives the direction: 0x81 is from the device, 0x01
        // to it.
        const bool fromDevice = (bytes[10] & 0x80) != 0;
        std::vector<uint8_t> data(bytes + 64, bytes + 64 + kept);
        // A transfer appears twice, as submission 'S' and completion 'C'. Outgoing data is with
        // the first and incoming data with the second, so taking one event for each direction
        // counts every transfer once.
        if (bytes[8] == 'S' && !fromDevice) out.push_back(std::move(data));
        if (bytes[8] == 'C' && fromDevice) in.push_back(std::move(data));
    }
    pcap_close(pcap);
}

// Recorded through the capture, the whole update's frames are in it, each
// as the instrument took or sent it, in order, across both reboots.
TEST_F(UpdateE2E, ACaptureHoldsEveryFrameOfAWholeUpdate) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("update_e2e_" + std::to_string(getpid()) + ".pcap"))
                                 .string();
    std::string error;
    std::shared_ptr<tamby::driver::UsbCapture> capture =
        tamby::driver::UsbCapture::Create(path, error);
    ASSERT_TRUE(capture) << error;
    // The driver must be swapped before Start(), so that the capture sees the traffic from the
    // first connection on.
    driver.reset();
    driver = std::make_unique<tamby::driver::Driver>(tamby::driver::MakeRecordingBus(bus, capture));
    Start(QuickConfig());
    ASSERT_TRUE(Update());
    RunToEnd();
    ExpectSuccess();

    std::vector<std::vector<uint8_t>> out, in;
    ReadBulk(path, out, in);
    std::filesystem::remove(path);
    // Collects the frames of one kind in transcript order. FrameIn is what the instrument
    // received, so it is compared with the capture's outgoing data, and FrameOut with the
    // incoming.
    auto frames = [&](Kind kind) {
        std::vector<std::vector<uint8_t>> all;
        for (const auto& entry : instrument->GetTranscript().Entries()) {
            if (entry.kind == kind) all.push_back(entry.frame);
        }
        return all;
    };
    EXPECT_EQ(capture->Error(), "");
    // More than 524288 / 16384 = 32 outgoing transfers are expected. Without this, an empty
    // capture and an empty transcript would compare as equal.
    EXPECT_GT(out.size(), kContainerSize / 16384);
    EXPECT_EQ(out, frames(Kind::FrameIn));
    EXPECT_EQ(in, frames(Kind::FrameOut));
}

TEST_F(UpdateE2E, AnInstrumentAlreadyInUpdateMode) {
    Start(QuickConfig(), {}, true);
    ASSERT_TRUE(Update());
    RunToEnd();
    ExpectSuccess();
    // An update that starts from the OS takes two: one into the update mode and one restart.
    EXPECT_EQ(instrument->RequestCount(Request::Reboot), 1u);  // the restart only
}

// The display is optional: whatever it offers or refuses, the update goes on.
TEST_F(UpdateE2E, WithAndWithoutTheDisplay) {
    // The last field says whether any text should reach the display. Refusing the begin leaves it
    // without texts, while refusing the end comes after they were shown, so that case expects
    // them.
    struct Case {
        const char* name;
        bool enabled;
        std::vector<tamby::sim::DisplayField> fields;
        std::vector<Fault> faults;
        bool texts;
    } cases[] = {
        {"two fields", true, {{0, 2, 0}, {0, 0, 0}}, {}, true},
        {"no text field", true, {{1, 2, 0}, {1, 0, 0}}, {}, false},
        {"one field", true, {{0, 0, 0}}, {}, false},
        {"no fields", true, {}, {}, false},
        {"not offered", false, {{0, 2, 0}, {0, 0, 0}}, {}, false},
        {"begin refused",
         true,
         {{0, 2, 0}, {0, 0, 0}},
         {Fault::WithResult({Request::UiBegin, 1})},
         false},
        {"end refused",
         true,
         {{0, 2, 0}, {0, 0, 0}},
         {Fault::WithResult({Request::UiEnd, 1})},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() for the first case, so each round first takes down
        // what is there and builds it anew. The framework's own TearDown() then cleans up after
        // the last case.
        TearDown();
        SetUp();
        // The fixture's members outlive a round. Old texts would end the wait in Start() at once,
        // and an old count in done would break the check for exactly one call.
        progress = RecordingProgress();
        done = DoneSink();
        SetUpdateDoneSink(&done);
        TambyConfig config = QuickConfig();
        config.displayEnabled = c.enabled;
        config.displayFields = c.fields;
        Start(config, c.faults);
        ASSERT_TRUE(Update());
        RunToEnd();
        ExpectSuccess();
        EXPECT_EQ(!instrument->GetTranscript().Texts().empty(), c.texts);
    }
}

TEST_F(UpdateE2E, ADisplayThatNeverAnswersIsGivenUpOnItsTimeout) {
    Start(QuickConfig(), {Fault::NoAnswer({Request::UiQryInfo, 1})});
    ASSERT_TRUE(Update());
    // The timer may be fired only once the query has reached the instrument; before that, the
    // display would not yet be waiting for this answer.
    ASSERT_TRUE(RunUntil([&] { return instrument->RequestCount(Request::UiQryInfo) == 1; }));
    RunFor(50ms);
    ASSERT_NE(engine->GetDriver(), nullptr);
    ASSERT_NE(engine->GetDriver()->GetDisplay(), nullptr);
    engine->GetDriver()->GetDisplay()->Notify();  // its 20 s run out
    // The update must still finish after the display is given up, and with no text ever shown on
    // it.
    RunToEnd();
    ExpectSuccess();
    EXPECT_TRUE(instrument->GetTranscript().Texts().empty());
}

// Every failure the instrument can play ends the update with its text: the
// engine failed and no longer busy, nothing sent afterwards, no success.
TEST_F(UpdateE2E, FailuresEndTheUpdate) {
    // Says whose timer the test fires by hand. Unanswered requests would otherwise take the full
    // timeout; with None the instrument's own reaction ends the update.
    enum class Fire { None, Engine, Driver };
    // The waitFor field is used only when a timer is fired. In the other cases it just names the
    // request concerned.
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        Fire fire;
        Request waitFor;   // the request the timer waits on
        const char* text;  // the last text, or its beginning
    } cases[] = {
        {"mode query unanswered",
         {Fault::NoAnswer({Request::QryVersion, 1})},
         Fire::Engine,
         Request::QryVersion,
         "ERROR: Timeout: No reply from synth"},
        {"protocol query unanswered",
         {Fault::NoAnswer({Request::QryProtocol, 1})},
         Fire::Engine,
         Request::QryProtocol,
         "ERROR: Timeout: No reply from synth"},
        {"data unanswered",
         {Fault::NoAnswer({Request::XfrData, 3})},
         Fire::Driver,
         Request::XfrData,
         "ERROR: Timeout: No reply from synth"},
        {"answer of another version",
         {Fault::WrongVersion({Request::XfrBegin, 1}, 5)},
         Fire::Driver,
         Request::XfrBegin,
         "ERROR: Timeout: No reply from synth"},
        {"erase refused",
         {Fault::WithResult({Request::Erase, 2}, 1)},
         Fire::None,
         Request::Erase,
         "ERROR: The instrument refused to erase its store (result 1)."},
        {"begin refused",
         {Fault::WithResult({Request::XfrBegin, 1}, 1)},
         Fire::None,
         Request::XfrBegin,
         "ERROR: Unable to initiate data transfer."},
        {"data refused",
         {Fault::WithResult({Request::XfrData, 2}, 5)},
         Fire::None,
         Request::XfrData,
         "ERROR: The instrument refused the update data (result 5)."},
        {"end refused",
         {Fault::WithResult({Request::XfrEnd, 1}, 1)},
         Fire::None,
         Request::XfrEnd,
         "ERROR: The instrument did not accept the update's checksum (result 1)."},
        {"corrupt answer",
         {Fault::CorruptCrc({Request::XfrData, 2})},
         Fire::None,
         Request::XfrData,
         "CtrlProtocol::OnError 2 "},
        {"answer of the wrong length",
         {Fault::WrongLength({Request::Erase, 1})},
         Fire::None,
         Request::Erase,
         "CtrlProtocol::OnError 3 "},
        {"unplugged while sending",
         {Fault::LeaveBus({Request::XfrData, 2})},
         Fire::None,
         Request::XfrData,
         "ERROR: Lost contact with "},
        {"stays in its OS",
         {Fault::StayInOsMode()},
         Fire::None,
         Request::Reboot,
         "ERROR: Synth is still not in update mode after reboot."},
        {"wrong version after restart",
         {Fault::ReportVersion(215, 3, {Request::Reboot, 2})},
         Fire::None,
         Request::Reboot,
         "ERROR: Update seems to have failed. "},
        {"erase block size 0",
         {Fault::EraseBlockSize(0)},
         Fire::None,
         Request::ItQryInfo,
         "ERROR: The instrument reports an erase block size of 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Needed in each round: the check at the end goes through all texts, and Start() must not
        // find entries left by the case before.
        progress = RecordingProgress();
        done = DoneSink();
        SetUpdateDoneSink(&done);
        Start(QuickConfig(), c.faults);
        ASSERT_TRUE(Update());
        if (c.fire != Fire::None) {
            // The faulted occurrence itself: an earlier one may still be in
            // the middle of its answer, which would follow the fired timer.
            const uint32_t occurrence = std::max<uint32_t>(c.faults.front().at.occurrence, 1);
            // For "data unanswered" the fault is on the third XfrData, so the loop runs until
            // three have been counted. An occurrence of 0 is raised to 1, so that at least one
            // request is awaited.
            ASSERT_TRUE(
                RunUntil([&] { return instrument->RequestCount(c.waitFor) >= occurrence; }));
            RunFor(100ms);
            // Confirms that the missing answer alone has not ended the update, so the failure seen
            // below comes from the timer fired next.
            ASSERT_TRUE(engine->IsBusy());
            if (c.fire == Fire::Engine) {
                engine->Notify();
            } else {
                // The transfer driver is reached through the engine and may be null, so it is
                // checked before its timer is fired.
                ASSERT_NE(engine->GetDriver(), nullptr);
                engine->GetDriver()->Notify();
            }
        }
        RunToEnd();
        RunFor(50ms);  // whatever else the failure brings
        EXPECT_EQ(engine->GetState(), State::Failed);
        EXPECT_FALSE(engine->IsBusy());
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        // It allows texts whose end varies, such as those that go on after "Lost contact with ".
        EXPECT_EQ(progress.Last().rfind(c.text, 0), 0u) << progress.Last();

        const size_t frames = instrument->GetTranscript().Count(Kind::FrameIn);
        // 300 ms is longer than the 100 ms reboot time, so an instrument that returns to the bus
        // after the failure also gets the chance to show an unwanted frame.
        RunFor(300ms);
        EXPECT_EQ(instrument->GetTranscript().Count(Kind::FrameIn), frames) << "sent after failing";
        EXPECT_EQ(done.calls, 0);
        for (const auto& t : progress.texts) EXPECT_NE(t.text, "Update completed successfully.");
    }
}

TEST_F(UpdateE2E, AMessageSizeTooSmallIsRefused) {
    // The size is refused during the identification, so Start() ends its wait on the error text
    // and not on an enable.
    Start(QuickConfig(), {Fault::MaxMessageSize(29)});
    EXPECT_EQ(progress.Last(), "ERROR: The instrument's message size (29 bytes) is too small.");
    // The update is turned down before it begins: no frame reaches the instrument, and the engine
    // stays Idle instead of going to Failed.
    EXPECT_FALSE(Update());
    RunFor(100ms);
    EXPECT_EQ(instrument->GetTranscript().Count(Kind::FrameIn), 0u);
    EXPECT_EQ(engine->GetState(), State::Idle);
}

}  // namespace
