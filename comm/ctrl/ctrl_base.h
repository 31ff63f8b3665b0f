#pragma once

#include <cstdint>

#include "comm/protocol_base.h"

namespace Torvin::Comm::Ctrl {

class CQryVersion;
class CRpyVersion;
class CQryProtocol;
class CRpyProtocol;
class CReqReboot;
class CReqBoot;
class CQryVersionSpec;
class CRpyVersionSpec;
class CReqSetSerial;
class CAckSetSerial;

// The instrument's control channel: slot 7, protocol version 0. Turns each
// received Ctrl frame into its message object and hands it to the matching
// handler. A client overrides all ten handlers; the host side handles the
// replies, the instrument's side the requests. A frame of another version, an
// unknown id, or a payload too short for its message reaches no handler.
//
// Construction does not register the protocol with its port.
class CCtrlBase : public CProtocolBase {
public:
    static constexpr uint32_t kProtocolId = 7;
    static constexpr uint32_t kProtocolVersion = 0;

    explicit CCtrlBase(CPortBase* port);

    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override;
    uint32_t GetProtocolId() const override { return kProtocolId; }

    // Each message lives only for the duration of the call.
    virtual void OnRequest(const CReqSetSerial& msg) = 0;
    virtual void OnRequest(const CQryVersionSpec& msg) = 0;
    virtual void OnRequest(const CReqBoot& msg) = 0;
    virtual void OnRequest(const CReqReboot& msg) = 0;
    virtual void OnRequest(const CQryProtocol& msg) = 0;
    virtual void OnRequest(const CQryVersion& msg) = 0;
    virtual void OnReply(const CAckSetSerial& msg) = 0;
    virtual void OnReply(const CRpyVersionSpec& msg) = 0;
    virtual void OnReply(const CRpyProtocol& msg) = 0;
    virtual void OnReply(const CRpyVersion& msg) = 0;

protected:
    ~CCtrlBase() = default;
};

}  // namespace Torvin::Comm::Ctrl
