/*
 * Answers the host's IT requests from the firmware's store. Each handler first asks
 * Firmware::Step: it may call for silence, or give a result to send back in place of doing the
 * work. An update runs as erase, begin, data and end, with transfer_ carrying the offset, the
 * count and the running sum from one call to the next.
 */
#include "sim/it_side.h"

#include "comm/it/it_messages.h"
#include "comm/msg_buffer.h"
#include "image/sum16.h"

namespace tamby::sim {

using namespace Torvin::Comm::IT;

// The buffer's size is given in bits, hence the factor 8. All answers share memory_, so each one
// overwrites the last.
void ItSide::Answer(Torvin::Comm::CMsgBase& message) {
    Torvin::Comm::CMsgBuffer buffer(memory_.data(), kAnswerMemory * 8);
    message.Write(buffer);
    Send(buffer);
}

template <typename Ack>
void ItSide::Acknowledge(std::uint32_t result) {
    Ack ack(*this);
    ack.result = result;
    Answer(ack);
}

void ItSide::OnRequest(const CQryInfo&) {
    const StepAction action = firmware_.Step(Request::ItQryInfo);
    if (!action.answer) return;
    const TambyConfig& config = firmware_.Config();
    CRpyInfo reply(*this);
    reply.lists[0].count = 1;
    reply.lists[0].entries[0].values = {config.storeAddress, firmware_.Store().Size(),
                                        firmware_.Store().BlockSize()};
    Answer(reply);
}

void ItSide::OnRequest(const CReqErase& message) {
    const StepAction action = firmware_.Step(Request::Erase);
    if (!action.answer) return;
    std::uint32_t result = kItOk;
    if (action.result) {
        result = *action.result;
    } else if (!firmware_.Store().Erase(message.block)) {
        result = kItOutOfRange;
    }
    Acknowledge<CAckErase>(result);
}

void ItSide::OnRequest(const CReqXfrBegin& message) {
    const StepAction action = firmware_.Step(Request::XfrBegin);
    if (!action.answer) return;
    // Whatever was under way is dropped even if this begin is refused; data sent after a refusal
    // gets kItNoTransfer.
    transfer_ = {};
    const std::uint64_t start = firmware_.Config().storeAddress;
    const FlashStore& store = firmware_.Store();
    std::uint32_t result = kItOk;
    if (action.result) {
        result = *action.result;
    } else if (message.memory != 0) {
        result = kItBadMemory;
    } else if (message.address < start || message.address - start + message.length > store.Size()) {
        // The test against `start` comes first so that the subtraction cannot wrap. In a store of
        // 0x800 bytes, offset 0x700 with length 0x200 reaches 0x900 and is refused.
        result = kItOutOfRange;
    } else if (!store.IsErased(message.address - start, message.length)) {
        result = kItNotErased;
    } else {
        transfer_ = {true, message.address - start, message.length, 0, 0};
    }
    Acknowledge<CAckXfrBegin>(result);
}

void ItSide::OnRequest(const CReqXfrData& message) {
    const StepAction action = firmware_.Step(Request::XfrData);
    if (!action.answer) return;
    std::uint32_t result = kItOk;
    if (action.result) {
        result = *action.result;
    } else if (!transfer_.open) {
        result = kItNoTransfer;
    } else if (message.length > transfer_.length - transfer_.received) {
        // `received` never passes `length`, so the subtraction cannot wrap. With 90 of 100 bytes
        // in, a message of 20 is refused whole and the transfer stays open.
        result = kItPastLength;
    } else {
        firmware_.Store().Program(transfer_.offset + transfer_.received,
                                  {message.data, message.length});
        transfer_.received += message.length;
        // Starts from the sum so far, so the end can be checked without reading the store again.
        transfer_.sum = Sum16(message.data, message.length, transfer_.sum);
    }
    Acknowledge<CAckXfrData>(result);
}

void ItSide::OnRequest(const CReqXfrEnd& message) {
    const StepAction action = firmware_.Step(Request::XfrEnd);
    if (!action.answer) return;
    std::uint32_t result = kItOk;
    if (action.result) {
        result = *action.result;
    } else if (!transfer_.open) {
        result = kItNoTransfer;
    } else if (transfer_.received != transfer_.length) {
        result = kItShort;
    } else if (message.checksum != transfer_.sum) {
        result = kItWrongSum;
    }
    // An end that was really checked closes the transfer, passed or not, and a retry needs a new
    // begin. A result given by Step leaves it open.
    if (!action.result) transfer_ = {};
    Acknowledge<CAckXfrEnd>(result);
}

void ItSide::OnRequest(const CReqReset&) {
    const StepAction action = firmware_.Step(Request::ItReset);
    if (!action.answer) return;
    if (!action.result) transfer_ = {};
    Acknowledge<CAckReset>(action.result.value_or(kItOk));
}

}  // namespace tamby::sim
