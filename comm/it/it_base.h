#pragma once

#include <cstdint>

#include "comm/protocol_base.h"

namespace Torvin::Comm::IT {

class CQryInfo;
class CRpyInfo;
class CReqXfrBegin;
class CAckXfrBegin;
class CReqXfrData;
class CAckXfrData;
class CReqXfrEnd;
class CAckXfrEnd;
class CReqErase;
class CAckErase;
class CReqReset;
class CAckReset;
class CReqChecksum;
class CRpyChecksum;
class CReqMemDump;
class CAckMemDump;
class CReqMemWrite;
class CAckMemWrite;

// Message ids of the image transfer protocol. A request has an even id and
// its answer the next odd one.
enum MessageId : uint32_t {
    kQryInfo = 0,
    kRpyInfo = 1,
    kReqXfrBegin = 2,
    kAckXfrBegin = 3,
    kReqXfrData = 4,
    kAckXfrData = 5,
    kReqXfrEnd = 6,
    kAckXfrEnd = 7,
    kReqErase = 8,
    kAckErase = 9,
    kReqReset = 10,
    kAckReset = 11,
    kReqChecksum = 12,
    kRpyChecksum = 13,
    kReqMemDump = 14,
    kAckMemDump = 15,
    kReqMemWrite = 16,
    kAckMemWrite = 17,
    kLastMessageId = kAckMemWrite,
};

// The image transfer protocol in port slot 2. Its dispatch turns each
// received frame into the message of its id and hands it to the matching
// handler; a client (the host's transfer driver, or the instrument's side)
// overrides all eighteen handlers. A handler's message, and any data view in
// it, is valid only for the call.
//
// Frames are dropped without a handler call when their protocol version is
// neither 0 nor 1, their id is unknown, or their payload (payloadLength of
// the header) does not hold every field the message reads, data included.
class CITBase : public CProtocolBase {
public:
    static constexpr uint32_t kProtocolId = 2;

    // Does not register the protocol with the port.
    CITBase(CPortBase* port, uint32_t protocolVersion) : CProtocolBase(port, protocolVersion) {}

    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    virtual void OnRequest(const CReqChecksum& message) = 0;
    virtual void OnRequest(const CReqMemWrite& message) = 0;
    virtual void OnRequest(const CReqMemDump& message) = 0;
    virtual void OnRequest(const CReqReset& message) = 0;
    virtual void OnRequest(const CReqErase& message) = 0;
    virtual void OnRequest(const CReqXfrEnd& message) = 0;
    virtual void OnRequest(const CReqXfrData& message) = 0;
    virtual void OnRequest(const CReqXfrBegin& message) = 0;
    virtual void OnRequest(const CQryInfo& message) = 0;
    virtual void OnReply(const CRpyChecksum& message) = 0;
    virtual void OnReply(const CAckMemWrite& message) = 0;
    virtual void OnReply(const CAckMemDump& message) = 0;
    virtual void OnReply(const CAckReset& message) = 0;
    virtual void OnReply(const CAckErase& message) = 0;
    virtual void OnReply(const CAckXfrEnd& message) = 0;
    virtual void OnReply(const CAckXfrData& message) = 0;
    virtual void OnReply(const CAckXfrBegin& message) = 0;
    virtual void OnReply(const CRpyInfo& message) = 0;

protected:
    ~CITBase() = default;

private:
    template <typename Message, typename Handler>
    void Deliver(CMsgBuffer& frame, Handler handler);
};

}  // namespace Torvin::Comm::IT
