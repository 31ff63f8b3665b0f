#include "usb/usb_man.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compat/window_dispatch.h"
#include "compat/windows.h"
#include "tests/support/event_loop.h"
#include "tests/unit/usb/fake_device.h"
#include "usb/product_table.h"
#include "usb/usb_exception.h"

namespace Torvin::USB {
namespace {

using namespace std::chrono_literals;
using tamby::test::RunFor;
using tamby::test::RunUntil;

// Records every callback, from whichever thread, as a line of text.
class Recorder : public IFactoryCallback, public IStreamCallback {
public:
    void OnDeviceArrived(std::int8_t slot) override { Add("arrived " + std::to_string(slot)); }
    void OnDeviceRemoved(std::int8_t slot) override { Add("removed " + std::to_string(slot)); }
    void OnError(const USBResult& r) override {
        Add("error " + std::to_string(r.code) + " " + std::to_string(r.detail));
    }
    void OnInterruptData(const USBResult& r, const std::uint8_t*, int length) override {
        Add("interrupt " + std::to_string(r.code) + " " + std::to_string(length));
    }
    void OnReadComplete(const USBResult& r, const std::uint8_t* data, int length) override {
        Add("read " + std::to_string(r.code) + " " + std::string(data, data + length));
    }
    void OnWriteComplete(const USBResult& r, int bytes, int tag, int id) override {
        Add("write " + std::to_string(r.code) + " " + std::to_string(bytes) + " tag " +
            std::to_string(tag) + " id " + std::to_string(id));
    }
    void OnClosed() override { Add("closed"); }

    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    int Count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class TestManager : public CUSBMan {
public:
    using CUSBMan::CUSBMan;
    using CUSBMan::GetEventWindow;
    using CUSBMan::NextTransferId;
    using CUSBMan::ReadAsync;
    using CUSBMan::SetNextTransferId;
    void Notify() override {
        ++rescans;
        CUSBMan::Notify();
    }
    // With `heldTimer`, the rescan timer is only noted, never run: the test
    // fires it.
    bool Start(int milliseconds, bool oneShot) override {
        ++starts;
        lastStart = {milliseconds, oneShot};
        return heldTimer || CUSBMan::Start(milliseconds, oneShot);
    }
    int rescans = 0;
    int starts = 0;
    std::pair<int, bool> lastStart;
    bool heldTimer = false;
};

const GUID& ClassOf(int i) { return kInterfaceClasses[i].guid; }

class USBManTest : public ::testing::Test {
protected:
    void SetUp() override {
        tamby::test::DispatchWindowMessagesOnLoop();
        provider_ = std::make_shared<test::FakeProvider>();
        tamby::compat::SetDeviceProvider(provider_);
    }
    void TearDown() override {
        manager_.reset();
        tamby::compat::SetDeviceProvider(nullptr);
        tamby::compat::SetWindowDispatcher(nullptr);
    }
    void Start(int slots = 20) { manager_ = std::make_unique<TestManager>(&recorder_, slots); }
    // A rescan now, as the timer would run it.
    void Rescan() { manager_->Notify(); }
    std::shared_ptr<test::FakeDevice> Plug(const std::string& path, int cls = 0) {
        test::FakeDeviceConfig config;
        config.interfaceClass = ClassOf(cls);
        return provider_->Add(path, config);
    }
    // Opens slot 0 with the recorder as its stream.
    std::shared_ptr<test::FakeDevice> PlugAndOpen() {
        auto device = Plug("dev#0");
        Rescan();
        device->reads = 0;  // the identification's read is not counted
        manager_->OpenPort(0, &recorder_, true);
        recorder_.Clear();
        return device;
    }

    Recorder recorder_;
    std::shared_ptr<test::FakeProvider> provider_;
    std::unique_ptr<TestManager> manager_;
};

// Each change starts the 250 ms wait again, so that a burst gives one rescan,
// after the last change.
// A refused request leaves its field and identification goes on; after one
// that timed out nothing more is asked, and the silent device is reported,
// not announced.
TEST_F(USBManTest, IdentificationEndsAtTheFirstRequestThatTimesOut) {
    Start();
    auto refusing = Plug("dev#0");
    refusing->config.vendor.erase(8);
    Rescan();
    EXPECT_EQ(refusing->vendorRequests, (std::vector<std::uint8_t>{9, 6, 8, 4, 5, 2, 3, 1, 0}));
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"arrived 0"});

    recorder_.Clear();
    auto silent = Plug("dev#1");
    silent->config.silentVendorRequest = 8;
    Rescan();
    EXPECT_EQ(silent->vendorRequests, (std::vector<std::uint8_t>{9, 6, 8}));
    EXPECT_EQ(recorder_.Lines(),
              std::vector<std::string>{"error 20 " + std::to_string(ERROR_SEM_TIMEOUT)});
    // What was answered before is kept.
    ASSERT_NE(manager_->GetDeviceInfo(1), nullptr);
    EXPECT_EQ(manager_->GetDeviceInfo(1)->GetInterfaceFunction(), 0u);
    EXPECT_EQ(silent->openHandles, 0);
}

// A device that answers each request slowly, though in time, gets no more
// requests once the next one might not end within the second the GUI thread
// gives an interface: as after a timeout, what it answered is kept and it is
// reported, not announced.
TEST_F(USBManTest, IdentificationOfASlowDeviceStaysWithinItsBudget) {
    Start();
    auto slow = Plug("dev#0");
    slow->config.vendor[9] = {3, 0};
    slow->config.vendorDelay = 200ms;
    Rescan();
    const std::vector<std::uint8_t> all{9, 6, 8, 4, 5, 2, 3, 1, 0};
    ASSERT_FALSE(slow->vendorRequests.empty());
    ASSERT_LT(slow->vendorRequests.size(), all.size());
    EXPECT_TRUE(std::equal(slow->vendorRequests.begin(), slow->vendorRequests.end(), all.begin()));
    EXPECT_EQ(recorder_.Lines(),
              std::vector<std::string>{"error 20 " + std::to_string(ERROR_SEM_TIMEOUT)});
    ASSERT_NE(manager_->GetDeviceInfo(0), nullptr);
    EXPECT_EQ(manager_->GetDeviceInfo(0)->GetInterfaceFunction(), 3u);
}

TEST_F(USBManTest, BurstOfDeviceChangesGivesOneRescanAfterTheLast) {
    Start();
    manager_->heldTimer = true;
    for (int i = 1; i <= 5; ++i) {
        PostMessageA(manager_->GetEventWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
        ASSERT_TRUE(RunUntil([&] { return manager_->starts == i; }, 2s));
        EXPECT_EQ(manager_->lastStart, std::make_pair(250, bool(wxTIMER_ONE_SHOT)));
        EXPECT_EQ(manager_->rescans, 0);
    }
    Rescan();  // the 250 ms after the last change have run out
    EXPECT_EQ(manager_->rescans, 1);
    EXPECT_EQ(manager_->starts, 5);
}

TEST_F(USBManTest, IdentifiesAndAnnouncesAnArrivingInterface) {
    Start();
    Plug("dev#0");
    PostMessageA(manager_->GetEventWindow(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("arrived") == 1; }));
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"arrived 0"});
    const CUSBDeviceInfo* info = manager_->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetProductId(), 5u);
    EXPECT_EQ(info->GetProductName(), "Tamby");
    EXPECT_EQ(info->GetManufacturer(), "Sorvel");
    EXPECT_EQ(info->GetSerialNumber(), "T-0001");
    EXPECT_EQ(info->GetInterfaceName(), "Main");
    EXPECT_EQ(info->GetInterfaceFunction(), 0u);
    EXPECT_EQ(info->GetInterfaceDescription(), "Tamby");
    EXPECT_EQ(info->GetVersion(), 214);
    EXPECT_EQ(info->GetBuild(), 7);
    EXPECT_EQ(info->GetMaxMessageSize(), 0x1000u);
    EXPECT_EQ(info->GetFirmwareMode(), 0);
    EXPECT_EQ(info->GetVendorAnswer1(), 1);
    // Product 5 on the generic class has no event channel.
    EXPECT_FALSE(info->HasEventChannel());
    EXPECT_EQ(manager_->GetDeviceCount(), 1);
}

TEST_F(USBManTest, LegacyOrNamelessDriverKeepsTheClassDefaults) {
    Start();
    auto legacy = Plug("pavane#0", 3);
    legacy->config.driverName = "MORVAUSB v1";
    auto nameless = Plug("gantry#0", 2);
    nameless->config.driverName.clear();  // the name request fails
    Rescan();
    ASSERT_EQ(recorder_.Count("arrived"), 2);
    const CUSBDeviceInfo* pavane = manager_->GetDeviceInfo(1);  // gantry's class comes first
    ASSERT_NE(pavane, nullptr);
    EXPECT_EQ(pavane->GetProductId(), 1u);
    EXPECT_EQ(pavane->GetProductName(), "Sorvel Pavane");
    EXPECT_FALSE(pavane->HasEventChannel());
    EXPECT_EQ(pavane->GetSerialNumber(), "(unknown)");
    const CUSBDeviceInfo* gantry = manager_->GetDeviceInfo(0);
    ASSERT_NE(gantry, nullptr);
    EXPECT_EQ(gantry->GetProductId(), 2u);
    EXPECT_EQ(gantry->GetProductName(), "Sorvel Gantry Q7");
    EXPECT_TRUE(gantry->HasEventChannel());
    EXPECT_EQ(gantry->GetInterfaceFunction(), 0xFFFFu);
}

TEST_F(USBManTest, HeldDeviceIsNotAnnouncedButItsRemovalIs) {
    Start();
    Plug("dev#0");
    provider_->Hold("dev#0", true);
    Rescan();
    provider_->Hold("dev#0", false);
    Rescan();
    EXPECT_EQ(recorder_.Count("arrived"), 0);
    EXPECT_TRUE(manager_->IsSlotInUse(0));
    EXPECT_EQ(manager_->GetDeviceCount(), 1);
    provider_->Remove("dev#0");
    Rescan();
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"removed 0"});
    EXPECT_EQ(manager_->GetDeviceCount(), 0);
}

TEST_F(USBManTest, InterfaceBeyondTheSlotsIsNeverAnnouncedAndStaysKnown) {
    Start(20);
    for (int i = 0; i < 21; ++i) Plug("dev#" + std::to_string(i));
    Rescan();
    EXPECT_EQ(recorder_.Count("arrived"), 20);
    EXPECT_EQ(manager_->GetDeviceCount(), 21);
    provider_->Remove("dev#3");
    Rescan();
    EXPECT_EQ(recorder_.Count("removed"), 1);
    EXPECT_EQ(recorder_.Count("arrived"), 20);
    EXPECT_FALSE(manager_->IsSlotInUse(3));
    provider_->Remove("dev#20");
    Rescan();
    EXPECT_EQ(manager_->GetDeviceCount(), 20);  // 19 in slots and the 21st
}

TEST_F(USBManTest, UnpluggingAnOpenDeviceClosesBeforeTheRemoval) {
    Start();
    auto device = PlugAndOpen();
    EXPECT_TRUE(manager_->IsPortOpen(0));
    EXPECT_EQ(device->openHandles, 1);
    provider_->Remove("dev#0");
    Rescan();
    EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"closed", "removed 0"}));
    EXPECT_FALSE(manager_->IsPortOpen(0));
    EXPECT_FALSE(manager_->IsSlotInUse(0));
    EXPECT_EQ(device->openHandles, 0);
}

TEST_F(USBManTest, OpeningAHeldDeviceFails) {
    Start();
    Plug("dev#0");
    Rescan();
    provider_->Hold("dev#0", true);
    try {
        manager_->OpenPort(0, &recorder_, true);
        FAIL() << "no exception";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetResult(), (USBResult{2, 0}));
    }
    EXPECT_FALSE(manager_->IsPortOpen(0));
}

TEST_F(USBManTest, DrainingStopsAfter1024RequestsAndClosesTheHandle) {
    Start();
    auto device = Plug("gantry#0", 2);
    device->config.productId = 2;
    device->config.queuedInterruptPackets = -1;  // never empty
    device->config.failRegistration = true;
    Rescan();
    ASSERT_TRUE(manager_->GetDeviceInfo(0)->HasEventChannel());
    try {
        manager_->OpenPort(0, &recorder_, true);
        FAIL() << "no exception";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetResult(), (USBResult{17, ERROR_GEN_FAILURE}));
    }
    EXPECT_EQ(device->eventDataRequests, 1024);
    EXPECT_FALSE(manager_->IsPortOpen(0));
    EXPECT_EQ(device->openHandles, 0);
}

TEST_F(USBManTest, InterruptDataReachesTheStreamUntilClosed) {
    Start();
    auto device = Plug("gantry#0", 2);
    device->config.productId = 2;
    device->config.queuedInterruptPackets = 3;  // stale, drained by the open
    Rescan();
    manager_->OpenPort(0, &recorder_, true);
    EXPECT_EQ(device->registrations, 1);
    device->QueueInterrupt(2);
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("interrupt 0 16") == 2; }));
    manager_->ClosePort(0);
    EXPECT_EQ(device->unregistrations, 1);
    recorder_.Clear();
    device->QueueInterrupt(1);
    RunFor(50ms);
    EXPECT_EQ(recorder_.Count("interrupt"), 0);
}

TEST_F(USBManTest, FailedUnregistrationStillClosesAndFreesTheSlot) {
    Start();
    auto device = Plug("gantry#0", 2);
    device->config.productId = 2;
    device->config.failUnregistration = true;
    Rescan();
    manager_->OpenPort(0, &recorder_, true);
    try {
        manager_->ClosePort(0);
        FAIL() << "no exception";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetResult(), (USBResult{18, ERROR_GEN_FAILURE}));
    }
    EXPECT_EQ(device->openHandles, 0);
    EXPECT_FALSE(manager_->IsSlotInUse(0));
    // Forgotten, so the next rescan finds it again.
    Rescan();
    EXPECT_EQ(recorder_.Count("arrived"), 2);
}

TEST_F(USBManTest, ReadsAreDeliveredAndReArmed) {
    Start();
    auto device = PlugAndOpen();
    ASSERT_TRUE(device->HasPendingRead());
    // A second read while one is pending is refused and changes nothing.
    std::uint8_t other[16];
    try {
        manager_->ReadAsync(0, other, sizeof(other));
        FAIL() << "no exception";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetResult(), (USBResult{5, 0}));
    }
    EXPECT_EQ(device->reads, 1);

    ASSERT_TRUE(device->CompleteRead({'a', 'b'}));
    ASSERT_TRUE(RunUntil([&] { return device->reads == 2; }));
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"read 0 ab"});

    // An empty read re-arms without a callback.
    ASSERT_TRUE(device->CompleteRead({}));
    ASSERT_TRUE(RunUntil([&] { return device->reads == 3; }));
    EXPECT_EQ(recorder_.Lines().size(), 1u);

    // A failed read with data is delivered with code 7 and ends the reading.
    ASSERT_TRUE(device->CompleteRead({'x'}, ERROR_GEN_FAILURE));
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("read 7") == 1; }));
    RunFor(50ms);
    EXPECT_EQ(device->reads, 3);
}

TEST_F(USBManTest, NoCallbackAfterClosePort) {
    Start();
    auto device = PlugAndOpen();
    device->HoldWrites(true);
    const std::uint8_t frame[] = {1, 2, 3};
    manager_->WriteAsync(0, frame, sizeof(frame), 7);
    manager_->ClosePort(0);
    EXPECT_FALSE(device->HasPendingRead());
    RunFor(50ms);
    EXPECT_TRUE(recorder_.Lines().empty());
    EXPECT_EQ(device->openHandles, 0);
    // Reopening starts afresh.
    manager_->OpenPort(0, &recorder_, true);
    EXPECT_TRUE(device->HasPendingRead());
    manager_->ClosePort(0);
}

TEST_F(USBManTest, WritesCompleteWithTheirTagsAndConsecutiveIds) {
    Start();
    auto device = PlugAndOpen();
    const std::uint8_t frame[] = {1, 2, 3, 4};
    const int first = manager_->WriteAsync(0, frame, 4, 7);
    const int second = manager_->WriteAsync(0, frame, 2, 9);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(manager_->WriteSync(0, frame, 3), 3);
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("write") == 3; }));
    EXPECT_EQ(recorder_.Lines(),
              (std::vector<std::string>{"write 0 4 tag 7 id " + std::to_string(first),
                                        "write 0 2 tag 9 id " + std::to_string(second),
                                        "write 0 3 tag 0 id " + std::to_string(second)}));
    EXPECT_EQ(device->written.size(), 3u);
}

TEST_F(USBManTest, AWriteBehindOneThatHangsGoesOutAfterItInWireOrder) {
    Start();
    auto device = PlugAndOpen();
    device->HoldWrites(true);
    const std::uint8_t first[] = {1};
    const std::uint8_t second[] = {2};
    const int firstId = manager_->WriteAsync(0, first, 1, 1);
    // The first write hangs: the second returns after the budget, queued,
    // with its id, and nothing more goes out meanwhile.
    const int secondId = manager_->WriteAsync(0, second, 1, 2);
    EXPECT_EQ(secondId, firstId + 1);
    EXPECT_EQ(device->written.size(), 1u);
    // No room for a third: its caller hears so at once.
    try {
        manager_->WriteAsync(0, first, 1, 3);
        ADD_FAILURE() << "a third write was taken";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetResult().code, kUsbWriteFailed);
        EXPECT_EQ(e.GetResult().detail, static_cast<std::uint32_t>(ERROR_SEM_TIMEOUT));
    }
    // The first fails; the queued one goes out after it and completes.
    device->HoldWrites(false);
    device->ReleaseWrites(ERROR_SEM_TIMEOUT);
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("write") == 2; }));
    EXPECT_EQ(recorder_.Lines(),
              (std::vector<std::string>{"write 8 0 tag 1 id " + std::to_string(firstId),
                                        "write 0 1 tag 2 id " + std::to_string(secondId)}));
    ASSERT_EQ(device->written.size(), 2u);
    EXPECT_EQ(device->written[1], std::vector<std::uint8_t>{2});
}

TEST_F(USBManTest, AQueuedWriteIsDroppedWhenThePortCloses) {
    Start();
    auto device = PlugAndOpen();
    device->HoldWrites(true);
    const std::uint8_t frame[] = {1};
    manager_->WriteAsync(0, frame, 1, 1);
    manager_->WriteAsync(0, frame, 1, 2);
    manager_->ClosePort(0);
    RunFor(50ms);
    EXPECT_EQ(device->written.size(), 1u);
    EXPECT_TRUE(recorder_.Lines().empty());
}

// The first write completes and the queued one's turn comes, but its port
// closes before the GUI thread has started it: it never goes out, and
// nothing of it is reported.
TEST_F(USBManTest, AQueuedWriteCannotStartOnceItsPortCloses) {
    Start();
    auto device = PlugAndOpen();
    device->HoldWrites(true);
    const std::uint8_t first[] = {1};
    const std::uint8_t second[] = {2};
    const int firstId = manager_->WriteAsync(0, first, 1, 1);
    manager_->WriteAsync(0, second, 1, 2);
    device->HoldWrites(false);
    device->ReleaseWrites();
    // The completion thread has reported the first write: the loop, which
    // would start the queued one, has not run since.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (recorder_.Count("write") < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    manager_->ClosePort(0);
    // Whatever the completion thread left for the loop has run by the time
    // a function queued after it does.
    bool passed = false;
    wxTheApp->CallAfter([&] { passed = true; });
    ASSERT_TRUE(RunUntil([&] { return passed; }));
    EXPECT_EQ(device->written.size(), 1u);
    EXPECT_EQ(recorder_.Lines(),
              std::vector<std::string>{"write 0 1 tag 1 id " + std::to_string(firstId)});
    // The port opens again with no write standing in the way.
    manager_->OpenPort(0, &recorder_, true);
    manager_->WriteAsync(0, second, 1, 3);
    EXPECT_EQ(device->written.size(), 2u);
}

TEST_F(USBManTest, TransferIdsStayNonNegative) {
    TestManager::SetNextTransferId(0x7FFFFFFD);
    EXPECT_EQ(TestManager::NextTransferId(), 0x7FFFFFFD);
    EXPECT_EQ(TestManager::NextTransferId(), 0x7FFFFFFE);
    EXPECT_EQ(TestManager::NextTransferId(), 0);
    EXPECT_EQ(TestManager::NextTransferId(), 1);
}

TEST_F(USBManTest, SuspendDropsTheCompletionAndResumeReArmsOnce) {
    Start();
    auto device = PlugAndOpen();
    PostMessageA(manager_->GetEventWindow(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    // Window messages run in the order posted: once the device change that
    // follows has started the rescan timer, the suspend has been handled.
    PostMessageA(manager_->GetEventWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(RunUntil([&] { return manager_->IsRunning(); }));
    ASSERT_TRUE(device->CompleteRead({'z'}, ERROR_OPERATION_ABORTED));
    RunFor(50ms);
    EXPECT_EQ(device->reads, 1);
    PostMessageA(manager_->GetEventWindow(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    ASSERT_TRUE(RunUntil([&] { return device->reads == 2; }));
    RunFor(50ms);
    EXPECT_EQ(device->reads, 2);
    EXPECT_TRUE(recorder_.Lines().empty());
}

TEST_F(USBManTest, FailedReArmIsReportedToTheStream) {
    Start();
    auto device = PlugAndOpen();
    device->failReads = true;
    ASSERT_TRUE(device->CompleteRead({'a'}));
    ASSERT_TRUE(RunUntil([&] { return recorder_.Count("error") == 1; }));
    EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{
                                     "read 0 a", "error 7 " + std::to_string(ERROR_GEN_FAILURE)}));
}

// A device that has left refuses the re-armed read as it ends a pending one:
// its removal is the news, reported by the rescan, not a read error.
TEST_F(USBManTest, ReArmRefusedByADeviceThatLeftIsNoError) {
    Start();
    auto device = PlugAndOpen();
    device->readError = ERROR_DEVICE_NOT_CONNECTED;
    device->failReads = true;
    device->readAttempts = 0;
    ASSERT_TRUE(device->CompleteRead({'a'}));
    ASSERT_TRUE(RunUntil([&] { return device->readAttempts == 1; }));  // the re-arm
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"read 0 a"});
}

TEST_F(USBManTest, ShutdownEndsTheThreadsAndAllowsANewManager) {
    Start();
    PlugAndOpen();
    manager_.reset();  // the slot is still open: shutdown closes it
    Start();
    Rescan();
    EXPECT_EQ(recorder_.Count("arrived"), 1);
}

}  // namespace
}  // namespace Torvin::USB
