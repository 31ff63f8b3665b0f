/*
 * Checks how the UI messages are written to and read from frames, and which frames the dispatcher
 * in CUIBase drops. WriteFrame serializes a message into a complete frame, the test port passes
 * frames to the registered CRecordingUI, and its handlers store each message by type. Fields turns
 * a message into a comparable tuple, so a round trip compares what was sent with what was stored.
 * Tests of the byte layout work on PayloadOf, and tests of dropped frames on the change in Total
 * that Deliver returns.
 */
#include "comm/ui/ui_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "comm/msg_buffer.h"
#include "comm/ui/ui_base.h"
#include "tests/support/test_port.h"

namespace {

using namespace Torvin::Comm::UI;
using tamby::test::CTestPort;
using Torvin::Comm::CMsgBase;
using Torvin::Comm::CMsgBuffer;
using Bytes = std::vector<uint8_t>;

// A UI client that keeps a copy of every message it is handed.
class CRecordingUI : public CUIBase {
public:
    using CUIBase::CUIBase;

    template <typename Message>
    std::vector<Message>& Got() {
        return std::get<std::vector<Message>>(m_got);
    }
    // Adds up the sizes of all the vectors with a fold expression, so a message that ends up in
    // the wrong handler is counted too.
    size_t Total() const {
        return std::apply([](const auto&... v) { return (v.size() + ...); }, m_got);
    }

    void OnRequest(const CReqProgress& msg) override { Got<CReqProgress>().push_back(msg); }
    void OnRequest(const CReqText& msg) override { Got<CReqText>().push_back(msg); }
    void OnRequest(const CQryInfo& msg) override { Got<CQryInfo>().push_back(msg); }
    void OnRequest(const CReqEnd& msg) override { Got<CReqEnd>().push_back(msg); }
    void OnRequest(const CReqBegin& msg) override { Got<CReqBegin>().push_back(msg); }
    void OnReply(const CRpyInfo& msg) override { Got<CRpyInfo>().push_back(msg); }
    void OnReply(const CAckEnd& msg) override { Got<CAckEnd>().push_back(msg); }
    void OnReply(const CAckBegin& msg) override { Got<CAckBegin>().push_back(msg); }

private:
    // Got selects a vector by its type, which compiles only while each message type occurs exactly
    // once in this tuple.
    std::tuple<std::vector<CReqBegin>, std::vector<CAckBegin>, std::vector<CReqEnd>,
               std::vector<CAckEnd>, std::vector<CQryInfo>, std::vector<CRpyInfo>,
               std::vector<CReqText>, std::vector<CReqProgress>>
        m_got;
};

// Messages without data give an empty tuple. Two of these compare equal, so for them a round trip
// proves arrival and nothing more.
auto Fields(const CReqBegin&) { return std::tuple<>(); }
auto Fields(const CReqEnd&) { return std::tuple<>(); }
auto Fields(const CQryInfo&) { return std::tuple<>(); }
auto Fields(const CAckBegin& m) { return std::tuple(m.result); }
auto Fields(const CAckEnd& m) { return std::tuple(m.result); }
auto Fields(const CRpyInfo& m) { return std::tuple(m.status, m.count, m.fields); }
// The text is copied into a std::string to compare characters up to the terminator; a bare array
// would decay to a pointer in the tuple and compare by address.
auto Fields(const CReqText& m) {
    return std::tuple(m.field, m.param1, m.param2, std::string(m.text));
}
auto Fields(const CReqProgress& m) { return std::tuple(m.field, m.flag, m.param2, m.value); }

Bytes WriteFrame(CMsgBase& msg) {
    uint8_t memory[256] = {};
    // The buffer takes its capacity in bits, whereas Write returns the frame length in bytes.
    CMsgBuffer buffer(memory, sizeof memory * 8);
    const uint32_t length = msg.Write(buffer);
    EXPECT_FALSE(buffer.IsOutOfBounds());
    return Bytes(memory, memory + length);
}

// Strips the 16-byte header and the 2-byte CRC. A frame must have at least these 18 bytes; one of
// exactly 18 gives an empty payload.
Bytes PayloadOf(const Bytes& frame) { return Bytes(frame.begin() + 16, frame.end() - 2); }

class UIMessages : public testing::Test {
protected:
    UIMessages() { port.RegisterProtocol(ui); }

    // Receives a UI frame and returns how many handler calls it made.
    size_t Deliver(uint32_t id, const Bytes& payload, uint32_t version = 1) {
        const size_t before = ui.Total();
        // Receive returns 0 for dropped messages as well, so a drop shows only in the handler
        // count.
        EXPECT_EQ(port.Receive(CTestPort::MakeFrame(6, version, id, payload)), 0u);
        return ui.Total() - before;
    }

    // Expects exactly one stored message of the type, so a test can use this once per message
    // type.
    template <typename Message, typename Fill>
    void ExpectRoundTrip(Fill fill) {
        SCOPED_TRACE(Message::kId);
        Message sent(&ui);
        fill(sent);
        const Bytes frame = WriteFrame(sent);
        EXPECT_EQ(frame[7], 6);   // slot
        EXPECT_EQ(frame[11], 1);  // version
        ASSERT_EQ(port.Receive(frame), 0u);
        ASSERT_EQ(ui.Got<Message>().size(), 1u);
        EXPECT_EQ(Fields(ui.Got<Message>().back()), Fields(sent));
    }

    // The port is declared before ui because ui takes its address, and so it also outlives ui.
    CTestPort port;
    CRecordingUI ui{&port};
};

TEST_F(UIMessages, EveryClassReadsBackWhatItWrote) {
    ExpectRoundTrip<CReqBegin>([](auto&) {});
    // The top bit is set and the four bytes all differ, so a swapped byte order or a lost high
    // byte would show.
    ExpectRoundTrip<CAckBegin>([](CAckBegin& m) { m.result = 0xFEDCBA98; });
    ExpectRoundTrip<CReqEnd>([](auto&) {});
    ExpectRoundTrip<CAckEnd>([](CAckEnd& m) { m.result = 0; });
    ExpectRoundTrip<CQryInfo>([](auto&) {});
    ExpectRoundTrip<CRpyInfo>([](CRpyInfo& m) {
        m.status = 0;
        m.count = 8;
        // The three values of an entry differ, as in {7, 0x17, 0xF7} for the last one, so mixed-up
        // members are noticed.
        for (uint32_t i = 0; i < 8; ++i) m.fields[i] = {i, i + 0x10, 0xF0 + i};
    });
    ExpectRoundTrip<CReqText>([](CReqText& m) {
        m.field = 3;
        m.param1 = 0x81;
        m.param2 = 0xFF;
        m.SetText("Receiving...");
    });
    ExpectRoundTrip<CReqProgress>([](CReqProgress& m) {
        m.field = 1;
        m.flag = 1;
        m.param2 = 0x7E;
        m.value = 100;
    });
    // Eight messages were sent, so a total of 8 rules out a second handler call for any of them.
    EXPECT_EQ(ui.Total(), 8u);
}

// Fixes the bytes themselves, which a round trip cannot do: a mistake made alike in writing and
// reading would cancel out there.
TEST_F(UIMessages, WireLayout) {
    CAckBegin ack(&ui);
    ack.result = 0x01020304;
    EXPECT_EQ(PayloadOf(WriteFrame(ack)), (Bytes{1, 2, 3, 4}));

    CRpyInfo info(&ui);
    info.status = 0;
    info.count = 2;
    info.fields[0] = {0, 2, 9};
    info.fields[1] = {1, 0, 0x7F};
    // Four bytes of status with the highest first, one byte of count, then three bytes for each
    // field.
    EXPECT_EQ(PayloadOf(WriteFrame(info)), (Bytes{0, 0, 0, 0, 2, 0, 2, 9, 1, 0, 0x7F}));
    info.count = 12;  // never more than the table holds
    // The 18 bytes of framing, 5 of status and count and 8 entries of 3 bytes make 47. The count
    // byte must be lowered to 8 as well, or a reader would look for twelve entries.
    EXPECT_EQ(WriteFrame(info).size(), 18u + 5 + 8 * 3);
    EXPECT_EQ(PayloadOf(WriteFrame(info))[4], 8);

    CReqText text(&ui);
    text.field = 1;
    text.SetText("Erasing...");
    // Three single bytes come first, then the text length in four bytes, here 10, then the
    // characters without a terminator.
    EXPECT_EQ(PayloadOf(WriteFrame(text)),
              (Bytes{1, 0, 0, 0, 0, 0, 10, 'E', 'r', 'a', 's', 'i', 'n', 'g', '.', '.', '.'}));

    CReqProgress progress(&ui);
    progress.flag = 1;
    progress.value = 0x132;  // one byte on the wire
    // Only the low byte of 0x132 is written, so the receiver would see 0x32, which is 50 and not
    // 306.
    EXPECT_EQ(PayloadOf(WriteFrame(progress)), (Bytes{0, 1, 0, 0x32}));

    CReqBegin begin(&ui);
    EXPECT_EQ(WriteFrame(begin).size(), 18u);
}

// Replies start with result or status 1. As zero means success, one that was not filled in reads
// as a failure.
TEST_F(UIMessages, InitialValues) {
    const CAckBegin ackBegin(&ui);
    const CAckEnd ackEnd(&ui);
    const CRpyInfo info(&ui);
    EXPECT_EQ(ackBegin.result, 1u);
    EXPECT_EQ(ackEnd.result, 1u);
    EXPECT_EQ(info.status, 1u);
    EXPECT_EQ(info.count, 0u);
    for (const UIFieldInfo& f : info.fields) EXPECT_EQ(f, UIFieldInfo{});
}

TEST_F(UIMessages, TextsAreCutTo32Characters) {
    const std::string forty(40, 'x');
    CReqText text(&ui);
    text.SetText(forty.c_str());
    EXPECT_EQ(std::string(text.text), forty.substr(0, 32));
    const Bytes payload = PayloadOf(WriteFrame(text));
    ASSERT_EQ(payload.size(), 3u + 4 + 32);
    EXPECT_EQ(payload[6], 32);

    // A member filled to its last byte still goes out as 32 characters.
    std::memset(text.text, 'y', sizeof text.text);
    // The memset has overwritten the terminator, so the writer must stop by its own limit and not
    // by searching for a zero.
    EXPECT_EQ(PayloadOf(WriteFrame(text))[6], 32);

    // A received 33-character text keeps its first 32; the frame is accepted.
    Bytes wire = {2, 0, 0, 0, 0, 0, 33};
    wire.insert(wire.end(), 33, 'z');
    ASSERT_EQ(Deliver(CReqText::kId, wire), 1u);
    EXPECT_EQ(std::string(ui.Got<CReqText>()[0].text), std::string(32, 'z'));

    // A null text replaces the 'y' characters with an empty one: the length is 0 and no characters
    // follow.
    text.SetText(nullptr);
    EXPECT_EQ(PayloadOf(WriteFrame(text)), (Bytes{0, 0, 0, 0, 0, 0, 0}));
}

// Counts above eight are lowered to 8 before entries are read. That is why nine announced with
// eight sent passes, although nine entries would need 27 bytes and only 24 are there.
TEST_F(UIMessages, InfoKeepsAtMostEightFields) {
    struct Case {
        const char* name;
        uint8_t announced;
        uint32_t present;
    };
    const Case cases[] = {{"nine announced, nine sent", 9, 9},
                          {"nine announced, eight sent", 9, 8},
                          {"255 announced, eight sent", 255, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = {0, 0, 0, 0, c.announced};
        for (uint32_t i = 0; i < c.present; ++i) {
            payload.insert(payload.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
        }
        ASSERT_EQ(Deliver(CRpyInfo::kId, payload), 1u);
        // This reference holds only until the next Deliver, whose push_back may move the vector's
        // elements.
        const CRpyInfo& got = ui.Got<CRpyInfo>().back();
        EXPECT_EQ(got.count, 8u);
        EXPECT_EQ(got.fields[7], (UIFieldInfo{7, 8, 9}));
    }
}

TEST_F(UIMessages, DispatchDropsOtherVersionsAndUnknownIds) {
    EXPECT_EQ(Deliver(CReqBegin::kId, {}, 0), 0u);
    EXPECT_EQ(Deliver(CAckBegin::kId, {0, 0, 0, 0}, 2), 0u);
    EXPECT_EQ(Deliver(8, Bytes(8, 0)), 0u);
    EXPECT_EQ(Deliver(0xFFFFFFFF, {}), 0u);
    // The same message with the right version does arrive, so the zeros above come from filtering
    // and not from a broken setup.
    EXPECT_EQ(Deliver(CReqBegin::kId, {}), 1u);
}

// Every message cut short at each byte of its payload, and lengths that run
// past the payload: none reaches a handler. The test port hands the frame over
// in memory of exactly its size, so a read past it shows under the sanitizer.
TEST_F(UIMessages, DispatchDropsFramesShorterThanTheirMessage) {
    // The three messages without a payload are left out, as there is nothing to cut from them.
    CAckBegin ackBegin(&ui);
    CAckEnd ackEnd(&ui);
    CRpyInfo info(&ui);
    // With two entries the payload has 11 bytes. A cut at 8 leaves one complete entry, and the
    // message must still be dropped as a whole.
    info.count = 2;
    CReqText text(&ui);
    text.SetText("abc");
    CReqProgress progress(&ui);
    for (CMsgBase* msg :
         std::initializer_list<CMsgBase*>{&ackBegin, &ackEnd, &info, &text, &progress}) {
        const Bytes frame = WriteFrame(*msg);
        const Bytes payload = PayloadOf(frame);
        for (size_t cut = 0; cut < payload.size(); ++cut) {
            EXPECT_EQ(Deliver(frame[15], Bytes(payload.begin(), payload.begin() + cut)), 0u)
                << "id " << int(frame[15]) << " cut at " << cut;
        }
    }

    // The first row announces two entries, which take 11 bytes, but has 8. In the last row the
    // length is 0xFFFFFFFF; added to the 7 bytes before the text in 32 bits it would wrap to 6 and
    // look as if it fitted.
    const std::pair<uint32_t, Bytes> overlong[] = {
        {CRpyInfo::kId, {0, 0, 0, 0, 2, 0, 1, 2}},
        {CRpyInfo::kId, {0, 0, 0, 0, 1, 0, 1}},
        {CReqText::kId, {0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c'}},
        {CReqText::kId, {0, 0, 0, 0, 0, 0, 6, 'a', 'b', 'c', 'd'}},  // into the CRC
        {CReqText::kId, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
    for (const auto& [id, payload] : overlong) EXPECT_EQ(Deliver(id, payload), 0u);
    EXPECT_EQ(ui.Total(), 0u);
}

}  // namespace
