/*
 * Takes frames through a port in both directions without a real link. On the way out, a protocol
 * writes header, payload and trailer into a buffer and sends it, and the test port keeps the
 * bytes. On the way in, Receive hands bytes to the port, which checks length, CRC and protocol
 * number in that order, then delivers to the protocol in that slot or reports an error code.
 * Recording protocols note what they are told in a shared log, so the cases can compare the order
 * of events across slots.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "comm/crc16.h"
#include "comm/msg_base.h"
#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"
#include "tests/support/test_port.h"

namespace {

using tamby::test::CTestPort;
using Torvin::Comm::CMsgBase;
using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::CPortBase;
using Torvin::Comm::CProtocolBase;
using Torvin::Comm::CProtocolDummy;
using Torvin::Comm::MsgHeader;
using Torvin::Comm::PortError;
using Bytes = std::vector<uint8_t>;

// Everything a protocol is told, as "<slot>:<event>" lines.
std::vector<std::string> g_log;

// Stands in for a real protocol: it logs its events under its slot number and keeps a copy of the
// header and cursor of its messages. A case can set onMessage to act from inside a delivery.
class CRecordingProtocol : public CProtocolBase {
public:
    CRecordingProtocol(CPortBase* port, uint32_t slot, uint32_t version = 0)
        : CProtocolBase(port, version), m_slot(slot) {}

    void OnSent(int transferId) override { Log("sent " + std::to_string(transferId)); }
    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override {
        headers.push_back(header);
        // Noted before the handler runs, because the handler's reads move the cursor.
        positions.push_back(buffer.GetPos());
        Log("message " + std::to_string(header.messageId));
        if (onMessage) onMessage(buffer, header);
    }
    void OnOpen() override { Log("open"); }
    void OnClose() override { Log("close"); }
    void OnError(const PortError& e) override { Log("error " + std::to_string(e.code)); }
    uint32_t GetProtocolId() const override { return m_slot; }

    std::vector<MsgHeader> headers;
    std::vector<uint32_t> positions;
    std::function<void(CMsgBuffer&, const MsgHeader&)> onMessage;

private:
    void Log(const std::string& what) { g_log.push_back(std::to_string(m_slot) + ":" + what); }
    uint32_t m_slot;
};

// A message with a u16 and a counted string, to see the framing around a
// payload and a short frame being caught.
class CMsgSample : public CMsgBase {
public:
    using CMsgBase::CMsgBase;
    static constexpr uint32_t kId = 9;

    // The trailer must come last: it takes the frame's length from the cursor and computes the CRC
    // over what is already written. The result is the frame's size in bytes.
    uint32_t Write(CMsgBuffer& buffer) override {
        WriteHeader(buffer, kId);
        buffer.Write16(word);
        Torvin::Comm::WriteString(buffer, text.c_str());
        WriteTrailer(buffer);
        return buffer.GetPos() / 8;
    }
    // Fields are read in the order Write put them. A short payload yields zeros and raises the
    // buffer's flag instead of stopping here, which is what ReadChecked reports on.
    uint32_t Read(CMsgBuffer& buffer) override {
        ReadHeader(buffer, kId, &header);
        word = buffer.Read16();
        // Room for the 33 characters WriteString may send, and the terminator.
        char chars[34];
        Torvin::Comm::ReadString(buffer, chars, sizeof chars);
        text = chars;
        ReadTrailer(buffer);
        return buffer.GetPos() / 8;
    }

    uint16_t word = 0;
    std::string text;
    MsgHeader header;
};

class PortTest : public ::testing::Test {
protected:
    // The log is global and outlives a test, so entries from an earlier case would spoil
    // comparisons with the whole log.
    void SetUp() override { g_log.clear(); }

    CTestPort port;
};

TEST(Crc16, CheckValueAndChaining) {
    const std::string check = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(Torvin::Comm::Crc16(bytes, 9, 0xFFFF), 0x29B1);
    // The CRC of the first piece is the starting register for the second, so checking in pieces
    // equals checking at once.
    EXPECT_EQ(Torvin::Comm::Crc16(bytes + 4, 5, Torvin::Comm::Crc16(bytes, 4, 0xFFFF)), 0x29B1);
    // No bytes leave the register as it was.
    EXPECT_EQ(Torvin::Comm::Crc16(bytes, 0, 0x1234), 0x1234);
}

TEST_F(PortTest, WorkedExampleFrameIsWrittenAndDelivered) {
    CRecordingProtocol ctrl(&port, 7);
    ASSERT_EQ(port.RegisterProtocol(ctrl), 7);

    uint8_t memory[64];
    CMsgBuffer buffer(memory, sizeof memory * 8);
    ctrl.WriteHeader(buffer, 0, nullptr);
    ctrl.WriteTrailer(buffer);
    // With no payload, the frame is the 16-byte header and the 2-byte CRC.
    EXPECT_EQ(buffer.GetPos(), 18u * 8);
    EXPECT_GE(ctrl.Send(buffer), 0);
    // Four big-endian 32-bit fields, namely total length 18, protocol 7, version 0 and message 0,
    // then the CRC.
    const Bytes expected{0, 0, 0, 0x12, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0x47, 0xD3};
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].bytes, expected);
    EXPECT_EQ(CTestPort::MakeFrame(7, 0, 0), expected);

    // Receive returns 0 for a delivered frame and the error code otherwise.
    EXPECT_EQ(port.Receive(expected), 0u);
    ASSERT_EQ(ctrl.headers.size(), 1u);
    const MsgHeader& h = ctrl.headers[0];
    EXPECT_EQ(h.protocolId, 7u);
    EXPECT_EQ(h.protocolVersion, 0u);
    EXPECT_EQ(h.messageId, 0u);
    EXPECT_EQ(h.septet, 0u);
    EXPECT_EQ(h.payloadLength, 0u);
    // The handler gets the buffer with the cursor just behind the header, on the first payload
    // bit.
    EXPECT_EQ(ctrl.positions[0], 128u);
}

TEST_F(PortTest, TrailerFillsLengthAndCrcAfterPayload) {
    CRecordingProtocol it(&port, 2, 1);
    uint8_t memory[40];
    // The filler makes a write beyond the frame visible at byte 28.
    std::fill(std::begin(memory), std::end(memory), 0xEE);
    CMsgBuffer buffer(memory, sizeof memory * 8);
    // Starts as true so that the header's clearing of it shows.
    bool septet = true;
    it.WriteHeader(buffer, 0x0A0B0C0D, &septet);
    EXPECT_FALSE(septet);
    EXPECT_EQ(buffer.GetPos(), 128u);
    for (uint8_t i = 0; i < 10; ++i) buffer.Write8(i);
    it.WriteTrailer(buffer);

    EXPECT_EQ(buffer.GetPos(), 224u);
    // The length counts the whole frame: 16 + 10 + 2.
    EXPECT_EQ(buffer.PeekBits(0, 32), 28u);
    EXPECT_EQ(buffer.PeekBits(32, 32), 2u);
    EXPECT_EQ(buffer.PeekBits(64, 32), 1u);
    EXPECT_EQ(buffer.PeekBits(96, 32), 0x0A0B0C0Du);
    // The CRC covers the 26 bytes before it, length field included, so the trailer has to fill in
    // the length first.
    EXPECT_EQ(buffer.PeekBits(26 * 8, 16), Torvin::Comm::Crc16(memory, 26, 0xFFFF));
    EXPECT_EQ(memory[28], 0xEE);
}

TEST_F(PortTest, MessageRoundTripThroughThePort) {
    CRecordingProtocol proto(&port, 5);
    port.RegisterProtocol(proto);
    CMsgSample out(&proto);
    out.word = 0xBEEF;
    out.text = "hello";
    uint8_t memory[64];
    CMsgBuffer buffer(memory, sizeof memory * 8);
    EXPECT_EQ(out.Write(buffer), 18u + 2 + 4 + 5);
    proto.Send(buffer);

    CMsgSample in(&proto);
    // The message is read inside the delivery, while the port's buffer for this frame is at hand.
    proto.onMessage = [&](CMsgBuffer& b, const MsgHeader&) { EXPECT_TRUE(in.ReadChecked(b)); };
    EXPECT_EQ(port.Receive(port.sent.at(0).bytes), 0u);
    EXPECT_EQ(in.word, 0xBEEF);
    EXPECT_EQ(in.text, "hello");
    EXPECT_EQ(in.header.messageId, CMsgSample::kId);
    // The payload length leaves out header and CRC: 2 for the word, 4 for the string's length, 5
    // for its characters.
    EXPECT_EQ(in.header.payloadLength, 11u);
}

// Payloads cut at every field boundary, and a string length running past the
// frame: the message reads nothing outside the frame and reports it short.
TEST_F(PortTest, ShortPayloadsAreReportedByReadChecked) {
    CRecordingProtocol proto(&port, 5);
    port.RegisterProtocol(proto);
    struct Case {
        Bytes payload;
        bool complete;
    };
    const Case cases[] = {
        {{}, false},
        {{0xBE}, false},
        {{0xBE, 0xEF}, false},
        {{0xBE, 0xEF, 0, 0, 0}, false},
        {{0xBE, 0xEF, 0, 0, 0, 2, 'h'}, false},
        {{0xBE, 0xEF, 0, 0, 0, 3, 'h', 'i'}, false},
        {{0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i'}, false},
        {{0xBE, 0xEF, 0, 0, 0, 2, 'h', 'i'}, true},
        {{0xBE, 0xEF, 0, 0, 0, 2, 'h', 'i', 'x'}, true},  // trailing bytes are tolerated
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a handler that is not called fails the
        // case.
        bool complete = !c.complete;
        proto.onMessage = [&](CMsgBuffer& b, const MsgHeader&) {
            CMsgSample in(&proto);
            complete = in.ReadChecked(b);
            EXPECT_LE(b.GetPos(), b.GetSize());
        };
        // The frame itself is well formed, so the port accepts it; whether the payload is long
        // enough is left to the message that reads it.
        EXPECT_EQ(port.Receive(CTestPort::MakeFrame(5, 0, CMsgSample::kId, c.payload)), 0u);
        EXPECT_EQ(complete, c.complete) << "payload of " << c.payload.size() << " bytes";
    }
}

TEST_F(PortTest, ProcessFrameRejectsBadFrames) {
    CRecordingProtocol ctrl(&port, 7);
    port.RegisterProtocol(ctrl);
    const Bytes good = CTestPort::MakeFrame(7, 0, 1, {1, 2, 3});

    // Overwrites the length and leaves the old CRC. The expected code is still 3, not 2, because
    // the length is checked first. The good frame is 16 + 3 + 2 = 21 bytes, so 22 and 20 are the
    // nearest wrong values.
    auto withLength = [&](uint32_t length) {
        Bytes f = good;
        f[0] = static_cast<uint8_t>(length >> 24);
        f[1] = static_cast<uint8_t>(length >> 16);
        f[2] = static_cast<uint8_t>(length >> 8);
        f[3] = static_cast<uint8_t>(length);
        return f;
    };
    Bytes truncated = good;
    truncated.pop_back();
    Bytes extended = good;
    extended.push_back(0);
    Bytes shortLength = CTestPort::MakeFrame(7, 0, 1);
    // Written over a frame of the smallest size, to keep the transfer itself long enough for a
    // header and a CRC.
    shortLength[3] = 17;  // a length field below 18 on an 18-byte transfer

    struct Case {
        const char* what;
        Bytes frame;
        uint32_t code;
    };
    // The two unknown protocols come with a matching CRC from MakeFrame, so they pass the earlier
    // checks and reach the slot lookup. Slots run from 0 to 14, which makes 15 the first number
    // outside.
    const Case cases[] = {
        {"length one more", withLength(22), 3},
        {"length one less", withLength(20), 3},
        {"length zero", withLength(0), 3},
        {"length 0xFFFFFFFF", withLength(0xFFFFFFFF), 3},
        {"length below 18", shortLength, 3},
        {"transfer cut short", truncated, 3},
        {"transfer with a byte more", extended, 3},
        {"empty transfer", {}, 3},
        {"three bytes", {0, 0, 0}, 3},
        {"17 bytes", Bytes(good.begin(), good.begin() + 17), 3},
        {"protocol 15", CTestPort::MakeFrame(15, 0, 1), 4},
        {"protocol 0x80000000", CTestPort::MakeFrame(0x80000000, 0, 1), 4},
    };
    for (const Case& c : cases) {
        g_log.clear();
        EXPECT_EQ(port.Receive(c.frame), c.code) << c.what;
        // No delivery, only the error report.
        EXPECT_EQ(g_log, std::vector<std::string>{"7:error " + std::to_string(c.code)}) << c.what;
    }

    // Any changed byte between the length field and the CRC is caught.
    for (size_t i = 4; i < good.size() - 2; ++i) {
        Bytes f = good;
        f[i] ^= 0x40;
        EXPECT_EQ(port.Receive(f), 2u) << "byte " << i;
    }
    Bytes badCrc = good;
    // A change in the CRC itself is caught the same way.
    badCrc.back() ^= 1;
    EXPECT_EQ(port.Receive(badCrc), 2u);
    EXPECT_TRUE(ctrl.headers.empty());

    // The rejected frames leave nothing behind that would keep the next good one from being
    // delivered.
    EXPECT_EQ(port.Receive(good), 0u);
    ASSERT_EQ(ctrl.headers.size(), 1u);
    EXPECT_EQ(ctrl.headers[0].payloadLength, 3u);
}

TEST_F(PortTest, FrameForAFreeSlotGoesToThePlaceholder) {
    CRecordingProtocol ctrl(&port, 7);
    port.RegisterProtocol(ctrl);
    // A free slot is no error: the placeholder takes the frame silently, and the registered
    // protocol hears nothing of it.
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(3, 0, 0, {1})), 0u);
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(0, 0, 0)), 0u);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(PortTest, RegisterReplaceAndUnregister) {
    CRecordingProtocol first(&port, 2), second(&port, 2), other(&port, 6);
    EXPECT_FALSE(port.IsRegistered(&first));
    // The placeholder sits in the free slots, so it counts as registered.
    EXPECT_TRUE(port.IsRegistered(&CProtocolDummy::Instance()));
    EXPECT_EQ(port.RegisterProtocol(first), 2);
    EXPECT_EQ(port.RegisterProtocol(other), 6);
    // Registering a second protocol with the same number replaces the first without an error.
    EXPECT_EQ(port.RegisterProtocol(second), 2);
    EXPECT_FALSE(port.IsRegistered(&first));
    EXPECT_TRUE(port.IsRegistered(&second));

    port.Receive(CTestPort::MakeFrame(2, 1, 4));
    EXPECT_TRUE(first.headers.empty());
    EXPECT_EQ(second.headers.size(), 1u);

    // Unregistering empties the slot of the protocol's number, whoever is in it.
    EXPECT_EQ(port.UnregisterProtocol(first), 2);
    EXPECT_FALSE(port.IsRegistered(&second));
    EXPECT_TRUE(port.IsRegistered(&other));

    CRecordingProtocol outside(&port, 15);
    // A number outside the slots is refused with -1, both here and when unregistering.
    EXPECT_EQ(port.RegisterProtocol(outside), -1);
    EXPECT_EQ(port.UnregisterProtocol(outside), -1);
    EXPECT_FALSE(port.IsRegistered(&outside));
}

TEST_F(PortTest, NotificationsReachEverySlotInOrder) {
    CRecordingProtocol p14(&port, 14), p0(&port, 0), p7(&port, 7);
    // Registered out of order on purpose: the notifications follow the slot numbers, not the order
    // of registration.
    port.RegisterProtocol(p14);
    port.RegisterProtocol(p0);
    port.RegisterProtocol(p7);

    port.Open();
    port.Fail(20, 5);
    port.Close();
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"0:open", "7:open", "14:open", "0:error 20", "7:error 20",
                                        "14:error 20", "0:close", "7:close", "14:close"}));
}

TEST_F(PortTest, ErrorTexts) {
    // Codes 1 to 7 have texts common to all ports. Other codes, including 0, go to the port's own
    // wording, with the second number of the error in brackets.
    const std::pair<uint32_t, const char*> fixed[] = {
        {1, "Port failure"},           {2, "Message CRC error"},     {3, "Buffer size error"},
        {4, "Unknown protocol"},       {5, "Unregistered protocol"}, {6, "Send failed"},
        {7, "Unknown message"},        {0, "Test link error 0 (0)"}, {8, "Test link error 8 (0)"},
        {13, "Test link error 13 (0)"}};
    for (const auto& [code, text] : fixed) {
        EXPECT_EQ(port.GetErrorText(PortError{code, 0}), text) << code;
    }
    CRecordingProtocol proto(&port, 7);
    // The protocol gets the text through its port and need not be registered for that.
    EXPECT_EQ(proto.GetErrorText(PortError{20, 9}), "Test link error 20 (9)");
}

TEST_F(PortTest, SendsAndTheirCompletion) {
    CRecordingProtocol a(&port, 7), b(&port, 2);
    port.RegisterProtocol(a);
    port.RegisterProtocol(b);
    uint8_t memory[32];
    CMsgBuffer buffer(memory, sizeof memory * 8);
    a.WriteHeader(buffer, 0, nullptr);
    a.WriteTrailer(buffer);
    const int first = a.Send(buffer);
    // The frame still names protocol 7, yet its completion belongs to b, which sent it; otherwise
    // slot 7 would log two completions below.
    const int second = b.Send(buffer);
    EXPECT_NE(first, second);
    // A protocol that leaves before its send completes is no longer told about it.
    port.UnregisterProtocol(b);
    port.CompleteSends();
    EXPECT_EQ(g_log, std::vector<std::string>{"7:sent " + std::to_string(first)});

    port.failSends = true;
    EXPECT_EQ(a.Send(buffer), -1);
    // The refused send added nothing to the two frames before it.
    EXPECT_EQ(port.sent.size(), 2u);
}

// A frame that does not fit in its memory is never sent, and nothing is
// written or checksummed outside the memory.
TEST_F(PortTest, FrameTooLongForItsMemoryIsNotSent) {
    CRecordingProtocol proto(&port, 5);
    Bytes arena(24, 0x5A);
    // The buffer covers 20 of the 24 bytes; the last four are guards. The whole frame would need
    // 18 + 2 + 4 + 8 = 32.
    CMsgBuffer buffer(arena.data(), 20 * 8);
    CMsgSample msg(&proto);
    msg.word = 1;
    msg.text = "too long";
    // The cursor stops at the end of the memory, so the returned size looks plausible; the flag,
    // not the size, tells that the frame was cut.
    EXPECT_EQ(msg.Write(buffer), 20u);
    EXPECT_TRUE(buffer.IsOutOfBounds());
    EXPECT_EQ(proto.Send(buffer), -1);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(Bytes(arena.begin() + 20, arena.end()), Bytes(4, 0x5A));
}

TEST_F(PortTest, MessagesWithoutAPortMarkTheirBuffer) {
    // Without a port nothing can frame the message, so writing marks the buffer instead of failing
    // outright. The same holds below for a message without a protocol.
    CRecordingProtocol loose(nullptr, 5);
    CMsgSample msg(&loose);
    uint8_t memory[64];
    CMsgBuffer buffer(memory, sizeof memory * 8);
    msg.Write(buffer);
    EXPECT_TRUE(buffer.IsOutOfBounds());
    EXPECT_EQ(loose.Send(buffer), -1);

    CMsgSample orphan(nullptr);
    // A new buffer over the same memory starts with its flag clear, so the mark seen below comes
    // from the orphan alone.
    CMsgBuffer other(memory, sizeof memory * 8);
    orphan.Write(other);
    EXPECT_TRUE(other.IsOutOfBounds());
}

// A protocol that answers from its handler on a port that loops the answer
// straight back still reads its own frame's header afterwards.
TEST_F(PortTest, NestedDeliveryKeepsTheOuterHeader) {
    CRecordingProtocol a(&port, 7), b(&port, 2);
    port.RegisterProtocol(a);
    port.RegisterProtocol(b);
    MsgHeader after;
    a.onMessage = [&](CMsgBuffer& buffer, const MsgHeader& header) {
        // Delivers a second frame to b while a is still handling the first one.
        port.Receive(CTestPort::MakeFrame(2, 1, 99, {1, 2, 3, 4}));
        // Must yield the outer frame's header, message 4 with one payload byte, and not the 99 and
        // four bytes just delivered. A port keeping a single current header would mix them up.
        port.ReadHeader(a, buffer, 0, &after);
        EXPECT_EQ(header.messageId, 4u);
    };
    port.Receive(CTestPort::MakeFrame(7, 0, 4, {5}));
    EXPECT_EQ(b.headers.at(0).messageId, 99u);
    EXPECT_EQ(after.messageId, 4u);
    EXPECT_EQ(after.payloadLength, 1u);
}

TEST(TestPort, SentFrameAccessors) {
    CTestPort port;
    CRecordingProtocol it(&port, 2, 1);
    uint8_t memory[32];
    CMsgBuffer buffer(memory, sizeof memory * 8);
    it.WriteHeader(buffer, 6, nullptr);
    buffer.Write8(0xAB);
    it.WriteTrailer(buffer);
    it.Send(buffer);
    const CTestPort::SentFrame& frame = port.sent.at(0);
    EXPECT_EQ(frame.ProtocolId(), 2u);
    EXPECT_EQ(frame.ProtocolVersion(), 1u);
    EXPECT_EQ(frame.MessageId(), 6u);
    EXPECT_EQ(frame.Payload(), Bytes{0xAB});
    // MakeFrame and the port's own writing must agree byte for byte, since other cases use
    // MakeFrame for their input.
    EXPECT_EQ(frame.bytes, CTestPort::MakeFrame(2, 1, 6, {0xAB}));
    EXPECT_EQ(port.GetMaxMessageSize(), 1024u);
    port.SetMaxMessageSize(64);
    EXPECT_EQ(port.GetMaxMessageSize(), 64u);
    EXPECT_EQ(port.GetHeaderSize(), 16u);
    EXPECT_EQ(port.GetTrailerSize(), 2u);
}

}  // namespace
