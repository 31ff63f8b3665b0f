/*
 * Pins down, mostly as tables, the decisions a FunctionFS gadget takes around its I/O: how to
 * finish a control request, whether a request or transfer still counts, how to size and end bulk
 * transfers, and when to retry or give up. The functions get all they need as arguments and return
 * a value, so no USB hardware or kernel is involved.
 */
#include "sim/gadget/ep0_decision.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

using namespace std::chrono_literals;
using driver::UsbStatus;

TEST(Ep0Decision, ControlRequestsAreAnsweredRefusedOrLeftOpenAsFunctionFsWants) {
    struct Case {
        bool in;
        bool dataStageRead;
        UsbStatus verdict;
        Ep0Decision expected;
    };
    // FunctionFS stalls a request when ep0 is used against its direction, which is why a refusal
    // reads for IN and writes for OUT. The last field is true just in the rows where the request
    // stays open. Once the data stage has been read a stall comes too late, so a refusal can only
    // be noted.
    const Case cases[] = {
        // IN: the answer written, a refusal by reading, silence by leaving ep0 alone.
        {true, false, UsbStatus::Ok, {Ep0Io::WriteAnswer, Ep0Note::None, false}},
        {true, false, UsbStatus::Stall, {Ep0Io::ReadEmpty, Ep0Note::Refused, false}},
        {true, false, UsbStatus::Error, {Ep0Io::ReadEmpty, Ep0Note::Refused, false}},
        {true, false, UsbStatus::Timeout, {Ep0Io::None, Ep0Note::LeftUnanswered, true}},
        // OUT without data: acknowledged by reading, refused by writing.
        {false, false, UsbStatus::Ok, {Ep0Io::ReadEmpty, Ep0Note::None, false}},
        {false, false, UsbStatus::Stall, {Ep0Io::WriteEmpty, Ep0Note::Refused, false}},
        {false, false, UsbStatus::Timeout, {Ep0Io::None, Ep0Note::LeftUnanswered, true}},
        // OUT with data: its data stage acknowledged it; ep0 needs nothing more.
        {false, true, UsbStatus::Ok, {Ep0Io::None, Ep0Note::None, false}},
        {false, true, UsbStatus::Stall, {Ep0Io::None, Ep0Note::RefusedAfterDataStage, false}},
        {false, true, UsbStatus::Timeout, {Ep0Io::None, Ep0Note::RefusedAfterDataStage, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideControlRequest(c.in, c.dataStageRead, c.verdict), c.expected)
            << (c.in ? "IN" : "OUT") << (c.dataStageRead ? " with data" : "") << ", "
            << driver::StatusName(c.verdict);
    }
}

TEST(Ep0Decision, OnlyTheCurrentConnectionIsServed) {
    EXPECT_TRUE(ForCurrentConnection(true, 3, 3));
    EXPECT_FALSE(ForCurrentConnection(true, 2, 3));   // sent before a departure
    EXPECT_FALSE(ForCurrentConnection(false, 3, 3));  // unbound since
}

TEST(Ep0Decision, ZeroLengthPacketAfterEveryWholePacketTransfer) {
    struct Case {
        std::size_t length;
        std::uint16_t packet;
        bool needed;
    };
    // What counts is whether the last packet is full: 576 bytes are 512 + 64 and end with a short
    // packet, but in packets of 64 they are nine full ones and need the empty packet. Length 0
    // needs none, and packet size 0 must not be divided by.
    for (const Case c : {Case{0, 512, false}, Case{1, 512, false}, Case{511, 512, false},
                         Case{512, 512, true}, Case{513, 512, false}, Case{16384, 512, true},
                         Case{576, 512, false}, Case{576, 64, true}, Case{64, 0, false}}) {
        EXPECT_EQ(NeedsZeroLengthPacket(c.length, c.packet), c.needed)
            << c.length << " bytes in packets of " << c.packet;
    }
}

TEST(Ep0Decision, TheBulkOutBufferHoldsTheLargestFrameInWholePackets) {
    struct Case {
        std::size_t largestFrame;
        std::uint16_t packet;
        std::size_t buffer;
    };
    // 65558 bytes take 1025 packets of 64, which is 65600. The last case shows the ceiling of 1
    // MiB, whatever the frame length.
    for (const Case c : {Case{16384, 512, 16384}, Case{65558, 512, 66048}, Case{65558, 64, 65600},
                         Case{0, 512, 512}, Case{1, 0, 1}, Case{4'294'967'295u, 512, 1u << 20}}) {
        EXPECT_EQ(BulkOutBufferSize(c.largestFrame, c.packet), c.buffer)
            << c.largestFrame << " bytes in packets of " << c.packet;
    }
}

TEST(Ep0Decision, AFailedBindIsTriedAgainForAboutAMinute) {
    EXPECT_EQ(BindRetryDelay(1), 250ms);
    EXPECT_EQ(BindRetryDelay(2), 500ms);
    EXPECT_EQ(BindRetryDelay(5), 4000ms);
    EXPECT_EQ(BindRetryDelay(kBindAttempts - 1), 4000ms);
    EXPECT_EQ(BindRetryDelay(kBindAttempts), std::nullopt);
    std::chrono::milliseconds total{0};
    for (int failures = 1; const auto delay = BindRetryDelay(failures); ++failures) total += *delay;
    // The bounds are wide, so the number of attempts can change somewhat without touching this
    // test.
    EXPECT_GT(total, 30s);
    EXPECT_LT(total, 2min);
}

// Without pending I/O the elapsed time is irrelevant. With it, the wait lasts strictly less than
// the grace: at exactly kShutdownGrace the I/O is cancelled.
TEST(Ep0Decision, TheShutdownWaitsForItsIoAtMostItsGrace) {
    EXPECT_EQ(ShutdownDrain(false, 0s), Drain::Done);
    EXPECT_EQ(ShutdownDrain(false, 1h), Drain::Done);
    EXPECT_EQ(ShutdownDrain(true, 0s), Drain::Wait);
    EXPECT_EQ(ShutdownDrain(true, kShutdownGrace - 1ms), Drain::Wait);
    EXPECT_EQ(ShutdownDrain(true, kShutdownGrace), Drain::Cancel);
}

}  // namespace
}  // namespace tamby::sim
