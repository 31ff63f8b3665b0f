/*
 * Forwards a protocol's sending and framing to the port given at construction, passing the
 * protocol along so that the port can ask it for its id and version. A frame is built with
 * WriteHeader, then the payload, then WriteTrailer, and goes out with Send. A failure on the way
 * stays in the buffer's out-of-bounds flag, which makes Send return -1.
 */
#include "comm/protocol_base.h"

#include "comm/msg_buffer.h"
#include "comm/port_base.h"

namespace Torvin::Comm {

CProtocolBase::CProtocolBase(CPortBase* port, uint32_t protocolVersion)
    : protocolVersion(protocolVersion), port(port) {}

void CProtocolBase::OnSent(int) {}
void CProtocolBase::OnOpen() {}
void CProtocolBase::OnClose() {}
void CProtocolBase::OnError(const PortError&) {}

int CProtocolBase::Send(CMsgBuffer& buffer) {
    // A frame that overran its buffer is incomplete (its length and CRC are
    // wrong): it never goes on the wire.
    if (!port || buffer.IsOutOfBounds()) return -1;
    return port->SendAsync(*this, buffer);
}

void CProtocolBase::WriteHeader(CMsgBuffer& buffer, uint32_t messageId, bool* septet) {
    if (port) {
        port->WriteHeader(*this, buffer, messageId, septet);
    } else {
        if (septet) *septet = false;
        buffer.MarkOutOfBounds();
    }
}

void CProtocolBase::WriteTrailer(CMsgBuffer& buffer) {
    if (port) {
        port->WriteTrailer(*this, buffer);
    } else {
        buffer.MarkOutOfBounds();
    }
}

void CProtocolBase::ReadHeader(CMsgBuffer& buffer, uint32_t messageId, MsgHeader* header) {
    if (port) {
        port->ReadHeader(*this, buffer, messageId, header);
    } else {
        // The header struct keeps what the caller put in it; the flag alone tells that nothing was
        // read.
        buffer.MarkOutOfBounds();
    }
}

void CProtocolBase::ReadTrailer(CMsgBuffer& buffer) {
    if (port) {
        port->ReadTrailer(*this, buffer);
    } else {
        buffer.MarkOutOfBounds();
    }
}

wxString CProtocolBase::GetErrorText(const PortError& error) const {
    return port ? port->GetErrorText(error) : wxString();
}

CProtocolDummy& CProtocolDummy::Instance() {
    // Built on first use, so a port constructed during static initialization already finds it.
    static CProtocolDummy placeholder;
    return placeholder;
}

void CProtocolDummy::OnMessage(CMsgBuffer&, const MsgHeader&) {}

}  // namespace Torvin::Comm
