/*
 * Drives the USB port through the whole stack: a model instrument on a virtual bus, the driver,
 * the factory with its device manager, the port and the protocols registered on it. What happens
 * on the bus comes back as events, which the port turns into calls on its protocols and into
 * events for a recording window. Tests therefore run the loop until an expected count is reached
 * and then compare what the window, the probes and the instrument have recorded. The order in
 * which factory, port and instrument are made is left to each test, because a port may find a
 * device that is already known or have to wait for one.
 */
#include "usb/port_usb.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/ctrl/ctrl_messages.h"
#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"
#include "compat/window_dispatch.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_port.h"
#include "tests/unit/usbport/test_instrument.h"
#include "usb/factory.h"
#include "usb/port_error_codes.h"
#include "usb/port_usb_event.h"
#include "usb/stream_duplex.h"
#include "usb/usb_device_info.h"
#include "usb/usb_events.h"
#include "usb/usb_man.h"

namespace {

using namespace Torvin::USB;
using tamby::test::CTestPort;
using tamby::test::RunFor;
using tamby::test::RunUntil;
using tamby::test::TestInstrument;
using namespace Torvin::Comm::Ctrl;
using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::CPortBase;
using Torvin::Comm::CProtocolBase;
using Torvin::Comm::MsgHeader;
using Torvin::Comm::PortError;
using Frame = std::vector<std::uint8_t>;

// The main window's part: records what reaches the end of the chain.
class Window : public wxEvtHandler {
public:
    // One event in a common form: port events fill the text and leave the slot at -1, device
    // events fill the slot and leave the text empty.
    struct Seen {
        wxEventType type;
        wxString text;
        int slot;
    };
    std::vector<Seen> seen;

    Window() {
        // These handlers do not skip, so an event that gets this far is consumed.
        for (auto type : {EVT_PORT_OPENED, EVT_PORT_CLOSED, EVT_PORT_ERROR}) {
            Bind(type, [this](CPortUSBEvent& e) {
                seen.push_back({e.GetEventType(), e.GetText(), -1});
            });
        }
        for (auto type : {EVT_DEVICE_ARRIVED, EVT_DEVICE_REMOVED}) {
            Bind(type, [this](CEvent& e) { seen.push_back({e.GetEventType(), {}, e.GetSlot()}); });
        }
    }
    int Count(wxEventType type) const {
        int n = 0;
        for (const auto& s : seen) n += s.type == type;
        return n;
    }
    // Searches from the newest entry and gives null if there is none. The pointer goes into the
    // vector, so it must not be kept while the loop runs and may append more.
    const Seen* Last(wxEventType type) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if (it->type == type) return &*it;
        }
        return nullptr;
    }
};

// A protocol that records what its port tells it.
class Probe final : public CProtocolBase {
public:
    // The default id matches the first argument of the MakeFrame(7, ...) calls, so those frames
    // are routed to this probe.
    explicit Probe(CPortBase* port, std::uint32_t id = 7) : CProtocolBase(port, 0), id_(id) {}

    int opens = 0, closes = 0;
    std::vector<PortError> errors;
    std::vector<int> sent;
    std::vector<Frame> messages;

    void OnSent(int transferId) override { sent.push_back(transferId); }
    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override {
        // The buffer counts its position in bits, hence the division; at this point it stands
        // behind the header. The bytes are copied so that they can be compared after the callback
        // has returned.
        const std::uint8_t* payload = buffer.GetData() + buffer.GetPos() / 8;
        messages.emplace_back(payload, payload + header.payloadLength);
    }
    void OnOpen() override { ++opens; }
    void OnClose() override { ++closes; }
    void OnError(const PortError& error) override { errors.push_back(error); }
    std::uint32_t GetProtocolId() const override { return id_; }

    // Sends one frame of the given message with the payload, built in
    // `memory` as the program's senders do.
    int SendMessage(std::vector<std::uint8_t>& memory, std::uint32_t messageId,
                    const Frame& payload) {
        // The buffer takes its size in bits: 64 bytes of memory become 512.
        CMsgBuffer buffer(memory.data(), static_cast<std::uint32_t>(memory.size() * 8));
        WriteHeader(buffer, messageId, nullptr);
        for (auto b : payload) buffer.Write8(b);
        WriteTrailer(buffer);
        // Gives the transfer id that OnSent reports later, or -1 when no device is open.
        return Send(buffer);
    }

private:
    std::uint32_t id_;
};

bool Same(const PortError& a, const PortError& b) {
    return a.code == b.code && a.detail == b.detail;
}

class PortUsbTest : public ::testing::Test {
protected:
    // Makes only the bus and the driver. Some tests need an instrument plugged in before the
    // factory exists, and one needs a factory of its own.
    void SetUp() override {
        tamby::test::DispatchWindowMessagesOnLoop();
        bus_ = std::make_shared<tamby::driver::VirtualBus>();
        driver_ = std::make_unique<tamby::driver::Driver>(bus_);
    }

    void TearDown() override {
        // Users go before what they were built on: the probe before the port, the port before the
        // factory, the driver before the bus. The dispatcher is taken away last, because the
        // messages still queued need it while the loop runs for the final 20 ms.
        probe_.reset();
        port_.reset();
        factory_.reset();
        driver_.reset();
        bus_.reset();
        RunFor(std::chrono::milliseconds(20));  // let queued window messages drain
        tamby::compat::SetWindowDispatcher(nullptr);
    }

    std::shared_ptr<TestInstrument> Plug(TestInstrument::Identity identity = {}) {
        auto device = std::make_shared<TestInstrument>(std::move(identity));
        // The ids are kept in plug order, so back() is the newest instrument and ids_[0] the
        // first.
        ids_.push_back(bus_->Plug(device));
        return device;
    }

    void MakeFactory() { factory_ = std::make_unique<CFactory>(&window_, -1); }

    void MakePort(bool noWait = false) {
        port_ = std::make_unique<CPortUSB>(factory_.get(), DeviceFilter{{5}, 0}, &window_, noWait);
        probe_ = std::make_unique<Probe>(port_.get());
        // On a port that is still waiting, the probe hears of the open when it happens. If the
        // port found a device while it was being built, this call reports the open at once.
        port_->RegisterProtocol(*probe_);
    }

    // Factory and port first, then the instrument; returns once it is open.
    std::shared_ptr<TestInstrument> StartOpen(TestInstrument::Identity identity = {}) {
        MakeFactory();
        MakePort();
        auto device = Plug(std::move(identity));
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 1; }));
        return device;
    }

    // Needs a factory, so call it only after one has been made.
    CUSBMan& Manager() { return *factory_->GetManager(); }

    // Declared first and so destroyed last: the factory and the port are given its address.
    Window window_;
    std::shared_ptr<tamby::driver::VirtualBus> bus_;
    std::unique_ptr<tamby::driver::Driver> driver_;
    std::vector<tamby::driver::BusDeviceId> ids_;
    std::unique_ptr<CFactory> factory_;
    std::unique_ptr<CPortUSB> port_;
    std::unique_ptr<Probe> probe_;
};

TEST_F(PortUsbTest, InstrumentPresentAtStartOpensThePortAfterTheFirstScan) {
    Plug();
    MakeFactory();
    MakePort();
    EXPECT_FALSE(port_->IsOpen());  // nothing is known before the first scan
    EXPECT_EQ(port_->GetDeviceInfo(), nullptr);
    EXPECT_EQ(port_->GetMaxMessageSize(), 0u);

    // The first scan waits for the manager's rescan timer, 250 ms.
    EXPECT_TRUE(Manager().IsRunning());
    EXPECT_TRUE(Manager().IsOneShot());
    EXPECT_EQ(Manager().GetInterval(), 250);
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 1; }));

    // The text of an opened event is the product name of the device, here the default one of the
    // test instrument.
    EXPECT_EQ(window_.Last(EVT_PORT_OPENED)->text, "Sorvel Tamby");
    EXPECT_EQ(probe_->opens, 1);
    EXPECT_TRUE(port_->IsOpen());
    ASSERT_NE(port_->GetDeviceInfo(), nullptr);
    EXPECT_EQ(port_->GetDeviceInfo()->GetVersion(), 214);
    EXPECT_EQ(port_->GetMaxMessageSize(), 4096u);
}

TEST_F(PortUsbTest, UnplugClosesThePortAndReplugReopensIt) {
    StartOpen();
    // Read before the unplug, since the device info is null once the port has closed.
    const std::int8_t slot = static_cast<std::int8_t>(port_->GetDeviceInfo()->GetSlot());

    bus_->Unplug(ids_.back());
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_CLOSED) == 1; }));
    EXPECT_EQ(probe_->closes, 1);
    EXPECT_EQ(window_.Last(EVT_PORT_CLOSED)->text, "");
    // The removal of the device is an event of its own, separate from the closing of the port, so
    // it gets its own wait.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_REMOVED) == 1; }));
    EXPECT_EQ(window_.Last(EVT_DEVICE_REMOVED)->slot, slot);
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(port_->GetDeviceInfo(), nullptr);
    EXPECT_FALSE(Manager().IsSlotInUse(slot));
    EXPECT_EQ(port_->GetMaxMessageSize(), 4096u) << "kept after the close";

    // The size differs from the first instrument's on purpose: as 4096 is kept after the close,
    // only another value shows that the limit is taken anew on each open.
    Plug({.maxMessageSize = 1024});
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 2; }));
    EXPECT_EQ(probe_->opens, 2);
    EXPECT_TRUE(port_->IsOpen());
    EXPECT_EQ(port_->GetMaxMessageSize(), 1024u);
}

// Checks, when the manager reports a removal, that the stream has already
// been told and the slot is already closed and free.
class RecordingFactory : public CFactory {
public:
    // Takes a reference to the fixture's pointer, not the port itself, because the factory has to
    // exist before the port. The pointer is still null at this time and is filled by MakePort.
    RecordingFactory(wxEvtHandler* sink, const std::unique_ptr<CPortUSB>& port)
        : CFactory(sink, -1), port_(port) {}
    // Takes its snapshot first and passes the removal to the base class afterwards, so the flags
    // show the state at the moment the manager reports it.
    void OnDeviceRemoved(std::int8_t slot) override {
        streamWaited = port_ && !port_->IsOpen() && port_->GetDeviceInfo() == nullptr;
        slotFree = !GetManager()->IsPortOpen(slot) && !GetManager()->IsSlotInUse(slot);
        ++removals;
        CFactory::OnDeviceRemoved(slot);
    }
    bool streamWaited = false, slotFree = false;
    int removals = 0;

private:
    const std::unique_ptr<CPortUSB>& port_;
};

TEST_F(PortUsbTest, UnplugTellsTheStreamThenFreesTheSlotThenReportsTheRemoval) {
    factory_ = std::make_unique<RecordingFactory>(&window_, port_);
    MakePort();
    Plug();
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 1; }));
    bus_->Unplug(ids_.back());
    auto& recording = static_cast<RecordingFactory&>(*factory_);
    ASSERT_TRUE(RunUntil([&] { return recording.removals == 1; }));
    EXPECT_TRUE(recording.streamWaited);
    EXPECT_TRUE(recording.slotFree);
    // The call to the protocol may come later than the removal seen by the factory, so it is
    // waited for separately.
    ASSERT_TRUE(RunUntil([&] { return probe_->closes == 1; }));
}

TEST_F(PortUsbTest, FramesTravelBothWaysAndAsyncSendsCopyTheirFrame) {
    auto device = StartOpen();
    bus_->SetLinkRate(2000);  // the first frame is still on the wire while the second is built
    device->respond = [](const Frame& frame) {
        // Answer each frame with its own payload, as message 1 of slot 7.
        Frame payload(frame.begin() + 16, frame.end() - 2);
        return std::vector<Frame>{CTestPort::MakeFrame(7, 0, 1, payload)};
    };

    std::vector<std::uint8_t> memory(64);
    const int first = probe_->SendMessage(memory, 0, {0xA1, 0xA2});
    // This overwrites the buffer while the first frame is still under way. If the port kept a
    // pointer instead of a copy, the instrument would not receive 0xA1, 0xA2 intact.
    const int second = probe_->SendMessage(memory, 0, {0xB1});  // same memory at once
    ASSERT_GE(first, 0);
    EXPECT_EQ(second, first + 1);
    // The echoed message and the completion of the send are reported separately, so both lists
    // have to fill up.
    ASSERT_TRUE(RunUntil([&] { return probe_->messages.size() == 2 && probe_->sent.size() == 2; }));

    EXPECT_EQ(device->Received(), (std::vector<Frame>{CTestPort::MakeFrame(7, 0, 0, {0xA1, 0xA2}),
                                                      CTestPort::MakeFrame(7, 0, 0, {0xB1})}));
    EXPECT_EQ(probe_->messages, (std::vector<Frame>{{0xA1, 0xA2}, {0xB1}}));
    EXPECT_EQ(probe_->sent, (std::vector<int>{first, second}));
    EXPECT_TRUE(probe_->errors.empty());
}

TEST_F(PortUsbTest, BadFramesAreReportedToEveryProtocolAndDropped) {
    auto device = StartOpen();
    Probe other(port_.get(), 2);
    port_->RegisterProtocol(other);

    Frame corrupted = CTestPort::MakeFrame(7, 0, 1, {1, 2, 3});
    // Byte 17 is the second payload byte, behind the 16 of the header. Flipping one bit turns 2
    // into 3 and leaves the length right, so only the checksum can fail.
    corrupted[17] ^= 0x01;
    Frame truncated = CTestPort::MakeFrame(7, 0, 1, {1, 2, 3});
    // One byte short of a whole frame. The expected code is 3 and not 2, so the size must be
    // judged before the checksum.
    truncated.pop_back();
    const struct {
        Frame transfer;
        std::uint32_t code;
        const char* text;
    } cases[] = {{corrupted, 2, "Message CRC error"},
                 {truncated, 3, "Buffer size error"},
                 {CTestPort::MakeFrame(15, 0, 1), 4, "Unknown protocol"},
                 {{0x00}, 3, "Buffer size error"}};
    for (const auto& c : cases) {
        // Both lists are emptied for each row, so that the size of 1 below stands for this
        // transfer alone.
        probe_->errors.clear();
        other.errors.clear();
        ASSERT_TRUE(device->SendToHost(c.transfer));
        ASSERT_TRUE(RunUntil([&] { return probe_->errors.size() == 1; })) << c.text;
        EXPECT_TRUE(Same(probe_->errors[0], {c.code, 0})) << c.text;
        // Only the first probe is waited for; the second must have been told by then, as the error
        // belongs to the port and not to one protocol.
        ASSERT_EQ(other.errors.size(), 1u);
        EXPECT_TRUE(Same(other.errors[0], {c.code, 0}));
        EXPECT_EQ(window_.Last(EVT_PORT_ERROR)->text, c.text);
    }
    EXPECT_TRUE(probe_->messages.empty());
    EXPECT_TRUE(other.messages.empty());
    // This probe is a local and goes away before the port does, so the port must let go of it
    // first.
    port_->UnregisterProtocol(other);
}

TEST_F(PortUsbTest, UsbFailuresReachTheProtocolsAsPortCodesWithTheResultText) {
    StartOpen();
    const std::int8_t slot = static_cast<std::int8_t>(port_->GetDeviceInfo()->GetSlot());
    // What the stream posts for failures on the worker threads.
    CIOEvent written(EVT_STREAM_WRITTEN, slot, -1);
    written.SetResult({8, 31});
    CIOEvent read(EVT_STREAM_READ, slot, -1);
    read.SetResult({7, 5});
    const Frame frame = CTestPort::MakeFrame(7, 0, 1);
    read.SetData(frame.data(), static_cast<int>(frame.size()));  // a failed read's data is not used
    CIOEvent interrupt(EVT_STREAM_INTERRUPT, slot, -1);
    interrupt.SetResult({9, 2});
    CResultEvent error(EVT_STREAM_ERROR, slot, -1);
    error.SetResult({33, 0});

    // The code is mapped and the detail is passed on unchanged: USB result {8, 31} reaches the
    // protocols as {20, 31}, and {33, 0} as {45, 0}.
    const struct {
        wxEvent* event;
        PortError expected;
        USBResult result;
    } cases[] = {{&written, {20, 31}, {8, 31}},
                 {&read, {19, 5}, {7, 5}},
                 {&interrupt, {21, 2}, {9, 2}},
                 {&error, {45, 0}, {33, 0}}};
    for (const auto& c : cases) {
        probe_->errors.clear();
        // Runs the port's handler directly, without the queue, so the probe can be checked at
        // once; the window's event still needs the loop.
        port_->ProcessEvent(*c.event);
        ASSERT_EQ(probe_->errors.size(), 1u);
        EXPECT_TRUE(Same(probe_->errors[0], c.expected)) << c.expected.code;
        ASSERT_TRUE(RunUntil([&] { return window_.seen.back().type == EVT_PORT_ERROR; }));
        EXPECT_EQ(window_.seen.back().text, USBResultText(c.result));
        // A marker that is no port error. The wait above looks only at the last entry, and without
        // the marker the error of the previous row would satisfy it at once.
        window_.seen.push_back({wxEVT_NULL, {}, -1});
    }
    EXPECT_TRUE(probe_->messages.empty());
    // And back: the port's text for code 20 is that of USB result 8.
    EXPECT_EQ(port_->GetErrorText({20, 31}), USBResultText({8, 31}));
    // The way back is not exact: 33 was reported as 45, but 45 maps to result 34, whose text is
    // "Unknown result" and not "Unknown error".
    EXPECT_EQ(port_->GetErrorText({45, 0}), "Unknown result");
}

TEST_F(PortUsbTest, SendWithoutAnOpenDeviceReportsSendFailed) {
    MakeFactory();
    MakePort();  // waiting: nothing plugged
    std::vector<std::uint8_t> memory(32);
    // The failure is returned and also reported to the protocol within the call, while the window
    // hears of it through the loop.
    EXPECT_EQ(probe_->SendMessage(memory, 0, {}), -1);
    ASSERT_EQ(probe_->errors.size(), 1u);
    EXPECT_TRUE(Same(probe_->errors[0], {6, 0}));
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_ERROR) == 1; }));
    EXPECT_EQ(window_.Last(EVT_PORT_ERROR)->text, "Send failed");

    // Calls the port's own Send with a buffer filled up to 18 bytes, the size of a frame without
    // payload (16 + 2), to show that it reports the same failure as the protocol's Send.
    CMsgBuffer buffer(memory.data(), 18 * 8);
    buffer.SetPos(18 * 8);
    port_->Send(*probe_, buffer);
    ASSERT_EQ(probe_->errors.size(), 2u);
    EXPECT_TRUE(Same(probe_->errors[1], {6, 0}));
}

TEST_F(PortUsbTest, CompletionOfAnUnregisteredSenderIsDropped) {
    StartOpen();
    std::vector<std::uint8_t> memory(32);
    ASSERT_GE(probe_->SendMessage(memory, 0, {}), 0);
    // The loop has not run since the send, so its completion has not been delivered when the
    // sender leaves.
    port_->UnregisterProtocol(*probe_);
    // Has the same id 7 as the sender that left, so a completion matched by id alone would wrongly
    // end up here.
    Probe successor(port_.get());
    port_->RegisterProtocol(successor);
    // There is no event to wait for when nothing should happen, so the loop simply runs for a
    // fixed time.
    RunFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(probe_->sent.empty());
    EXPECT_TRUE(successor.sent.empty());
    EXPECT_TRUE(probe_->errors.empty());
    EXPECT_TRUE(successor.errors.empty());
    port_->UnregisterProtocol(successor);
}

TEST_F(PortUsbTest, OpenedEventOfADeviceAlreadyGoneIsIgnored) {
    MakeFactory();
    MakePort();
    // Made by hand with nothing plugged in, which gives the port what it would see if the device
    // left between the posting of the event and its delivery.
    CEvent opened(EVT_STREAM_OPENED, 0, -1);
    port_->ProcessEvent(opened);  // the stream has no device any more
    EXPECT_EQ(probe_->opens, 0);
    RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(window_.Count(EVT_PORT_OPENED), 0);
}

TEST_F(PortUsbTest, ProtocolRegisteredWhileOpenIsToldAtOnce) {
    StartOpen();
    Probe late(port_.get(), 2);
    EXPECT_EQ(port_->RegisterProtocol(late), 2);
    // Checked without running the loop: the call to OnOpen is made inside RegisterProtocol.
    EXPECT_EQ(late.opens, 1);
    port_->UnregisterProtocol(late);

    // Not with noWait.
    CPortUSB quiet(factory_.get(), DeviceFilter{{-2}, -2}, &window_, true);
    Probe unannounced(&quiet, 2);
    quiet.RegisterProtocol(unannounced);
    EXPECT_EQ(unannounced.opens, 0);
    quiet.UnregisterProtocol(unannounced);
}

TEST_F(PortUsbTest, ArrivalsTheStreamDoesNotWantPassAlongTheChain) {
    StartOpen();
    const auto openSlot = port_->GetDeviceInfo()->GetSlot();
    Plug({.interfaceFunction = 1});  // a Trace interface of the same product
    Plug();                          // a second matching instrument
    // The open instrument's own arrival was consumed by the stream.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_ARRIVED) == 2; }));
    // Gives an unwanted second open the time to show itself before the counts are checked.
    RunFor(std::chrono::milliseconds(50));
    EXPECT_EQ(window_.Count(EVT_PORT_OPENED), 1);
    EXPECT_EQ(probe_->opens, 1);
    EXPECT_EQ(port_->GetDeviceInfo()->GetSlot(), openSlot);
    for (const auto& seen : window_.seen) {
        // Leaves out the events that are not arrivals and the slot the port holds, which is
        // rightly open.
        if (seen.type != EVT_DEVICE_ARRIVED || seen.slot == openSlot) continue;
        EXPECT_FALSE(Manager().IsPortOpen(static_cast<std::int8_t>(seen.slot))) << seen.slot;
    }
}

TEST_F(PortUsbTest, TraceInterfaceIsNotOpenedForTheMainFunction) {
    MakeFactory();
    MakePort();
    Plug({.interfaceFunction = 1});
    // An arrival at the window shows that the port has let it pass; until then a closed port would
    // prove nothing.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_ARRIVED) == 1; }));
    RunFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(probe_->opens, 0);
    EXPECT_EQ(window_.Count(EVT_PORT_OPENED), 0);
}

TEST_F(PortUsbTest, DestroyingThePortClosesItsDevice) {
    StartOpen();
    const auto slot = static_cast<std::int8_t>(port_->GetDeviceInfo()->GetSlot());
    ASSERT_TRUE(Manager().IsPortOpen(slot));
    // The probe outlives the port here, until MakePort replaces it, so it is taken out before the
    // port goes.
    port_->UnregisterProtocol(*probe_);
    port_.reset();
    EXPECT_FALSE(Manager().IsPortOpen(slot));
    // Closing is not removal: the manager still knows the device and keeps its slot.
    EXPECT_TRUE(Manager().IsSlotInUse(slot));

    // The device is free for the next port, which finds it at once.
    MakePort();
    // The loop has not run since MakePort, so the port must have opened the known device while it
    // was being built, without a new arrival.
    EXPECT_TRUE(port_->IsOpen());
    EXPECT_EQ(port_->GetDeviceInfo()->GetSlot(), static_cast<std::uint8_t>(slot));
}

TEST_F(PortUsbTest, NewStreamsLookAtEverySlot) {
    MakeFactory();
    Plug();
    Plug();
    // With no port in the chain, both arrivals reach the window, in the order in which the slots
    // were given out.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_ARRIVED) == 2; }));
    // Free the lower slot: one device is known, and it sits in slot 1.
    const std::int8_t lower = static_cast<std::int8_t>(window_.seen[0].slot);
    const std::int8_t upper = static_cast<std::int8_t>(window_.seen[1].slot);
    ASSERT_LT(lower, upper);
    bus_->Unplug(ids_[0]);
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_REMOVED) == 1; }));
    ASSERT_EQ(Manager().GetDeviceCount(), 1);

    // With one device known but sitting above the freed slot, a search limited to the device count
    // would stop before reaching it.
    MakePort();
    EXPECT_TRUE(port_->IsOpen());
    EXPECT_EQ(port_->GetDeviceInfo()->GetSlot(), static_cast<std::uint8_t>(upper));
    // The probe was told on registration, as the port was already open; the window's event is
    // still queued and needs the loop.
    EXPECT_EQ(probe_->opens, 1);
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 1; }));
}

TEST_F(PortUsbTest, SwitchDeviceMovesToAnotherInstrumentAndPassesOverTheOldOne) {
    StartOpen({.productName = "First"});
    Plug({.productName = "Second"});
    // Counts only the second instrument, since the stream consumed the arrival of the one it
    // opened.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_DEVICE_ARRIVED) == 1; }));
    const auto first = static_cast<std::int8_t>(port_->GetDeviceInfo()->GetSlot());

    EXPECT_TRUE(port_->SwitchDevice());
    ASSERT_TRUE(port_->IsOpen());
    EXPECT_EQ(port_->GetDeviceInfo()->GetProductName(), "Second");
    EXPECT_FALSE(Manager().IsPortOpen(first));
    // The old device stays known to the manager but is marked as excluded, so that the switch does
    // not choose it again.
    EXPECT_TRUE(Manager().GetDeviceInfo(first)->IsExcluded());
    // The first of the two is from StartOpen, the second from the switch.
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 2; }));
    EXPECT_EQ(window_.Last(EVT_PORT_OPENED)->text, "Second");
}

// The program's control channel on the host side: asks for the version as
// soon as the link opens and keeps the reply.
class HostCtrl final : public CCtrlBase {
public:
    explicit HostCtrl(CPortBase* port) : CCtrlBase(port) {}
    std::vector<std::uint32_t> modes;
    int sent = -1, closes = 0;

    // Sends from inside the open callback, so the port must accept a transfer as soon as it
    // reports the open.
    void OnOpen() override {
        CMsgBuffer buffer(memory_.data(), static_cast<std::uint32_t>(memory_.size() * 8));
        CQryVersion query(this);
        query.Write(buffer);
        sent = Send(buffer);
    }
    void OnClose() override { ++closes; }
    void OnReply(const CRpyVersion& msg) override { modes.push_back(msg.mode); }
    void OnReply(const CAckSetSerial&) override {}
    void OnReply(const CRpyVersionSpec&) override {}
    void OnReply(const CRpyProtocol&) override {}
    void OnRequest(const CReqSetSerial&) override {}
    void OnRequest(const CQryVersionSpec&) override {}
    void OnRequest(const CReqBoot&) override {}
    void OnRequest(const CReqReboot&) override {}
    void OnRequest(const CQryProtocol&) override {}
    void OnRequest(const CQryVersion&) override {}

private:
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(64);
};

TEST_F(PortUsbTest, VersionQueryAndReplyCrossTheWholeStack) {
    // The instrument's reply, framed by the same message classes.
    CTestPort framing;
    // Serves only to frame the instrument's reply; it is bound to the test port, and no traffic of
    // the real port passes through it.
    HostCtrl writer(&framing);
    Frame reply(64);
    CMsgBuffer replyBuffer(reply.data(), static_cast<std::uint32_t>(reply.size() * 8));
    CRpyVersion version(&writer);
    version.mode = CRpyVersion::kModeUpdate;
    // Write gives the length of the frame in bytes, and the 64 bytes are cut down to it so that no
    // unused bytes follow the reply.
    reply.resize(version.Write(replyBuffer));
    // Spelled out byte by byte, so that the query is compared with fixed content and not with the
    // output of the message classes being tested.
    const Frame query = {0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3};

    MakeFactory();
    MakePort();
    HostCtrl ctrl(port_.get());
    // Registered before the instrument is plugged in, so that the query goes out as part of the
    // open.
    port_->RegisterProtocol(ctrl);
    auto device = std::make_shared<TestInstrument>(TestInstrument::Identity{});
    device->respond = [query, reply](const Frame& frame) {
        // Answers only an exact match: one wrong byte in the query means no reply, and the wait
        // for a mode below fails.
        return frame == query ? std::vector<Frame>{reply} : std::vector<Frame>{};
    };
    ids_.push_back(bus_->Plug(device));

    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_OPENED) == 1; }));
    EXPECT_EQ(window_.Last(EVT_PORT_OPENED)->text, "Sorvel Tamby");
    ASSERT_TRUE(RunUntil([&] { return ctrl.modes.size() == 1; }));
    // The value starts at -1, so this shows that OnOpen ran and that its send was accepted.
    EXPECT_GE(ctrl.sent, 0);
    EXPECT_EQ(device->Received(), std::vector<Frame>{query});
    EXPECT_EQ(ctrl.modes[0], CRpyVersion::kModeUpdate);

    bus_->Unplug(ids_.back());
    ASSERT_TRUE(RunUntil([&] { return window_.Count(EVT_PORT_CLOSED) == 1; }));
    EXPECT_EQ(ctrl.closes, 1);
    EXPECT_FALSE(port_->IsOpen());
    port_->UnregisterProtocol(ctrl);
}

}  // namespace
