#include "sim/gadget/ep0_answer.h"

#include <gtest/gtest.h>

namespace tamby::sim {
namespace {

using driver::UsbStatus;

TEST(Ep0Answer, ControlRequestsAreAnsweredRefusedOrLeftOpenAsFunctionFsWants) {
    struct Case {
        bool in;
        bool dataStageRead;
        UsbStatus verdict;
        Ep0Decision expected;
    };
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

}  // namespace
}  // namespace tamby::sim
