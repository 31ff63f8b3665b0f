/*
 * Checks that the USB events keep their contents when wxWidgets clones them, as it does to queue
 * an event for later handling. The tests cover ownership of the transfer bytes, lengths without
 * bytes, the fields carried by result and port events, and the uniqueness of the event types. Each
 * test builds its own events, so their order does not matter.
 */
#include "usb/usb_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "usb/port_usb_event.h"

namespace {

using namespace Torvin::USB;

TEST(UsbEvents, IOEventOwnsACopyOfItsBytesAndClonesCopyThemAgain) {
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
    CIOEvent event(EVT_STREAM_READ, 3, -1);
    // The values before any setter runs. The setters below change each of them, so a clone that
    // fell back to these defaults would fail.
    EXPECT_EQ(event.GetResult(), (USBResult{34, 0}));
    EXPECT_EQ(event.GetTag(), 0);
    EXPECT_EQ(event.GetTransferId(), -1);
    event.SetResult({7, 31});
    event.SetTag(5);
    event.SetTransferId(12);
    event.SetData(bytes.data(), 4);
    bytes[0] = 99;  // the sender reuses its buffer at once
    ASSERT_NE(event.GetData(), nullptr);
    EXPECT_EQ(event.GetData()[0], 1);

    // Clone returns a new heap object that the caller owns.
    std::unique_ptr<wxEvent> clone(event.Clone());
    auto& copy = static_cast<CIOEvent&>(*clone);
    event.SetData(nullptr, 0);  // the clone must not share the original's bytes
    EXPECT_EQ(copy.GetEventType(), EVT_STREAM_READ);
    EXPECT_EQ(copy.GetSlot(), 3);
    EXPECT_EQ(copy.GetResult(), (USBResult{7, 31}));
    EXPECT_EQ(copy.GetTag(), 5);
    EXPECT_EQ(copy.GetTransferId(), 12);
    // Must stop the test on a mismatch, as the next check reads four bytes from the copy's
    // pointer.
    ASSERT_EQ(copy.GetLength(), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(copy.GetData(), copy.GetData() + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(UsbEvents, IOEventWithoutBytesKeepsOnlyTheLength) {
    const std::uint8_t byte = 7;
    struct Case {
        const std::uint8_t* data;
        std::int32_t length;
        // Bytes are expected only for a non-null pointer with a positive length. The length itself
        // is reported as given, so {nullptr, 64} yields 64 with no data, and -1 stays -1.
        bool hasData;
    } cases[] = {{nullptr, 64, false}, {&byte, 0, false}, {&byte, -1, false}, {&byte, 1, true}};
    for (const auto& c : cases) {
        CIOEvent event(EVT_STREAM_WRITTEN, 0, -1);
        // Gives the event a byte first, so the cases without data also prove that the second
        // SetData drops what was held.
        event.SetData(&byte, 1);
        event.SetData(c.data, c.length);
        EXPECT_EQ(event.GetLength(), c.length);
        EXPECT_EQ(event.GetData() != nullptr, c.hasData) << c.length;
    }
}

TEST(UsbEvents, ResultAndPortEventsCloneWhatTheyCarry) {
    // Slot 2 and id 9 differ, so a clone that mixed them up would be noticed.
    CResultEvent result(EVT_STREAM_ERROR, 2, 9);
    result.SetResult({8, 5});
    std::unique_ptr<wxEvent> resultClone(result.Clone());
    EXPECT_EQ(static_cast<CResultEvent&>(*resultClone).GetResult(), (USBResult{8, 5}));
    EXPECT_EQ(static_cast<CResultEvent&>(*resultClone).GetSlot(), 2);
    EXPECT_EQ(resultClone->GetId(), 9);

    CPortUSBEvent port(EVT_PORT_OPENED, -1, "Sorvel Tamby");
    std::unique_ptr<wxEvent> portClone(port.Clone());
    EXPECT_EQ(portClone->GetEventType(), EVT_PORT_OPENED);
    EXPECT_EQ(static_cast<CPortUSBEvent&>(*portClone).GetText(), "Sorvel Tamby");
}

// If two types shared a value, a handler bound to one would also receive the other's events.
TEST(UsbEvents, TheTwelveEventTypesAreDistinct) {
    std::vector<wxEventType> types = {EVT_DEVICE_ARRIVED, EVT_DEVICE_REMOVED,   EVT_FACTORY_ERROR,
                                      EVT_STREAM_OPENED,  EVT_STREAM_CLOSED,    EVT_STREAM_ERROR,
                                      EVT_STREAM_READ,    EVT_STREAM_INTERRUPT, EVT_STREAM_WRITTEN,
                                      EVT_PORT_OPENED,    EVT_PORT_CLOSED,      EVT_PORT_ERROR};
    std::sort(types.begin(), types.end());
    // std::unique drops only adjacent repeats, hence the sort: 5, 7, 5 becomes 5, 5, 7 and the
    // returned end moves forward by one. Getting the old end back means no value occurred twice.
    EXPECT_EQ(std::unique(types.begin(), types.end()), types.end());
}

}  // namespace
