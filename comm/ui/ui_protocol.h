#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "comm/timeout_handler.h"
#include "comm/ui/ui_base.h"
#include "comm/ui/ui_finish.h"
#include "comm/ui/ui_messages.h"

namespace Torvin::Comm::UI {

// The host's side of the instrument's display for one use, from QueryInfo()
// to the end of End(). Registers itself in its port's slot 6 on construction
// and leaves it on destruction.
//
// One acknowledged request (QueryInfo, Begin, End) is outstanding at a time,
// guarded by a 20 s reply timer; its end is reported through IUIFinish, also
// when the timer runs out. A refused request, a missing reply or a port error
// while a request is outstanding leaves the object Failed for good. Texts and
// progress are sent unacknowledged. A reply that does not match the state is
// dropped.
class CUIProtocol : public CUIBase, public CTimeoutHandler {
public:
    enum class State { Idle, InfoRequested, BeginRequested, EndRequested, Failed };

    // Results of the operations.
    static constexpr int kOk = 0;
    static constexpr int kNotIdle = 2;  // nothing sent
    static constexpr int kNoField = 3;  // the display lacks the field; nothing sent

    static constexpr int kReplyTimeoutMs = 20000;
    static constexpr uint32_t kMemorySize = 4096;

    // finish is not owned and may be null.
    CUIProtocol(CPortBase* port, IUIFinish* finish);
    ~CUIProtocol() override;
    CUIProtocol(const CUIProtocol&) = delete;
    CUIProtocol& operator=(const CUIProtocol&) = delete;

    // Send CQryInfo, CReqBegin or CReqEnd and wait for the answer.
    int QueryInfo();
    int Begin();
    int End();
    // Progress or text for field 0. Progress needs a display field, text at
    // least two.
    int SetProgress(uint32_t value);
    int SetText(const char* text);
    // Progress or text for a given field (a table index below kMaxUIFields);
    // the text is cut to kMaxUITextLength characters.
    int SendProgress(uint32_t value, uint32_t field);
    int SendText(const char* text, uint32_t field);

    State GetState() const { return m_state; }
    // The display fields of the last valid CRpyInfo.
    uint32_t GetFieldCount() const { return m_fieldCount; }
    const UIFieldInfo* GetFields() const { return m_fields.data(); }

    // CProtocolBase
    void OnError(const PortError& error) override;
    // CUIBase: the instrument's side is not played here.
    void OnRequest(const CReqProgress&) override {}
    void OnRequest(const CReqText&) override {}
    void OnRequest(const CQryInfo&) override {}
    void OnRequest(const CReqEnd&) override {}
    void OnRequest(const CReqBegin&) override {}
    void OnReply(const CRpyInfo& msg) override;
    void OnReply(const CAckEnd& msg) override;
    void OnReply(const CAckBegin& msg) override;
    // CTimeoutHandler
    void OnTimeout() override;

private:
    int Request(CMsgBase& msg, State awaiting);
    void Transmit(CMsgBase& msg);

    std::unique_ptr<uint8_t[]> m_memory;
    IUIFinish* m_finish;
    State m_state = State::Idle;
    uint32_t m_fieldCount = 0;
    std::array<UIFieldInfo, kMaxUIFields> m_fields{};
};

}  // namespace Torvin::Comm::UI
