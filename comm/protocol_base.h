#pragma once

#include <wx/string.h>

#include <cstdint>

#include "comm/msg_header.h"
#include "comm/port_error.h"

namespace Torvin::Comm {

class CMsgBuffer;
class CPortBase;

// A protocol in one of a port's fifteen slots. It sends through the port it
// was constructed with and receives the frames of its slot in OnMessage.
// Protocol objects are destroyed through their own class (no virtual
// destructor here); unregister one from its port before destroying it.
class CProtocolBase {
public:
    CProtocolBase(CPortBase* port, uint32_t protocolVersion);
    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;

    // An asynchronous send made by this protocol completed without error.
    virtual void OnSent(int transferId);
    // A frame for this protocol arrived; the buffer covers exactly the frame
    // and its cursor is at the first payload byte.
    virtual void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) = 0;
    virtual void OnOpen();
    virtual void OnClose();
    virtual void OnError(const PortError& error);
    virtual uint32_t GetProtocolId() const = 0;

    uint32_t GetProtocolVersion() const { return protocolVersion; }
    CPortBase* GetPort() const { return port; }

    // Sends the GetPos() / 8 bytes written into the buffer; returns the
    // transfer id, or -1 when the send could not be started (no port, or the
    // frame did not fit in its buffer).
    int Send(CMsgBuffer& buffer);

    // The port's framing. Without a port, nothing is read or written and the
    // buffer is marked out of bounds so that the frame is never sent.
    void WriteHeader(CMsgBuffer& buffer, uint32_t messageId, bool* septet);
    void WriteTrailer(CMsgBuffer& buffer);
    void ReadHeader(CMsgBuffer& buffer, uint32_t messageId, MsgHeader* header);
    void ReadTrailer(CMsgBuffer& buffer);

    wxString GetErrorText(const PortError& error) const;

protected:
    ~CProtocolBase() = default;

    uint32_t protocolVersion;
    CPortBase* port;
};

// Occupies every free slot of every port: ignores all frames.
class CProtocolDummy final : public CProtocolBase {
public:
    // The one placeholder of the program.
    static CProtocolDummy& Instance();

    void OnMessage(CMsgBuffer& buffer, const MsgHeader& header) override;
    uint32_t GetProtocolId() const override { return 0; }

private:
    CProtocolDummy() : CProtocolBase(nullptr, 0) {}
};

}  // namespace Torvin::Comm
