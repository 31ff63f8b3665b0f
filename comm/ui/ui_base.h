#pragma once

#include <cstdint>

#include "comm/protocol_base.h"

namespace Torvin::Comm::UI {

class CReqBegin;
class CAckBegin;
class CReqEnd;
class CAckEnd;
class CQryInfo;
class CRpyInfo;
class CReqText;
class CReqProgress;

// The instrument's display: slot 6, protocol version 1. Turns each received UI
// frame into its message object and hands it to the matching handler. A
// frame of another version, an unknown id, or a payload too short for its
// message reaches no handler.
class CUIBase : public CProtocolBase {
public:
    static constexpr uint32_t kProtocolId = 6;
    static constexpr uint32_t kProtocolVersion = 1;

    explicit CUIBase(CPortBase* port);

    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    // Each message lives only for the duration of the call.
    virtual void OnRequest(const CReqProgress& msg) = 0;
    virtual void OnRequest(const CReqText& msg) = 0;
    virtual void OnRequest(const CQryInfo& msg) = 0;
    virtual void OnRequest(const CReqEnd& msg) = 0;
    virtual void OnRequest(const CReqBegin& msg) = 0;
    virtual void OnReply(const CRpyInfo& msg) = 0;
    virtual void OnReply(const CAckEnd& msg) = 0;
    virtual void OnReply(const CAckBegin& msg) = 0;

protected:
    ~CUIBase() = default;
};

}  // namespace Torvin::Comm::UI
