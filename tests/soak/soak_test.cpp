// One program updating one virtual instrument again and again, with the
// cable pulled and put back in quick bursts between the updates and a second
// instrument coming and going: every update must succeed, and the process
// must hold as many handles and threads after the last one as after the
// first, with its resident memory steady.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/e2e/fault_bench.h"
#include "tests/support/event_loop.h"
#include "usb/factory.h"
#include "usb/usb_man.h"

namespace tamby::test {
namespace {

constexpr int kUpdates = 200;
constexpr int kStormPulls = 3;
// Resident memory may grow by allocator noise, not by what an update leaves.
constexpr std::size_t kRssSlackKiB = 1024;

TEST(Soak, TwoHundredUpdatesWithUnplugStormsAndASecondInstrument) {
    const Bytes image = Container(214, 649);
    const ResourceCount before = CountResources();
    const auto start = std::chrono::steady_clock::now();
    std::size_t rssFirst = 0, rssLast = 0;
    ResourceCount afterFirst, afterLast;
    {
        Bench bench(SmallTamby(), Container(210, 600));
        sim::TambyConfig otherConfig = SmallTamby();
        otherConfig.serialNumber = "TB0009999";
        auto other = std::make_shared<sim::VirtualTamby>(otherConfig);
        other->LoadStore(Container(210, 600));
        sim::TambyOnBus otherOnBus(bench.Bus(), other);

        auto program = bench.StartIdentified(image);
        ASSERT_TRUE(program->Identified());
        Torvin::USB::CUSBMan& manager = *program->Factory().GetManager();

        for (int i = 0; i < kUpdates; ++i) {
            SCOPED_TRACE(i);
            // Each update erases and writes the whole store area again.
            const std::uint32_t erases = bench.Tamby().RequestCount(sim::Request::Erase);
            ASSERT_TRUE(bench.UpdateTo(*program, image));
            ASSERT_TRUE(bench.Holds(image, 214, 649));
            ASSERT_EQ(bench.Tamby().RequestCount(sim::Request::Erase), erases + 3);

            // A second instrument arrives and leaves; the port stays with
            // the first.
            otherOnBus.Plug();
            ASSERT_TRUE(bench.Run([&] { return manager.GetDeviceCount() == 2; }, program.get()));
            otherOnBus.Unplug();
            ASSERT_TRUE(bench.Run([&] { return manager.GetDeviceCount() == 1; }, program.get()));

            // The cable pulled and put back in a burst; the program
            // identifies the instrument again.
            const auto& enables = program->Progress().enables;
            const auto disables = [&] { return std::count(enables.begin(), enables.end(), false); };
            const auto disablesBefore = disables();
            for (int pull = 0; pull < kStormPulls; ++pull) {
                bench.Unplug();
                bench.Plug();
                RunFor(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(bench.Run([&] { return disables() > disablesBefore; }, program.get()))
                << "the pulled cable went unnoticed";
            ASSERT_TRUE(bench.Run([&] { return program->Identified(); }, program.get()))
                << program->Progress().Last();

            // The instruments' transcripts are the test's memory, not the program's.
            bench.Tamby().GetTranscript().Clear();
            other->GetTranscript().Clear();
            if (i == 0) {
                rssFirst = ResidentKiB();
                afterFirst = CountResources();
            }
        }
        rssLast = ResidentKiB();
        afterLast = CountResources();
    }
    const ResourceCount after = CountResources();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf(
        "soak: %d updates in %.1f s; RSS after the first %zu KiB, after the last %zu KiB; "
        "handles %zu/%zu/%zu, threads %zu/%zu/%zu (before, after the first update, "
        "after the last); after teardown %zu handles, %zu threads\n",
        kUpdates, seconds, rssFirst, rssLast, before.handles, afterFirst.handles, afterLast.handles,
        before.threads.size(), afterFirst.threads.size(), afterLast.threads.size(), after.handles,
        after.threads.size());
    RecordProperty("seconds", static_cast<int>(seconds));
    RecordProperty("rss_first_kib", static_cast<int>(rssFirst));
    RecordProperty("rss_last_kib", static_cast<int>(rssLast));

    EXPECT_EQ(afterLast.handles, afterFirst.handles);
    EXPECT_THAT(ThreadsStartedSince(afterFirst), ::testing::IsEmpty());
    EXPECT_LE(rssLast, rssFirst + kRssSlackKiB);
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_THAT(ThreadsStartedSince(before), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tamby::test
