/*
 * Checks how Ctrl messages are written, read and dispatched, in the 8-bit form and in the septet
 * form that splits words into 7-bit groups. A message is written to a frame with WriteFrame, or a
 * frame is built by MakeFrame, and handed to a test port; the port passes it to a registered
 * CRecordingCtrl, which files it by type. Tests then compare the fields, the raw payload bytes or
 * the number of messages that arrived. A client must be registered before Receive for its handlers
 * to run.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "comm/ctrl/ctrl_base.h"
#include "comm/ctrl/ctrl_messages.h"
#include "comm/msg_buffer.h"
#include "tests/support/test_port.h"

namespace {

using namespace Torvin::Comm::Ctrl;
using tamby::test::CTestPort;
using Torvin::Comm::CMsgBase;
using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::CPortBase;
using Torvin::Comm::CProtocolBase;
using Torvin::Comm::MsgHeader;
using Bytes = std::vector<uint8_t>;

// A Ctrl client that keeps a copy of every message it is handed.
class CRecordingCtrl : public CCtrlBase {
public:
    using CCtrlBase::CCtrlBase;

    // Selects the list by message type. std::get by type compiles only if that type occurs exactly
    // once in m_got, so a new message class needs its own entry there.
    template <typename Message>
    std::vector<Message>& Got() {
        return std::get<std::vector<Message>>(m_got);
    }
    // Adds up the sizes of all lists with a fold. Comparing it with a single list's size shows
    // that no other handler was called.
    size_t Total() const {
        return std::apply([](const auto&... v) { return (v.size() + ...); }, m_got);
    }

    void OnRequest(const CReqSetSerial& msg) override { Got<CReqSetSerial>().push_back(msg); }
    void OnRequest(const CQryVersionSpec& msg) override { Got<CQryVersionSpec>().push_back(msg); }
    void OnRequest(const CReqBoot& msg) override { Got<CReqBoot>().push_back(msg); }
    void OnRequest(const CReqReboot& msg) override { Got<CReqReboot>().push_back(msg); }
    void OnRequest(const CQryProtocol& msg) override { Got<CQryProtocol>().push_back(msg); }
    void OnRequest(const CQryVersion& msg) override { Got<CQryVersion>().push_back(msg); }
    void OnReply(const CAckSetSerial& msg) override { Got<CAckSetSerial>().push_back(msg); }
    void OnReply(const CRpyVersionSpec& msg) override { Got<CRpyVersionSpec>().push_back(msg); }
    void OnReply(const CRpyProtocol& msg) override { Got<CRpyProtocol>().push_back(msg); }
    void OnReply(const CRpyVersion& msg) override { Got<CRpyVersion>().push_back(msg); }

private:
    std::tuple<std::vector<CQryVersion>, std::vector<CRpyVersion>, std::vector<CQryProtocol>,
               std::vector<CRpyProtocol>, std::vector<CReqReboot>, std::vector<CReqBoot>,
               std::vector<CQryVersionSpec>, std::vector<CRpyVersionSpec>,
               std::vector<CReqSetSerial>, std::vector<CAckSetSerial>>
        m_got;
};

// A port that asks for the septet form and reports it for received frames.
class CSeptetPort : public CTestPort {
public:
    void WriteHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                     bool* septet) override {
        // The base call comes first so that the value set afterwards is the one the caller sees.
        // The pointer may be null, in which case there is nothing to report.
        CTestPort::WriteHeader(protocol, buffer, messageId, septet);
        if (septet) *septet = true;
    }
    void ReadHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                    MsgHeader* header) override {
        // As in WriteHeader, the base fills the header first and the flag is set on top of its
        // result.
        CTestPort::ReadHeader(protocol, buffer, messageId, header);
        if (header) header->septet = 1;
    }
};

// The fields of each message, for comparing what was written with what was read.
auto Fields(const CQryVersion&) { return std::tuple<>(); }
auto Fields(const CQryProtocol&) { return std::tuple<>(); }
auto Fields(const CRpyVersion& m) {
    return std::tuple(m.byte0, m.byte1, m.word2, m.mode, m.byte5, m.word6, m.word8, m.dword10);
}
auto Fields(const CRpyProtocol& m) {
    // Goes through the accessors for all 15 slots, so a slot present with version 0 differs from
    // an absent one.
    std::vector<std::pair<bool, uint32_t>> slots;
    for (uint32_t s = 0; s < 15; ++s) slots.emplace_back(m.HasProtocol(s), m.GetProtocolVersion(s));
    return slots;
}
auto Fields(const CReqReboot& m) { return std::tuple(m.mode); }
auto Fields(const CReqBoot& m) { return std::tuple(m.address); }
auto Fields(const CQryVersionSpec& m) { return std::tuple(m.target); }
auto Fields(const CRpyVersionSpec& m) { return std::tuple(m.status, m.version, m.build); }
auto Fields(const CReqSetSerial& m) { return std::tuple(m.serial); }
auto Fields(const CAckSetSerial& m) { return std::tuple(m.result); }

// The whole frame a message writes.
Bytes WriteFrame(CMsgBase& msg) {
    uint8_t memory[256] = {};
    // The buffer is sized in bits: 256 bytes give 2048.
    CMsgBuffer buffer(memory, sizeof memory * 8);
    const uint32_t length = msg.Write(buffer);
    EXPECT_FALSE(buffer.IsOutOfBounds());
    // The position also counts bits. The returned length has to match the bytes really written,
    // because the copy below relies on it.
    EXPECT_EQ(length, buffer.GetPos() / 8);
    return Bytes(memory, memory + length);
}

// Drops the 16 header bytes and the 2 closing ones, so the frame must have at least 18 bytes. A
// 19-byte frame yields one payload byte, an 18-byte frame none.
Bytes PayloadOf(const Bytes& frame) { return Bytes(frame.begin() + 16, frame.end() - 2); }

template <typename Message, typename Fill>
void ExpectRoundTrip(CTestPort& port, Fill fill) {
    SCOPED_TRACE(Message::kId);
    CRecordingCtrl ctrl(&port);
    // The port delivers to ctrl, a local object, from here on; it is unregistered at the end
    // because the port lives longer.
    port.RegisterProtocol(ctrl);
    Message sent(&ctrl);
    fill(sent);
    const Bytes frame = WriteFrame(sent);
    ASSERT_EQ(port.Receive(frame), 0u);
    // One message of the right type and one in total: the frame reached its own handler and no
    // other.
    ASSERT_EQ(ctrl.Got<Message>().size(), 1u);
    ASSERT_EQ(ctrl.Total(), 1u);
    EXPECT_EQ(Fields(ctrl.Got<Message>()[0]), Fields(sent));
    port.UnregisterProtocol(ctrl);
}

void ExpectAllRoundTrips(CTestPort& port) {
    ExpectRoundTrip<CQryVersion>(port, [](auto&) {});
    ExpectRoundTrip<CRpyVersion>(port, [](CRpyVersion& m) {
        // byte0, byte1, mode and byte5 stay below 0x80 because the septet form masks them to 7
        // bits and the same values go through both ports. The wider fields may use all their bits,
        // since they are split and not masked.
        m.byte0 = 0x11;
        m.byte1 = 0x22;
        m.word2 = 0x3344;
        m.mode = 4;
        m.byte5 = 0x55;
        m.word6 = 0x6677;
        m.word8 = 0xFFFF;
        m.dword10 = 0xDEADBEEF;
    });
    ExpectRoundTrip<CQryProtocol>(port, [](auto&) {});
    ExpectRoundTrip<CRpyProtocol>(port, [](CRpyProtocol& m) {
        // First, middle and last slot, the last one with the largest version a single byte can
        // hold.
        m.SetProtocol(0, 9);
        m.SetProtocol(6, 1);
        m.SetProtocol(14, 0xFF);
    });
    ExpectRoundTrip<CReqReboot>(port, [](CReqReboot& m) { m.mode = 4; });
    ExpectRoundTrip<CReqBoot>(port, [](CReqBoot& m) { m.address = 0x80012345; });
    ExpectRoundTrip<CQryVersionSpec>(port, [](CQryVersionSpec& m) { m.target = 4; });
    ExpectRoundTrip<CRpyVersionSpec>(port, [](CRpyVersionSpec& m) {
        m.status = 0;
        m.version = 214;
        m.build = 0xBEEF;
    });
    ExpectRoundTrip<CReqSetSerial>(port, [](CReqSetSerial& m) { m.serial = 0xCAFEF00D; });
    // 0xA5 has its top bit set, so the septet run shows that this byte is carried whole.
    ExpectRoundTrip<CAckSetSerial>(port, [](CAckSetSerial& m) { m.result = 0xA5; });
}

TEST(CtrlMessages, EveryClassReadsBackWhatItWrote) {
    CTestPort port;
    ExpectAllRoundTrips(port);
}

TEST(CtrlMessages, EveryClassReadsBackWhatItWroteInSeptetForm) {
    CSeptetPort port;
    ExpectAllRoundTrips(port);
}

TEST(CtrlMessages, QueryVersionFrameIsTheWorkedExample) {
    CTestPort port;
    CRecordingCtrl owner(&port);
    CQryVersion msg(&owner);
    // The first word, 0x12, is the frame's 18 bytes; then come 7, the version 0 and the message id
    // 0, each as a big-endian word. With no payload, the two closing bytes follow directly.
    EXPECT_EQ(WriteFrame(msg), (Bytes{0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3}));
}

TEST(CtrlMessages, FrameLengths) {
    CTestPort port;
    CRecordingCtrl ctrl(&port);
    CQryVersion qryVersion(&ctrl);
    CRpyVersion rpyVersion(&ctrl);
    CQryProtocol qryProtocol(&ctrl);
    CRpyProtocol rpyProtocol(&ctrl);
    CReqReboot reboot(&ctrl);
    CReqBoot boot(&ctrl);
    CQryVersionSpec qrySpec(&ctrl);
    CRpyVersionSpec rpySpec(&ctrl);
    CReqSetSerial setSerial(&ctrl);
    CAckSetSerial ackSerial(&ctrl);
    // Each length is 18 plus the payload: CRpyVersion carries 14 bytes and gives 32,
    // CRpyVersionSpec carries 5 and gives 23. An empty CRpyProtocol still writes its count byte,
    // hence 19.
    const std::pair<CMsgBase*, size_t> cases[] = {
        {&qryVersion, 18}, {&rpyVersion, 32}, {&qryProtocol, 18}, {&rpyProtocol, 19},
        {&reboot, 19},     {&boot, 22},       {&qrySpec, 19},     {&rpySpec, 23},
        {&setSerial, 22},  {&ackSerial, 19},
    };
    for (const auto& [msg, length] : cases) {
        EXPECT_EQ(WriteFrame(*msg).size(), length) << "class of length " << length;
    }
}

TEST(CtrlMessages, SeptetEncodings) {
    CSeptetPort port;
    CRecordingCtrl ctrl(&port);

    CReqBoot boot(&ctrl);
    // 32 bits split into 4 + 7 + 7 + 7 + 7, highest first: all ones give 0x0F and then 0x7F four
    // times.
    boot.address = 0xFFFFFFFF;
    EXPECT_EQ(PayloadOf(WriteFrame(boot)), (Bytes{0x0F, 0x7F, 0x7F, 0x7F, 0x7F}));
    CReqSetSerial serial(&ctrl);
    // 200 is 1 * 128 + 72, so the last two septets are 0x01 and 0x48.
    serial.serial = 200;
    EXPECT_EQ(PayloadOf(WriteFrame(serial)), (Bytes{0x00, 0x00, 0x00, 0x01, 0x48}));

    // The status byte stays whole; the two words take three bytes each.
    CRpyVersionSpec spec(&ctrl);
    spec.status = 0x83;
    // 16 bits split into 2 + 7 + 7, so 0xFFFF becomes 03 7F 7F.
    spec.version = 0xFFFF;
    spec.build = 200;
    EXPECT_EQ(PayloadOf(WriteFrame(spec)), (Bytes{0x83, 0x03, 0x7F, 0x7F, 0x00, 0x01, 0x48}));

    // Every field of the version record, bytes masked to 7 bits.
    CRpyVersion version(&ctrl);
    // 0xFF is masked to 0x7F and mode 0x84 to 0x04. Of the words, 0x4000 is bit 14 and lands in
    // the top septet as 01 00 00, while 0x0080 is bit 7 and lands in the middle one as 00 01 00.
    // The payload grows from 14 bytes to 18.
    version.byte0 = 0xFF;
    version.byte1 = 0x01;
    version.word2 = 0xFFFF;
    version.mode = 0x84;
    version.byte5 = 0x02;
    version.word6 = 0x4000;
    version.word8 = 0x0080;
    version.dword10 = 0xF0000001;
    EXPECT_EQ(PayloadOf(WriteFrame(version)),
              (Bytes{0x7F, 0x01, 0x03, 0x7F, 0x7F, 0x04, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x0F, 0x00, 0x00, 0x00, 0x01}));

    // Read back: the top septet of a u16 carries two bits, that of a u32 four.
    const Bytes wide = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    port.RegisterProtocol(ctrl);
    // Bits beyond a septet's share are ignored on reading: the first 0xFF gives its low four bits
    // and the other four give seven each, which makes 32 ones.
    ASSERT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CReqBoot::kId, wide)), 0u);
    ASSERT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CRpyVersionSpec::kId,
                                                {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x48})),
              0u);
    ASSERT_EQ(ctrl.Got<CReqBoot>().size(), 1u);
    EXPECT_EQ(ctrl.Got<CReqBoot>()[0].address, 0xFFFFFFFFu);
    ASSERT_EQ(ctrl.Got<CRpyVersionSpec>().size(), 1u);
    EXPECT_EQ(ctrl.Got<CRpyVersionSpec>()[0].GetVersion(), 0xFFFF);
    EXPECT_EQ(ctrl.Got<CRpyVersionSpec>()[0].GetBuild(), 200);
}

TEST(CtrlMessages, EightBitFormOnTheUsbPort) {
    CTestPort port;
    CRecordingCtrl ctrl(&port);
    CReqBoot boot(&ctrl);
    // The same 200 that splits into 01 48 in the septet form stays a single 0xC8 here, at the end
    // of a big-endian word.
    boot.address = 200;
    EXPECT_EQ(PayloadOf(WriteFrame(boot)), (Bytes{0x00, 0x00, 0x00, 0xC8}));
    CRpyVersionSpec spec(&ctrl);
    spec.status = 0;
    // Words go out high byte first, two bytes each.
    spec.version = 0x1234;
    spec.build = 0xABCD;
    EXPECT_EQ(PayloadOf(WriteFrame(spec)), (Bytes{0x00, 0x12, 0x34, 0xAB, 0xCD}));
}

TEST(CtrlMessages, RebootModeIsAlwaysSevenBits) {
    CTestPort port;
    CSeptetPort septetPort;
    // The cast gives both list entries the same pointer type, which the loop's initializer list
    // needs.
    for (CTestPort* p : {&port, static_cast<CTestPort*>(&septetPort)}) {
        CRecordingCtrl ctrl(p);
        CReqReboot reboot(&ctrl);
        // 132 is 0x84; without its top bit it leaves 0x04, on the 8-bit port just as on the septet
        // port.
        reboot.mode = 132;
        EXPECT_EQ(PayloadOf(WriteFrame(reboot)), Bytes{0x04});
    }
}

TEST(CtrlMessages, ProtocolReplyIsWrittenInSlotOrderWithItsCount) {
    CTestPort port;
    CRecordingCtrl ctrl(&port);
    CRpyProtocol reply(&ctrl);
    EXPECT_EQ(PayloadOf(WriteFrame(reply)), Bytes{0x00});
    // Slot 6 is set before slot 2 on purpose: the payload must still list 2 first. Expected are
    // the count 2, then the pairs 2, 2 and 6, 1; slot 15 neither appears nor counts.
    reply.SetProtocol(6, 1);
    reply.SetProtocol(2, 0x102);  // the version travels as its low byte
    reply.SetProtocol(15, 1);     // no such slot
    EXPECT_EQ(PayloadOf(WriteFrame(reply)), (Bytes{0x02, 0x02, 0x02, 0x06, 0x01}));
}

TEST(CtrlMessages, ProtocolReplyReading) {
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<std::pair<uint32_t, uint32_t>> present;  // slot, version
    };
    // A payload is a count followed by slot and version pairs. In the skipped case 0x14 is slot
    // 20, beyond the 15 known ones: its pair is passed over but still uses up one count and two
    // bytes, so the pair for slot 6 is read correctly. An entry with version 0 is present all the
    // same.
    const Case cases[] = {
        {"empty", {0x00}, {}},
        {"two slots", {0x02, 0x02, 0x00, 0x06, 0x01}, {{2, 0}, {6, 1}}},
        {"slot 20 skipped", {0x03, 0x02, 0x00, 0x14, 0x07, 0x06, 0x01}, {{2, 0}, {6, 1}}},
        {"later entry wins", {0x02, 0x06, 0x01, 0x06, 0x03}, {{6, 3}}},
        {"extra bytes after the entries", {0x01, 0x0E, 0x02, 0xAA}, {{14, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestPort port;
        CRecordingCtrl ctrl(&port);
        port.RegisterProtocol(ctrl);
        ASSERT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CRpyProtocol::kId, c.payload)), 0u);
        ASSERT_EQ(ctrl.Got<CRpyProtocol>().size(), 1u);
        const CRpyProtocol& got = ctrl.Got<CRpyProtocol>()[0];
        // Looks at all slots and not just the listed ones, so an entry stored in the wrong place
        // is noticed too.
        for (uint32_t slot = 0; slot < 15; ++slot) {
            bool expected = false;
            for (const auto& [s, v] : c.present) {
                if (s != slot) continue;
                expected = true;
                EXPECT_EQ(got.GetProtocolVersion(slot), v) << "slot " << slot;
            }
            EXPECT_EQ(got.HasProtocol(slot), expected) << "slot " << slot;
        }
        // Slot numbers past the last one are answered as absent with version 0, so callers need
        // not check the range first.
        EXPECT_FALSE(got.HasProtocol(20));
        EXPECT_EQ(got.GetProtocolVersion(20), 0u);
    }
}

TEST(CtrlMessages, VersionSpecReplyStartsUnknown) {
    // A null port will do, since the reply is built and inspected but never written or received.
    CRecordingCtrl ctrl(nullptr);
    CRpyVersionSpec reply(&ctrl);
    EXPECT_EQ(reply.status, 3u);
    EXPECT_EQ(reply.GetVersion(), 0xFFFF);
    EXPECT_EQ(reply.GetBuild(), 0xFFFF);
}

TEST(CtrlDispatch, DropsOtherVersionsAndUnknownIds) {
    CTestPort port;
    CRecordingCtrl ctrl(&port);
    port.RegisterProtocol(ctrl);
    // The second argument is the version. A dropped frame is no error to the port: Receive returns
    // 0 for it just as for a delivered one, so the proof lies in the handler count.
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 1, CQryVersion::kId)), 0u);
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, 10, Bytes(8, 0))), 0u);
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0xFFFFFFFF, CQryVersion::kId)), 0u);
    EXPECT_EQ(ctrl.Total(), 0u);
    EXPECT_TRUE(port.sent.empty());
    // The same id with version 0 gets through, which shows that the frames above were dropped for
    // their version alone.
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CQryVersion::kId)), 0u);
    EXPECT_EQ(ctrl.Got<CQryVersion>().size(), 1u);
}

// Every message cut short at each byte of its payload, and counts that run
// past the payload: none reaches a handler. The test port hands the frame over
// in memory of exactly its size, so a read past it shows under the sanitizer.
TEST(CtrlDispatch, DropsFramesShorterThanTheirMessage) {
    CTestPort port;
    CRecordingCtrl ctrl(&port);
    port.RegisterProtocol(ctrl);

    CRpyVersion rpyVersion(&ctrl);
    CRpyProtocol rpyProtocol(&ctrl);
    // Two entries make a five-byte payload, so the cuts fall before the count, between entries and
    // inside one. Cut at 3, for example, it reads 02 02 01: two entries promised, one there.
    rpyProtocol.SetProtocol(2, 1);
    rpyProtocol.SetProtocol(6, 1);
    CReqReboot reboot(&ctrl);
    CReqBoot boot(&ctrl);
    CQryVersionSpec qrySpec(&ctrl);
    CRpyVersionSpec rpySpec(&ctrl);
    CReqSetSerial setSerial(&ctrl);
    CAckSetSerial ackSerial(&ctrl);
    // The two plain queries are left out because they have no payload to cut.
    for (CMsgBase* msg :
         std::initializer_list<CMsgBase*>{&rpyVersion, &rpyProtocol, &reboot, &boot, &qrySpec,
                                          &rpySpec, &setSerial, &ackSerial}) {
        const Bytes frame = WriteFrame(*msg);
        // The id is the last big-endian word of the header, so byte 15 holds all of it as long as
        // ids stay below 256.
        const uint32_t id = frame[15];
        const Bytes payload = PayloadOf(frame);
        // Starts with an empty payload and stops one byte short of the full one, which would be
        // delivered.
        for (size_t cut = 0; cut < payload.size(); ++cut) {
            const Bytes shortPayload(payload.begin(), payload.begin() + cut);
            EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, id, shortPayload)), 0u);
            EXPECT_EQ(ctrl.Total(), 0u) << "id " << id << " cut at " << cut;
        }
    }

    // In turn: one entry promised and none there, a second entry without its version byte, and 255
    // entries promised with one there.
    const Bytes overlongCounts[] = {{0x01}, {0x02, 0x02, 0x01, 0x06}, {0xFF, 0x02, 0x01}};
    for (const Bytes& payload : overlongCounts) {
        EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CRpyProtocol::kId, payload)), 0u);
    }
    EXPECT_EQ(ctrl.Total(), 0u);
}

TEST(CtrlDispatch, DropsShortSeptetFrames) {
    CSeptetPort port;
    CRecordingCtrl ctrl(&port);
    port.RegisterProtocol(ctrl);
    // The 8-bit sizes are too short for the septet form.
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CRpyVersion::kId, Bytes(14, 0))), 0u);
    // An address takes five septets and the two words of a version spec take three each, so these
    // payloads would need 5 and 7 bytes.
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CReqBoot::kId, Bytes(4, 0))), 0u);
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(7, 0, CRpyVersionSpec::kId, Bytes(5, 0))), 0u);
    EXPECT_EQ(ctrl.Total(), 0u);
}

}  // namespace
