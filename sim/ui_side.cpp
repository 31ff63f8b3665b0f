/*
 * Answers the host's display requests as the instrument would. Each handler first asks the
 * firmware's Step what to do; without an answer it returns and changes nothing. Begin and end
 * switch the lent state and are acknowledged, while text and progress are only logged.
 */
#include "sim/ui_side.h"

#include <algorithm>

#include "comm/msg_buffer.h"
#include "comm/ui/ui_messages.h"

namespace tamby::sim {

using namespace Torvin::Comm::UI;
using Kind = TranscriptEntry::Kind;

// The size is passed in bits, eight for each byte of memory_. Replies share that memory, so each
// overwrites the one before.
void UiSide::Answer(Torvin::Comm::CMsgBase& message) {
    Torvin::Comm::CMsgBuffer buffer(memory_.data(), kAnswerMemory * 8);
    message.Write(buffer);
    Send(buffer);
}

void UiSide::OnRequest(const CQryInfo&) {
    const StepAction action = firmware_.Step(Request::UiQryInfo);
    if (!action.answer) return;
    CRpyInfo reply(this);
    reply.status = action.result.value_or(0);
    const auto& fields = firmware_.Config().displayFields;
    // A configured list longer than kMaxUIFields is cut to that many, which also bounds the loop
    // below.
    reply.count = static_cast<uint32_t>(std::min<std::size_t>(fields.size(), kMaxUIFields));
    for (uint32_t i = 0; i < reply.count; ++i) {
        reply.fields[i] = {fields[i].kind, fields[i].param, fields[i].extra};
    }
    Answer(reply);
}

void UiSide::OnRequest(const CReqBegin&) {
    const StepAction action = firmware_.Step(Request::UiBegin);
    if (!action.answer) return;
    CAckBegin reply(this);
    reply.result = action.result.value_or(0);
    // A nonzero result refuses the display: the host still gets its reply, but nothing is lent or
    // logged.
    if (reply.result == 0) {
        lent_ = true;
        firmware_.Log().Add({Kind::DisplayBegin});
    }
    Answer(reply);
}

void UiSide::OnRequest(const CReqEnd&) {
    const StepAction action = firmware_.Step(Request::UiEnd);
    if (!action.answer) return;
    CAckEnd reply(this);
    reply.result = action.result.value_or(0);
    if (reply.result == 0) {
        lent_ = false;
        firmware_.Log().Add({Kind::DisplayEnd});
    }
    Answer(reply);
}

void UiSide::OnRequest(const CReqText& msg) {
    // Here `answer` decides only whether the text is recorded, as no reply is sent.
    if (!firmware_.Step(Request::UiText).answer) return;
    TranscriptEntry entry{Kind::Text};
    entry.field = msg.field;
    entry.text = msg.text;
    firmware_.Log().Add(std::move(entry));
}

void UiSide::OnRequest(const CReqProgress& msg) {
    if (!firmware_.Step(Request::UiProgress).answer) return;
    TranscriptEntry entry{Kind::Progress};
    entry.field = msg.field;
    entry.value = msg.value;
    firmware_.Log().Add(std::move(entry));
}

}  // namespace tamby::sim
