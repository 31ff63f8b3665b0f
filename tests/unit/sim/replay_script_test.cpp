// Captures read back and made into the script a recorded instrument plays:
// records bounded by their bytes, connections told apart by their
// descriptors, what the system and other devices did left out.
#include "sim/replay_script.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver/virtual_device.h"
#include "sim/usbmon_capture.h"

namespace tamby::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = ReplayStep::Kind;
using Transfer = UsbmonRecord::Transfer;

// A usbmon record's bytes: its 64-byte header, then `data`.
Bytes RecordBytes(char type, std::uint8_t transfer, std::uint8_t endpoint, std::uint32_t kept,
                  std::uint32_t length, const Bytes& data) {
    // Offsets follow the usbmon binary header: type at 8, transfer at 9, endpoint at 10, and at 14
    // a '-' for a record without a setup packet. The rest stays zero.
    Bytes b(64, 0);
    b[8] = static_cast<std::uint8_t>(type);
    b[9] = transfer;
    b[10] = endpoint;
    b[14] = '-';
    // Both lengths are written as given, whatever the size of data, so a case can claim more bytes
    // than it carries. They go in the byte order of the machine.
    std::memcpy(&b[32], &length, 4);
    std::memcpy(&b[36], &kept, 4);
    for (const std::uint8_t byte : data) b.push_back(byte);
    return b;
}

TEST(UsbmonRecord, FieldsAreBoundedByTheBytesThereAre) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool read;
        bool cut;
        std::size_t data;
    };
    // One byte less than the 64 of a full header.
    Bytes shortHeader(63, 0);
    // A record counts as cut when bytes that belong to it are absent: 100 claimed with 2 present,
    // or 2 kept of 300 sent. The submitted read also has a length, 49152, and no data, yet is not
    // cut, because at that point the length is only the room offered.
    const std::vector<Case> cases{
        {"whole", RecordBytes('S', 3, 0x01, 3, 3, {1, 2, 3}), true, false, 3},
        {"shorter than its header", shortHeader, false, false, 0},
        {"an unknown transfer type", RecordBytes('S', 4, 0x01, 0, 0, {}), false, false, 0},
        {"keeps more than it has", RecordBytes('C', 3, 0x81, 100, 100, {1, 2}), true, true, 2},
        {"a frame sent, kept in part", RecordBytes('S', 3, 0x01, 2, 300, {1, 2}), true, true, 2},
        {"a read asked for, no data", RecordBytes('S', 3, 0x81, 0, 49152, {}), true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto r = ParseUsbmonRecord(c.bytes, error);
        ASSERT_EQ(r.has_value(), c.read) << error;
        // A refused record has no fields to compare, but it must come with a reason.
        if (!r) {
            EXPECT_NE(error, "");
            continue;
        }
        EXPECT_EQ(r->cut, c.cut);
        EXPECT_EQ(r->data.size(), c.data);
    }
}

// Records of a capture, written as the recording bus writes them.
class Capture {
public:
    std::vector<UsbmonRecord> records;

    // Writes the submission and its completion as a pair sharing one id. The answer goes into the
    // completion, also for a request towards the device, where callers pass it empty.
    void Control(std::uint8_t address, driver::SetupPacket setup, const Bytes& answer,
                 std::int32_t status = 0) {
        UsbmonRecord s = Make('S', Transfer::Control, setup.DeviceToHost() ? 0x80 : 0x00, address);
        s.setup = setup;
        s.status = -EINPROGRESS;
        records.push_back(s);
        UsbmonRecord c = Make('C', Transfer::Control, s.endpoint, address);
        c.id = s.id;
        c.status = status;
        c.data = answer;
        records.push_back(c);
    }
    // Reads the descriptors as a host does on connecting: the device descriptor, the first 9 bytes
    // of the configuration, then all of it. That makes six records, which the frame numbers
    // expected in the tests depend on.
    void Descriptors(std::uint8_t address, std::uint16_t vendor = 0x1209) {
        driver::UsbDeviceDescriptor d;
        d.idVendor = vendor;
        const auto device = d.ToBytes();
        Control(address, {0x80, 6, 0x0100, 0, 18}, Bytes(device.begin(), device.end()));
        const Bytes configuration = driver::BuildConfiguration({driver::UsbInterface{}});
        Control(address, {0x80, 6, 0x0200, 0, 9},
                Bytes(configuration.begin(), configuration.begin() + 9));
        Control(address, {0x80, 6, 0x0200, 0, static_cast<std::uint16_t>(configuration.size())},
                configuration);
    }
    void BulkOut(std::uint8_t address, const Bytes& frame, bool cut = false) {
        UsbmonRecord s = Make('S', Transfer::Bulk, 0x01, address);
        s.data = frame;
        // The length is that of the bytes given even when cut is set, so a cut frame made here
        // claims no more than it holds.
        s.length = static_cast<std::uint32_t>(frame.size());
        s.cut = cut;
        records.push_back(s);
        UsbmonRecord c = Make('C', Transfer::Bulk, 0x01, address);
        c.id = s.id;
        records.push_back(c);
    }
    // The submission carries no data; bytes and status arrive with the completion.
    void BulkIn(std::uint8_t address, const Bytes& data, std::int32_t status = 0) {
        UsbmonRecord s = Make('S', Transfer::Bulk, 0x81, address);
        records.push_back(s);
        UsbmonRecord c = Make('C', Transfer::Bulk, 0x81, address);
        c.id = s.id;
        c.status = status;
        c.data = data;
        records.push_back(c);
    }

private:
    UsbmonRecord Make(char type, Transfer transfer, std::uint8_t endpoint, std::uint8_t address) {
        UsbmonRecord r;
        // Numbers frames from 1 by what is already stored, so a record must be pushed before the
        // next one is made.
        r.frame = records.size() + 1;
        // Only submissions draw a new id. A completion starts with 0 and the caller copies the id
        // of its submission.
        r.id = type == 'S' ? ++lastId_ : 0;
        r.type = type;
        r.transfer = transfer;
        r.endpoint = endpoint;
        r.device = address;
        r.bus = 1;
        return r;
    }
    std::uint64_t lastId_ = 0;
};

// Device 2 is the instrument, device 3 a bystander with another vendor id, and address 4 the
// instrument after its return. The expected steps hold nothing of device 3, of SET_CONFIGURATION
// or of the descriptor reads.
TEST(ReplayScript, PlaysTheProgramsRequestsAndTheInstrumentsAnswersInOrder) {
    Capture capture;
    capture.Descriptors(2);
    // Another device on the bus, and what the system does with it, are left out.
    capture.Descriptors(3, 0x1d6b);
    capture.BulkOut(3, {9, 9});
    capture.Control(2, {0x00, 9, 1, 0, 0}, {});  // SET_CONFIGURATION: the system's
    capture.Control(2, {0xC0, 4, 0, 0, 2}, {0x0A, 0x01});
    // A failed request is still played: -EPIPE turns into the Stall expected in step 1.
    capture.Control(2, {0xC0, 7, 0, 0, 2}, {}, -EPIPE);
    capture.BulkIn(2, {}, -ENOENT);  // a read cancelled: nothing the instrument did
    capture.BulkOut(2, {1, 2, 3});
    capture.BulkIn(2, {4, 5});
    // The instrument leaves and comes back at another address.
    capture.BulkIn(2, {}, -ENODEV);
    capture.Descriptors(4);
    capture.Control(4, {0xC0, 4, 0, 0, 2}, {0x0E, 0x01});
    // Its device descriptor read again within the connection changes nothing.
    const Bytes device = capture.records[29].data;
    // Index 29 is frame 30, the completion of the first descriptor read at address 4. Records
    // added above would shift it, and the size check is there to notice. The bytes were copied
    // because Control() appends to the same vector and may move its elements.
    ASSERT_EQ(device.size(), 18u);
    capture.Control(4, {0x80, 6, 0x0100, 0, 18}, device);
    capture.Control(4, {0xC0, 5, 0, 0, 2}, {0x88, 0x02});

    std::string error;
    const auto script = BuildScript(capture.records, error);
    ASSERT_TRUE(script) << error;
    ASSERT_EQ(script->connections.size(), 2u);
    // 28 records come before the second set of descriptors, whose six end at frame 34.
    EXPECT_EQ(script->connections[1].frame, 34u);  // its whole configuration
    // The failed read with -ENODEV gives Leave and the new descriptors give Connection. The first
    // connection has no step of its own.
    const std::vector<Kind> kinds{Kind::Control, Kind::Control,    Kind::BulkOut, Kind::BulkIn,
                                  Kind::Leave,   Kind::Connection, Kind::Control, Kind::Control};
    // Fatal, since the loop and the checks after it index steps by position.
    ASSERT_EQ(script->steps.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(script->steps[i].kind, kinds[i]) << i;
    EXPECT_EQ(script->steps[0].answer, (Bytes{0x0A, 0x01}));
    EXPECT_EQ(script->steps[1].status, driver::UsbStatus::Stall);
    EXPECT_EQ(script->steps[2].sent, (Bytes{1, 2, 3}));
    EXPECT_EQ(script->steps[3].answer, (Bytes{4, 5}));
    EXPECT_EQ(script->steps[6].connection, 1u);
    EXPECT_EQ(script->steps[6].answer, (Bytes{0x0E, 0x01}));
    EXPECT_EQ(script->steps[7].answer, (Bytes{0x88, 0x02}));
}

TEST(ReplayScript, RefusesWhatItCannotPlay) {
    Capture noInstrument;
    noInstrument.BulkOut(2, {1});
    Capture cut;
    cut.Descriptors(2);
    // The descriptors take frames 1 to 6, so this submission is frame 7. BulkOut sets its length
    // to 2, hence the "2 of the 2" expected below.
    cut.BulkOut(2, {1, 2}, true);
    struct Case {
        const char* what;
        const Capture& capture;
        std::string error;
    };
    for (const Case& c : {Case{"no descriptors", noInstrument, "no instrument in it"},
                          Case{"a frame kept in part", cut, "frame 7 keeps only 2 of the 2"}}) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(BuildScript(c.capture.records, error));
        // rfind with position 0 matches only at the start, so the message must begin with the
        // expected text and may go on after it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

}  // namespace
}  // namespace tamby::sim
