/*
 * Drives CUIProtocol on a test port through requests, answers, timeouts and port errors, and
 * checks its state, the frames it sends and its calls to IUIFinish. QueryInfo, Begin and End leave
 * Idle and start a timer; the matching answer leads back to Idle, while a refused begin or end, a
 * timeout or a port error leads to Failed, which is final. Progress and text messages await no
 * answer and leave the protocol in Idle. Operations return 0 when the message went out, 2 when the
 * state forbids it and 3 when the field table is too short. Tests call Notify themselves in place
 * of the timer.
 */
#include "comm/ui/ui_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_port.h"

namespace {

using namespace Torvin::Comm::UI;
using tamby::test::CTestPort;
using Torvin::Comm::PortError;
using Bytes = std::vector<uint8_t>;
using State = CUIProtocol::State;

// Every IUIFinish call as text: "begin 0", "end 1", "info <failed> <count>".
class CFinishLog : public IUIFinish {
public:
    void OnUIBegin(bool failed) override { Log("begin " + std::to_string(failed)); }
    void OnUIEnd(bool failed) override { Log("end " + std::to_string(failed)); }
    void OnUIInfo(bool failed, unsigned count, const UIFieldInfo* table) override {
        // Copies the entries during the call, so a test can compare them after the report has
        // returned. With a count of 0 nothing is read from table.
        fields.assign(table, table + count);
        Log("info " + std::to_string(failed) + " " + std::to_string(count));
    }

    std::vector<std::string> calls;
    std::vector<UIFieldInfo> fields;
    std::function<void()> after;  // runs after each call is logged

private:
    void Log(const std::string& call) {
        calls.push_back(call);
        // Must come last: the hook may destroy the protocol that is making this call, and the
        // entry has to be in the log by then.
        if (after) after();
    }
};

// Highest byte first, so 7 becomes 0, 0, 0, 7. Info uses the same form for its status.
Bytes Ack(uint32_t result) {
    return {uint8_t(result >> 24), uint8_t(result >> 16), uint8_t(result >> 8), uint8_t(result)};
}

Bytes Info(uint32_t status, const std::vector<UIFieldInfo>& fields) {
    Bytes payload = Ack(status);
    payload.push_back(uint8_t(fields.size()));
    for (const UIFieldInfo& f : fields) {
        payload.insert(payload.end(), {uint8_t(f.kind), uint8_t(f.param), uint8_t(f.extra)});
    }
    return payload;
}

class UIProtocol : public testing::Test {
protected:
    // The port returns 0 for replies that the protocol ignores too, so a test has to look at the
    // state or the log to tell.
    void Reply(uint32_t id, const Bytes& payload) {
        ASSERT_EQ(port.Receive(CTestPort::MakeFrame(6, 1, id, payload)), 0u);
    }
    // QueryInfo answered with these fields.
    void OpenWith(const std::vector<UIFieldInfo>& fields) {
        ASSERT_EQ(ui.QueryInfo(), 0);
        Reply(CRpyInfo::kId, Info(0, fields));
        ASSERT_EQ(ui.GetState(), State::Idle);
        port.sent.clear();
        finish.calls.clear();
    }
    // What each operation that needs Idle returns.
    std::vector<int> AllOperations() {
        return {ui.QueryInfo(),     ui.Begin(),      ui.End(),
                ui.SetProgress(1),  ui.SetText("x"), ui.SendProgress(1, 0),
                ui.SendText("x", 0)};
    }

    // The port and the receiver are declared first, so they still exist when ui is destroyed and
    // gives up its slot.
    CTestPort port;
    CFinishLog finish;
    CUIProtocol ui{&port, &finish};
};

TEST_F(UIProtocol, RegistersInSlotSixForItsLifetime) {
    EXPECT_TRUE(port.IsRegistered(&ui));
    {
        CFinishLog other;
        // The constructor takes the slot over from ui. Destroying the newcomer empties the slot
        // and does not bring ui back.
        auto second = std::make_unique<CUIProtocol>(&port, &other);
        EXPECT_FALSE(port.IsRegistered(&ui));
        second.reset();
        EXPECT_FALSE(port.IsRegistered(&ui));  // the slot is free again
    }
    // The reset above left the slot empty, so ui has to be registered by hand again.
    port.RegisterProtocol(ui);
    {
        // An older object going away leaves the newer one in the slot.
        auto older = std::make_unique<CUIProtocol>(&port, &finish);
        port.RegisterProtocol(ui);
        // The destructor may clear the slot only if it still holds this very object; otherwise ui
        // would stop receiving here.
        older.reset();
        EXPECT_TRUE(port.IsRegistered(&ui));
    }
}

TEST_F(UIProtocol, RequestsSendTheirMessageAndWait) {
    struct Case {
        std::function<int(CUIProtocol&)> call;
        uint32_t id;
        State awaiting;
    };
    const Case cases[] = {{&CUIProtocol::QueryInfo, CQryInfo::kId, State::InfoRequested},
                          {&CUIProtocol::Begin, CReqBegin::kId, State::BeginRequested},
                          {&CUIProtocol::End, CReqEnd::kId, State::EndRequested}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each case needs a new protocol, as the previous one is still waiting for its answer.
        CTestPort p;
        CUIProtocol protocol(&p, &finish);
        EXPECT_EQ(c.call(protocol), 0);
        ASSERT_EQ(p.sent.size(), 1u);
        // Requests carry no payload: a 16-byte header and a 2-byte CRC.
        EXPECT_EQ(p.sent[0].bytes.size(), 18u);
        EXPECT_EQ(p.sent[0].ProtocolId(), 6u);
        EXPECT_EQ(p.sent[0].ProtocolVersion(), 1u);
        EXPECT_EQ(p.sent[0].MessageId(), c.id);
        EXPECT_EQ(protocol.GetState(), c.awaiting);
        EXPECT_TRUE(protocol.IsRunning());
        // The interval is in milliseconds, so an answer may take 20 seconds.
        EXPECT_EQ(protocol.GetInterval(), 20000);
        // One request at a time: everything else is refused and sends nothing.
        EXPECT_EQ(c.call(protocol), 2);
        for (int result : std::vector<int>{
                 protocol.QueryInfo(), protocol.Begin(), protocol.End(), protocol.SetProgress(5),
                 protocol.SetText("x"), protocol.SendProgress(5, 0), protocol.SendText("x", 0)}) {
            EXPECT_EQ(result, 2);
        }
        EXPECT_EQ(p.sent.size(), 1u);
    }
    // The three protocols were destroyed while waiting, and none of them reported anything.
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(UIProtocol, AcknowledgementsEndTheExchange) {
    struct Case {
        const char* name;
        std::function<int(CUIProtocol&)> request;
        uint32_t ackId;
        uint32_t result;
        std::string call;
        State after;
    };
    // Any nonzero result is a refusal. 0x80000000 would slip through a test for results greater
    // than zero if the value were treated as signed.
    const Case cases[] = {
        {"begin accepted", &CUIProtocol::Begin, CAckBegin::kId, 0, "begin 0", State::Idle},
        {"begin refused", &CUIProtocol::Begin, CAckBegin::kId, 7, "begin 1", State::Failed},
        {"end accepted", &CUIProtocol::End, CAckEnd::kId, 0, "end 0", State::Idle},
        {"end refused", &CUIProtocol::End, CAckEnd::kId, 0x80000000, "end 1", State::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestPort p;
        CFinishLog log;
        CUIProtocol protocol(&p, &log);
        ASSERT_EQ(c.request(protocol), 0);
        ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, c.ackId, Ack(c.result))), 0u);
        EXPECT_EQ(log.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(protocol.GetState(), c.after);
        EXPECT_FALSE(protocol.IsRunning());
        // Failed is for good; from Idle the next request goes out.
        EXPECT_EQ(protocol.Begin(), c.after == State::Failed ? 2 : 0);
    }
}

TEST_F(UIProtocol, RepliesOutOfStateAreDroppedAndLeaveTheTimerRunning) {
    // Nothing outstanding: every reply is dropped.
    Reply(CAckBegin::kId, Ack(0));
    Reply(CAckEnd::kId, Ack(0));
    Reply(CRpyInfo::kId, Info(0, {{0, 0, 0}}));
    EXPECT_EQ(ui.GetState(), State::Idle);
    EXPECT_EQ(ui.GetFieldCount(), 0u);

    ASSERT_EQ(ui.Begin(), 0);
    // Answers to other requests must neither complete the begin nor stop its timer, or a lost
    // acknowledgement would go unnoticed.
    Reply(CAckEnd::kId, Ack(0));
    Reply(CRpyInfo::kId, Info(0, {{0, 0, 0}}));
    EXPECT_TRUE(finish.calls.empty());
    EXPECT_EQ(ui.GetState(), State::BeginRequested);
    EXPECT_TRUE(ui.IsRunning());
    // The matching acknowledgement still works after the stray ones and is the first to be
    // reported.
    Reply(CAckBegin::kId, Ack(0));
    EXPECT_EQ(finish.calls, std::vector<std::string>{"begin 0"});
}

TEST_F(UIProtocol, InfoReplyFillsTheFieldTable) {
    ASSERT_EQ(ui.QueryInfo(), 0);
    const std::vector<UIFieldInfo> fields = {{0, 2, 5}, {1, 0, 6}, {2, 1, 7}};
    Reply(CRpyInfo::kId, Info(0, fields));
    // The report carries the failed flag and then the number of fields, so this is a success with
    // three.
    EXPECT_EQ(finish.calls, std::vector<std::string>{"info 0 3"});
    EXPECT_EQ(finish.fields, fields);
    EXPECT_EQ(ui.GetState(), State::Idle);
    EXPECT_EQ(ui.GetFieldCount(), 3u);
    EXPECT_FALSE(ui.IsRunning());
}

// Unlike a refused begin or end, a failed info reply does not lead to Failed. It is reported, and
// the query stays open for a later reply.
TEST_F(UIProtocol, FailedInfoReplyKeepsWaitingForAValidOne) {
    ASSERT_EQ(ui.QueryInfo(), 0);
    // The two entries sent along with status 1 are not stored, and the report gives a count of 0.
    Reply(CRpyInfo::kId, Info(1, {{0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(finish.calls, std::vector<std::string>{"info 1 0"});
    EXPECT_EQ(ui.GetState(), State::InfoRequested);
    EXPECT_EQ(ui.GetFieldCount(), 0u);
    // The result is 2 and not 3 although the table is empty: the state is checked before the
    // fields.
    EXPECT_EQ(ui.SetProgress(1), 2);

    Reply(CRpyInfo::kId, Info(0, {{0, 2, 0}}));
    EXPECT_EQ(finish.calls, (std::vector<std::string>{"info 1 0", "info 0 1"}));
    EXPECT_EQ(ui.GetState(), State::Idle);
    EXPECT_EQ(ui.GetFieldCount(), 1u);
}

TEST_F(UIProtocol, ProgressNeedsAFieldAndTakesItsFlagFromIt) {
    // The state is Idle here, so it is the empty table that causes the refusal.
    EXPECT_EQ(ui.SetProgress(50), 3);
    EXPECT_TRUE(port.sent.empty());

    // The flag depends on the param of field 0: 0 and 1 give flag 0, 2 and 200 give flag 1.
    for (const auto& [param, flag] : {std::pair{0u, 0}, {1u, 0}, {2u, 1}, {200u, 1}}) {
        SCOPED_TRACE(param);
        CTestPort p;
        CFinishLog log;
        CUIProtocol protocol(&p, &log);
        ASSERT_EQ(protocol.QueryInfo(), 0);
        ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, CRpyInfo::kId, Info(0, {{0, param, 0}}))),
                  0u);
        EXPECT_EQ(protocol.SetProgress(50), 0);
        ASSERT_EQ(p.sent.size(), 2u);
        EXPECT_EQ(p.sent[1].MessageId(), CReqProgress::kId);
        // Field 0, the flag, a zero and the value 50. The frame before it, sent[0], is the query.
        EXPECT_EQ(p.sent[1].Payload(), (Bytes{0x00, uint8_t(flag), 0x00, 0x32}));
        EXPECT_EQ(protocol.GetState(), State::Idle);
        EXPECT_FALSE(protocol.IsRunning());
    }
}

TEST_F(UIProtocol, SendProgressToAnyField) {
    // Field 1 has param 3 and so gets flag 1, whereas the flag of field 0 would be 0. This shows
    // that the addressed field is looked up.
    OpenWith({{0, 0, 0}, {0, 3, 0}});
    EXPECT_EQ(ui.SendProgress(30, 1), 0);
    // A field number beyond the table is no error: the message goes out with that number
    // unchanged.
    EXPECT_EQ(ui.SendProgress(30, 200), 0);  // outside the table: flag 0
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[0].Payload(), (Bytes{1, 1, 0, 30}));
    EXPECT_EQ(port.sent[1].Payload(), (Bytes{200, 0, 0, 30}));
}

TEST_F(UIProtocol, TextNeedsTwoFieldsAndIsCutTo32Characters) {
    OpenWith({{0, 0, 0}});
    // One field is enough for progress but not for text, which needs two.
    EXPECT_EQ(ui.SetText("Erasing..."), 3);
    EXPECT_TRUE(port.sent.empty());

    CTestPort p;
    CUIProtocol protocol(&p, &finish);
    ASSERT_EQ(protocol.QueryInfo(), 0);
    ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, CRpyInfo::kId, Info(0, {{0, 0, 0}, {1, 0, 0}}))),
              0u);
    EXPECT_EQ(protocol.SetText("Erasing..."), 0);
    EXPECT_EQ(protocol.SetText(std::string(40, 'a').c_str()), 0);
    // SendText names its field itself, and 5 is accepted although the table has two entries.
    EXPECT_EQ(protocol.SendText("abc", 5), 0);
    ASSERT_EQ(p.sent.size(), 4u);
    const Bytes erasing = {0, 0, 0, 0, 0, 0, 10, 'E', 'r', 'a', 's', 'i', 'n', 'g', '.', '.', '.'};
    EXPECT_EQ(p.sent[1].MessageId(), CReqText::kId);
    EXPECT_EQ(p.sent[1].Payload(), erasing);
    Bytes cut = {0, 0, 0, 0, 0, 0, 32};
    cut.insert(cut.end(), 32, 'a');
    // The length bytes say 32, so the text was cut before its length was written.
    EXPECT_EQ(p.sent[2].Payload(), cut);
    EXPECT_EQ(p.sent[3].Payload(), (Bytes{5, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

// A timeout is reported through the same call as the answer would have been, with failed set; for
// the query the count is 0.
TEST_F(UIProtocol, TimeoutFailsAndReportsTheOutstandingExchange) {
    struct Case {
        std::function<int(CUIProtocol&)> request;
        std::string report;
    };
    const Case cases[] = {{&CUIProtocol::QueryInfo, "info 1 0"},
                          {&CUIProtocol::Begin, "begin 1"},
                          {&CUIProtocol::End, "end 1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        CTestPort p;
        CFinishLog log;
        CUIProtocol protocol(&p, &log);
        ASSERT_EQ(c.request(protocol), 0);
        protocol.Notify();  // the 20 s have passed
        EXPECT_EQ(log.calls, std::vector<std::string>{c.report});
        EXPECT_EQ(protocol.GetState(), State::Failed);
        EXPECT_EQ(protocol.QueryInfo(), 2);
        EXPECT_EQ(protocol.Begin(), 2);
        EXPECT_EQ(protocol.End(), 2);
        EXPECT_EQ(p.sent.size(), 1u);
        // A late answer changes nothing.
        for (uint32_t id : {CAckBegin::kId, CAckEnd::kId}) {
            ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, id, Ack(0))), 0u);
        }
        // Even a successful info reply must not bring a failed protocol back to Idle.
        ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, CRpyInfo::kId, Info(0, {}))), 0u);
        EXPECT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(protocol.GetState(), State::Failed);
    }
}

TEST_F(UIProtocol, PortErrorFailsOnlyAnOutstandingExchange) {
    // With nothing outstanding, a port error has no effect. The second one below repeats this with
    // a filled field table.
    port.Fail(13, 5);
    EXPECT_EQ(ui.GetState(), State::Idle);
    OpenWith({{0, 0, 0}, {0, 0, 0}});
    port.Fail(13, 5);
    EXPECT_EQ(ui.GetState(), State::Idle);

    ASSERT_EQ(ui.End(), 0);
    port.Fail(13, 5);
    EXPECT_EQ(ui.GetState(), State::Failed);
    EXPECT_FALSE(ui.IsRunning());
    // A port error changes the state without a report, unlike a timeout, so the owner has to learn
    // of it in another way.
    EXPECT_TRUE(finish.calls.empty());
    for (int result : AllOperations()) EXPECT_EQ(result, 2);
}

TEST_F(UIProtocol, ReceiverMayDestroyTheProtocolFromItsReport) {
    // Under the sanitizer, any use of the object after the call shows.
    auto owned = std::make_unique<CUIProtocol>(&port, &finish);
    // Capturing by reference makes the hook act on whatever owned holds at the time, so it serves
    // both halves of the test.
    finish.after = [&] { owned.reset(); };
    ASSERT_EQ(owned->Begin(), 0);
    // The object is destroyed inside its own OnReply, so the report must be the last thing that
    // handler does, with the state and timer settled before it.
    Reply(CAckBegin::kId, Ack(0));
    EXPECT_EQ(owned, nullptr);

    owned = std::make_unique<CUIProtocol>(&port, &finish);
    ASSERT_EQ(owned->QueryInfo(), 0);
    // The same holds for the timeout path, where the object goes away inside Notify.
    owned->Notify();
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(finish.calls, (std::vector<std::string>{"begin 0", "info 1 0"}));
}

TEST_F(UIProtocol, WorksWithoutAReceiver) {
    CTestPort p;
    // Without a receiver, reports are skipped, but the state must change just as it does with one,
    // both on an answer and on a timeout.
    CUIProtocol protocol(&p, nullptr);
    ASSERT_EQ(protocol.Begin(), 0);
    ASSERT_EQ(p.Receive(CTestPort::MakeFrame(6, 1, CAckBegin::kId, Ack(0))), 0u);
    EXPECT_EQ(protocol.GetState(), State::Idle);
    ASSERT_EQ(protocol.End(), 0);
    protocol.Notify();
    EXPECT_EQ(protocol.GetState(), State::Failed);
}

}  // namespace
