/*
 * Drives the host's display dialogue as a state machine held in m_state. QueryInfo, Begin and End
 * build a message and pass it to Request, which leaves Idle for a waiting state, starts the timer
 * and lets Transmit serialise and send the frame. A matching OnReply, OnTimeout or OnError ends
 * the wait; the first two report through m_finish. SetProgress and SetText rely on the field table
 * filled by a successful info reply, so they need QueryInfo answered first.
 */
#include "comm/ui/ui_protocol.h"

#include "comm/msg_buffer.h"
#include "comm/port_base.h"

namespace Torvin::Comm::UI {

CUIProtocol::CUIProtocol(CPortBase* port, IUIFinish* finish)
    : CUIBase(port), m_memory(new uint8_t[kMemorySize]()), m_finish(finish) {
    if (port) port->RegisterProtocol(*this);
}

CUIProtocol::~CUIProtocol() {
    // Leave a protocol that has taken the slot since then where it is.
    if (port && port->IsRegistered(this)) port->UnregisterProtocol(*this);
}

int CUIProtocol::QueryInfo() {
    CQryInfo msg(this);
    return Request(msg, State::InfoRequested);
}

int CUIProtocol::Begin() {
    CReqBegin msg(this);
    return Request(msg, State::BeginRequested);
}

int CUIProtocol::End() {
    CReqEnd msg(this);
    return Request(msg, State::EndRequested);
}

int CUIProtocol::SetProgress(uint32_t value) {
    if (m_state != State::Idle) return kNotIdle;
    // The count stays 0 until a valid CRpyInfo has arrived, so progress is refused before that
    // too.
    if (m_fieldCount == 0) return kNoField;
    return SendProgress(value, 0);
}

int CUIProtocol::SetText(const char* text) {
    if (m_state != State::Idle) return kNotIdle;
    if (m_fieldCount < 2) return kNoField;
    return SendText(text, 0);
}

int CUIProtocol::SendProgress(uint32_t value, uint32_t field) {
    if (m_state != State::Idle) return kNotIdle;
    CReqProgress msg(this);
    msg.field = field;
    // The bound is tested before the table is read: a field of kMaxUIFields or more gets flag 0
    // without indexing past the array.
    msg.flag = field < kMaxUIFields && m_fields[field].param > 1 ? 1 : 0;
    msg.param2 = 0;
    msg.value = value;
    Transmit(msg);
    return kOk;
}

int CUIProtocol::SendText(const char* text, uint32_t field) {
    if (m_state != State::Idle) return kNotIdle;
    CReqText msg(this);
    msg.field = field;
    msg.param1 = 0;
    msg.param2 = 0;
    msg.SetText(text);
    Transmit(msg);
    return kOk;
}

void CUIProtocol::OnError(const PortError&) {
    // With nothing outstanding an error changes nothing, so an Idle object stays usable.
    if (m_state == State::Idle || m_state == State::Failed) return;
    // The client hears of the error from the port itself; nothing is
    // outstanding any more.
    StopTimeout();
    m_state = State::Failed;
}

void CUIProtocol::OnReply(const CRpyInfo& msg) {
    if (m_state != State::InfoRequested) return;
    StopTimeout();
    if (msg.status != 0) {
        // Reported as failed; a valid reply may still follow.
        if (m_finish) m_finish->OnUIInfo(true, 0, m_fields.data());
        return;
    }
    m_fieldCount = msg.count;
    m_fields = msg.fields;
    // Table and state are complete before the callback, so the receiver can already send its next
    // request from inside it.
    m_state = State::Idle;
    if (m_finish) m_finish->OnUIInfo(false, m_fieldCount, m_fields.data());
}

void CUIProtocol::OnReply(const CAckEnd& msg) {
    if (m_state != State::EndRequested) return;
    StopTimeout();
    m_state = msg.result != 0 ? State::Failed : State::Idle;
    if (m_finish) m_finish->OnUIEnd(msg.result != 0);
}

void CUIProtocol::OnReply(const CAckBegin& msg) {
    if (m_state != State::BeginRequested) return;
    StopTimeout();
    m_state = msg.result != 0 ? State::Failed : State::Idle;
    if (m_finish) m_finish->OnUIBegin(msg.result != 0);
}

void CUIProtocol::OnTimeout() {
    // Kept because Failed overwrites it before the callback, and it decides which callback reports
    // the timeout.
    const State awaited = m_state;
    m_state = State::Failed;
    if (!m_finish) return;
    // The receiver may destroy this object: nothing touches it afterwards.
    switch (awaited) {
        case State::InfoRequested:
            return m_finish->OnUIInfo(true, 0, m_fields.data());
        case State::BeginRequested:
            return m_finish->OnUIBegin(true);
        case State::EndRequested:
            return m_finish->OnUIEnd(true);
        case State::Idle:
        case State::Failed:
            return;
    }
}

int CUIProtocol::Request(CMsgBase& msg, State awaiting) {
    if (m_state != State::Idle) return kNotIdle;
    // State and timer first, so that an answer delivered while the frame is
    // being sent finds them in place.
    m_state = awaiting;
    StartTimeout(kReplyTimeoutMs);
    Transmit(msg);
    return kOk;
}

void CUIProtocol::Transmit(CMsgBase& msg) {
    // Each message is serialised into the same block; its size is passed in bits, 4096 * 8 =
    // 32768.
    CMsgBuffer buffer(m_memory.get(), kMemorySize * 8);
    msg.Write(buffer);
    Send(buffer);
}

}  // namespace Torvin::Comm::UI
