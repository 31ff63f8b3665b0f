#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "comm/msg_buffer.h"
#include "tests/support/test_port.h"
#include "tests/unit/it/recording_it.h"

namespace tamby::test::it {
namespace {

using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::CProtocolBase;
using Torvin::Comm::MsgHeader;
using Bytes = std::vector<uint8_t>;

// A client on a test port, with helpers to write a message and to receive a
// frame.
struct ITFixture {
    explicit ITFixture(uint32_t version = 1) : it(&port, version) { port.RegisterProtocol(it); }

    // Writes the message as a sender does and returns the frame sent.
    template <typename T>
    Bytes Send(T& message) {
        Bytes memory(port.GetMaxMessageSize());
        CMsgBuffer buffer(memory.data(), static_cast<uint32_t>(memory.size() * 8));
        const uint32_t written = message.Write(buffer);
        EXPECT_EQ(written, buffer.GetPos() / 8);
        EXPECT_GE(it.Send(buffer), 0);
        return port.sent.empty() ? Bytes{} : port.sent.back().bytes;
    }

    CTestPort port;
    CRecordingIT it;
};

template <typename T>
class ITMessageTest : public ::testing::Test {};

using AllMessages = ::testing::Types<CQryInfo, CRpyInfo, CReqXfrBegin, CAckXfrBegin, CReqXfrData,
                                     CAckXfrData, CReqXfrEnd, CAckXfrEnd, CReqErase, CAckErase,
                                     CReqReset, CAckReset, CReqChecksum, CRpyChecksum, CReqMemDump,
                                     CAckMemDump, CReqMemWrite, CAckMemWrite>;
TYPED_TEST_SUITE(ITMessageTest, AllMessages);

// What one class writes reaches that class's handler with equal fields.
TYPED_TEST(ITMessageTest, RoundTrip) {
    for (uint32_t version : {0u, 1u}) {
        SCOPED_TRACE(version);
        ITFixture f(version);
        TypeParam sent(f.it);
        Fill(sent);
        if constexpr (std::is_same_v<TypeParam, CReqMemWrite>) {
            if (version == 0) sent.dword8 = 0;  // not on the wire before version 1
        }
        const Bytes frame = f.Send(sent);
        ASSERT_EQ(f.port.sent.back().MessageId(), kIdOf<TypeParam>);
        ASSERT_EQ(f.port.sent.back().ProtocolId(), 2u);
        ASSERT_EQ(f.port.sent.back().ProtocolVersion(), version);

        ASSERT_EQ(f.port.Receive(frame), 0u);
        ASSERT_EQ(f.it.deliveries.size(), 1u);
        EXPECT_EQ(f.it.deliveries[0].id, kIdOf<TypeParam>);
        EXPECT_EQ(f.it.deliveries[0].fields, FieldsOf(sent));
    }
}

// Cut anywhere before its end, the payload no longer holds the message: the
// frame is dropped, and nothing past the received bytes is read (the test
// port hands over an exact-size copy, watched by the address sanitizer).
TYPED_TEST(ITMessageTest, TruncatedPayloadIsDropped) {
    ITFixture f;
    TypeParam sent(f.it);
    Fill(sent);
    const Bytes payload = Payload(f.Send(sent));
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        const Bytes shorter(payload.begin(), payload.begin() + cut);
        EXPECT_EQ(f.port.Receive(CTestPort::MakeFrame(2, 1, kIdOf<TypeParam>, shorter)), 0u);
        EXPECT_TRUE(f.it.deliveries.empty()) << "payload cut to " << cut << " bytes";
        f.it.deliveries.clear();
    }
}

// A message of class T with its fields left at their defaults, as sent.
template <typename T>
Bytes SendDefault(ITFixture& f) {
    T message(f.it);
    return f.Send(message);
}

TEST(ITFrames, LengthsOnTheWire) {
    ITFixture f;
    const struct {
        const char* what;
        Bytes (*send)(ITFixture&);
        size_t length;
    } cases[] = {
        {"CQryInfo", SendDefault<CQryInfo>, 18},
        {"CReqReset", SendDefault<CReqReset>, 18},
        {"CReqXfrBegin", SendDefault<CReqXfrBegin>, 30},
        {"CReqXfrData of 100 bytes",
         [](ITFixture& f) {
             const Bytes hundred(100, 0x5A);
             CReqXfrData m(f.it);
             m.length = 100;
             m.data = hundred.data();
             return f.Send(m);
         },
         122},
        {"CReqXfrEnd", SendDefault<CReqXfrEnd>, 20},
        {"CReqErase", SendDefault<CReqErase>, 26},
        {"CAckErase", SendDefault<CAckErase>, 20},
        {"empty CRpyInfo", SendDefault<CRpyInfo>, 24},
        {"CReqChecksum", SendDefault<CReqChecksum>, 28},
        {"CRpyChecksum", SendDefault<CRpyChecksum>, 23},
        {"CReqMemDump", SendDefault<CReqMemDump>, 30},
        {"empty CAckMemDump", SendDefault<CAckMemDump>, 24},
        {"CAckMemWrite", SendDefault<CAckMemWrite>, 24},
    };
    for (const auto& c : cases) {
        const Bytes frame = c.send(f);
        EXPECT_EQ(frame.size(), c.length) << c.what;
        // The length field counts the whole frame.
        EXPECT_EQ(frame.size() >= 4 ? frame[3] : 0, c.length) << c.what;
    }
}

TEST(ITFrames, XfrBeginBytes) {
    ITFixture f;
    CReqXfrBegin m(f.it);
    m.address = 0x08004000;
    m.length = 0x00060001;
    const Bytes frame = f.Send(m);
    EXPECT_EQ(frame, CTestPort::MakeFrame(
                         2, 1, 2, {0, 0, 0, 0, 0x08, 0x00, 0x40, 0x00, 0x00, 0x06, 0x00, 0x01}));
}

TEST(ITFrames, EachAcknowledgementCarriesItsOwnId) {
    ITFixture f;
    CAckXfrBegin xfrBegin(f.it);
    CAckXfrData xfrData(f.it);
    CAckXfrEnd xfrEnd(f.it);
    CAckErase erase(f.it);
    CAckReset reset(f.it);
    const std::pair<CAckBase*, uint32_t> acks[] = {
        {&xfrBegin, 3}, {&xfrData, 5}, {&xfrEnd, 7}, {&erase, 9}, {&reset, 11}};
    for (auto [ack, id] : acks) {
        EXPECT_EQ(ack->GetMessageId(), id);
        f.Send(*ack);
        EXPECT_EQ(f.port.sent.back().MessageId(), id);
    }
}

TEST(ITFrames, FailedStepStillReachesItsHandler) {
    ITFixture f;
    ASSERT_EQ(f.port.Receive(CTestPort::MakeFrame(2, 1, kAckErase, {0x00, 0x05})), 0u);
    ASSERT_EQ(f.it.deliveries.size(), 1u);
    EXPECT_EQ(f.it.deliveries[0].id, kAckErase);
    EXPECT_EQ(f.it.deliveries[0].fields, (Fields{kAckErase, 5}));
}

TEST(ITDispatch, VersionsAndIds) {
    const struct {
        uint32_t version, id;
        bool delivered;
    } cases[] = {{0, kQryInfo, true},           {1, kQryInfo, true},  {2, kQryInfo, false},
                 {0xFFFFFFFF, kQryInfo, false}, {1, kReqReset, true}, {1, 18, false},
                 {1, 0x80000000, false}};
    for (const auto& c : cases) {
        ITFixture f;
        ASSERT_EQ(f.port.Receive(CTestPort::MakeFrame(2, c.version, c.id)), 0u);
        EXPECT_EQ(f.it.deliveries.size(), c.delivered ? 1u : 0u)
            << "version " << c.version << ", id " << c.id;
        EXPECT_TRUE(f.port.sent.empty());
    }
}

// A first list announcing 17 entries carries none; the next counts follow it.
TEST(ITRpyInfo, SeventeenEntriesMakeTheListUnusable) {
    const Bytes payload = {
        0x00, 0x11,              // first list: 17 entries, none follow
        0x00, 0x01,              // second list: one entry
        0x10, 0x00, 0x00, 0x00,  //
        0x00, 0x00, 0x00, 0x02,  //
        0x00, 0x00, 0x10, 0x00,  //
        0x00, 0x00,              // third list: empty
    };
    ITFixture f;
    ASSERT_EQ(f.port.Receive(CTestPort::MakeFrame(2, 1, kRpyInfo, payload)), 0u);
    ASSERT_EQ(f.it.deliveries.size(), 1u);
    EXPECT_EQ(f.it.deliveries[0].fields, (Fields{17, 1, 0x10000000, 2, 0x1000, 0}));

    // The instrument's side writes such a list the same way.
    CRpyInfo reply(f.it);
    reply.lists[0].count = 17;
    reply.lists[1].count = 1;
    reply.lists[1].entries[0].values = {0x10000000, 2, 0x1000};
    EXPECT_EQ(Payload(f.Send(reply)), payload);
}

TEST(ITRpyInfo, CountTooLargeForTheWireStaysMalformed) {
    ITFixture f;
    CRpyInfo reply(f.it);
    reply.lists[0].count = 0x10001;  // would read as 1 if cut to 16 bits
    ASSERT_EQ(f.port.Receive(f.Send(reply)), 0u);
    ASSERT_EQ(f.it.deliveries.size(), 1u);
    EXPECT_EQ(f.it.deliveries[0].fields, (Fields{0xFFFF, 0, 0}));
}

// dword8 follows the receiving protocol's own version, whatever the header says.
TEST(ITMemWrite, Dword8ByLocalVersion) {
    ITFixture v0(0), v1(1);
    CReqMemWrite old(v0.it), current(v1.it);
    Fill(old);
    Fill(current);
    const Bytes oldFrame = v0.Send(old);
    const Bytes currentFrame = v1.Send(current);
    EXPECT_EQ(currentFrame.size(), oldFrame.size() + 4);

    // A version 0 reader does not expect dword8.
    ASSERT_EQ(v0.port.Receive(oldFrame), 0u);
    ASSERT_EQ(v0.it.deliveries.size(), 1u);
    Fields expected = FieldsOf(old);
    expected[3] = 0;
    EXPECT_EQ(v0.it.deliveries[0].fields, expected);

    // A version 1 reader reads it even from a frame marked version 0.
    const Bytes payload = Payload(currentFrame);
    ASSERT_EQ(v1.port.Receive(CTestPort::MakeFrame(2, 0, kReqMemWrite, payload)), 0u);
    ASSERT_EQ(v1.it.deliveries.size(), 1u);
    EXPECT_EQ(v1.it.deliveries[0].fields, FieldsOf(current));
}

// A port that codes payloads in septet form.
class CSeptetPort : public CTestPort {
public:
    void WriteHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                     bool* septet) override {
        CTestPort::WriteHeader(protocol, buffer, messageId, septet);
        if (septet) *septet = true;
    }
    void ReadHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                    MsgHeader* header) override {
        CTestPort::ReadHeader(protocol, buffer, messageId, header);
        if (header) header->septet = 1;
    }
};

TEST(ITChecksum, SeptetForm) {
    CSeptetPort port;
    CRecordingIT it(&port, 1);
    port.RegisterProtocol(it);
    Bytes memory(64);

    CRpyChecksum reply(it);
    reply.byte0 = 1;
    reply.dword1 = 200;
    CMsgBuffer buffer(memory.data(), static_cast<uint32_t>(memory.size() * 8));
    const uint32_t length = reply.Write(buffer);
    const Bytes frame(memory.begin(), memory.begin() + length);
    EXPECT_EQ(Payload(frame), (Bytes{0x01, 0x00, 0x00, 0x00, 0x01, 0x48}));

    CReqChecksum request(it);
    Fill(request);
    buffer = CMsgBuffer(memory.data(), static_cast<uint32_t>(memory.size() * 8));
    const Bytes requestFrame(memory.begin(), memory.begin() + request.Write(buffer));
    EXPECT_EQ(requestFrame.size(), 18u + 2 + 2 * 5);

    ASSERT_EQ(port.Receive(frame), 0u);
    ASSERT_EQ(port.Receive(requestFrame), 0u);
    ASSERT_EQ(it.deliveries.size(), 2u);
    EXPECT_EQ(it.deliveries[0].fields, FieldsOf(reply));
    EXPECT_EQ(it.deliveries[1].fields, FieldsOf(request));
}

// A 64 KiB chunk goes into the frame as it is, and comes out as a view of the
// received bytes rather than a copy.
TEST(ITXfrData, ChunkIsCopiedInAndViewedOut) {
    ITFixture f;
    f.port.SetMaxMessageSize(65536 + 22);
    Bytes chunk(65536);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    CReqXfrData request(f.it);
    request.length = static_cast<uint32_t>(chunk.size());
    request.data = chunk.data();
    Bytes frame = f.Send(request);
    ASSERT_EQ(frame.size(), chunk.size() + 22);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), frame.begin() + 20));

    CMsgBuffer received(static_cast<const uint8_t*>(frame.data()),
                        static_cast<uint32_t>(frame.size() * 8));
    received.SetPos(16 * 8);
    f.it.OnMessage(received, MsgHeader{2, 1, kReqXfrData, 0, 65536 + 4});
    ASSERT_EQ(f.it.deliveries.size(), 1u);
    EXPECT_EQ(f.it.deliveries[0].view, frame.data() + 20);
    EXPECT_EQ(f.it.deliveries[0].fields, FieldsOf(request));
}

// A frame that does not fit its sender's memory, or lacks its data, is never
// sent, and nothing is written past the memory.
TEST(ITXfrData, IncompleteFrameIsNotSent) {
    ITFixture f;
    const Bytes data(100, 0x11);
    const auto memory = std::make_unique<uint8_t[]>(64);
    CMsgBuffer small(memory.get(), 64 * 8);
    CReqXfrData tooLong(f.it);
    tooLong.length = 100;
    tooLong.data = data.data();
    tooLong.Write(small);
    EXPECT_EQ(f.it.Send(small), -1);

    Bytes big(256);
    CMsgBuffer buffer(big.data(), static_cast<uint32_t>(big.size() * 8));
    CReqXfrData missing(f.it);
    missing.length = 10;
    missing.Write(buffer);
    EXPECT_EQ(f.it.Send(buffer), -1);
    EXPECT_TRUE(f.port.sent.empty());
}

}  // namespace
}  // namespace tamby::test::it
