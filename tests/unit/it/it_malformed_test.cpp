#include <gtest/gtest.h>

#include <vector>

#include "comm/msg_buffer.h"
#include "tests/support/test_port.h"
#include "tests/unit/it/recording_it.h"

namespace tamby::test::it {
namespace {

using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::MsgHeader;
using Bytes = std::vector<uint8_t>;

void PutWord(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The payload of a filled message of class T written at version 1.
template <typename T>
Bytes PayloadOf(CTestPort& port, CRecordingIT& it) {
    T message(it);
    Fill(message);
    Bytes memory(port.GetMaxMessageSize());
    CMsgBuffer buffer(memory.data(), static_cast<uint32_t>(memory.size() * 8));
    memory.resize(message.Write(buffer));
    return Payload(memory);
}

// A data length running past the payload, by a little or a lot, drops the
// frame: even when the bytes it names are still inside the received transfer
// (the CRC), the view would not be data.
TEST(ITMalformed, DataLengthPastThePayload) {
    CTestPort port;
    CRecordingIT it(&port, 1);
    port.RegisterProtocol(it);
    const struct {
        const char* what;
        uint32_t id;
        Bytes payload;
        size_t lengthAt;
    } messages[] = {
        {"CReqXfrData", kReqXfrData, PayloadOf<CReqXfrData>(port, it), 0},
        {"CAckMemDump", kAckMemDump, PayloadOf<CAckMemDump>(port, it), 2},
        {"CReqMemWrite", kReqMemWrite, PayloadOf<CReqMemWrite>(port, it), 12},
    };
    for (const auto& m : messages) {
        const uint32_t length = static_cast<uint32_t>(m.payload.size() - m.lengthAt - 4);
        ASSERT_EQ(port.Receive(CTestPort::MakeFrame(2, 1, m.id, m.payload)), 0u);
        ASSERT_EQ(it.deliveries.size(), 1u) << m.what << " as written";
        it.deliveries.clear();

        for (uint32_t claimed : {length + 1, length + 2, length + 3, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes payload = m.payload;
            PutWord(payload, m.lengthAt, claimed);
            EXPECT_EQ(port.Receive(CTestPort::MakeFrame(2, 1, m.id, payload)), 0u);
            EXPECT_TRUE(it.deliveries.empty()) << m.what << " claiming " << claimed;
            it.deliveries.clear();
        }
    }
}

// A region list count larger than the entries that follow.
TEST(ITMalformed, RegionCountPastThePayload) {
    CTestPort port;
    CRecordingIT it(&port, 1);
    port.RegisterProtocol(it);
    const Bytes oneEntryButTwoAnnounced = {0x00, 0x02, 0, 0, 0, 1,    0,    0,    0,
                                           2,    0,    0, 0, 3, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(port.Receive(CTestPort::MakeFrame(2, 1, kRpyInfo, oneEntryButTwoAnnounced)), 0u);
    EXPECT_TRUE(it.deliveries.empty());
}

// The bound is the payload the header announces, even when the buffer the
// protocol is handed holds more bytes after it.
TEST(ITMalformed, BoundIsTheAnnouncedPayload) {
    CTestPort port;
    CRecordingIT it(&port, 1);
    const Bytes data(50, 0x77);
    Bytes frame(200);
    CMsgBuffer writer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    CReqXfrData request(it);
    request.length = 50;
    request.data = data.data();
    ASSERT_EQ(request.Write(writer), 72u);

    for (uint32_t payloadLength : {54u, 53u, 20u, 0u}) {
        CMsgBuffer received(static_cast<const uint8_t*>(frame.data()),
                            static_cast<uint32_t>(frame.size() * 8));
        received.SetPos(16 * 8);
        it.OnMessage(received, MsgHeader{2, 1, kReqXfrData, 0, payloadLength});
        EXPECT_EQ(it.deliveries.size(), payloadLength == 54 ? 1u : 0u) << payloadLength;
        it.deliveries.clear();
    }
}

}  // namespace
}  // namespace tamby::test::it
