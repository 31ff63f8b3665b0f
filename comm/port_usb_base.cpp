#include "comm/port_usb_base.h"

#include "comm/crc16.h"
#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"

namespace Torvin::Comm {

uint32_t CPortUSBBase::ProcessFrame(CMsgBuffer& buffer) {
    const uint32_t received = buffer.GetSize() / 8;
    if (received < kMinFrameSize) return kPortBufferSizeError;
    const uint32_t length = buffer.Read32();
    if (length != received) return kPortBufferSizeError;

    const uint32_t crcAt = length - kTrailerSize;
    if (buffer.PeekBits(crcAt * 8, 16) != Crc16(buffer.GetData(), crcAt, 0xFFFF)) {
        return kPortCrcError;
    }

    const uint32_t protocolId = buffer.Read32();
    if (protocolId >= kSlotCount) return kPortUnknownProtocol;
    const uint32_t protocolVersion = buffer.Read32();
    const uint32_t messageId = buffer.Read32();

    // A protocol may send from its handler, and a port that loops frames back
    // may deliver the answer before the handler returns: keep the outer
    // frame's header for when the inner one is done.
    const MsgHeader outer = m_header;
    m_header = {protocolId, protocolVersion, messageId, 0, length - kMinFrameSize};
    GetSlot(protocolId).OnMessage(buffer, m_header);
    m_header = outer;
    return kPortNoError;
}

void CPortUSBBase::ReadHeader(CProtocolBase&, CMsgBuffer&, uint32_t, MsgHeader* header) {
    if (header) *header = m_header;
}

void CPortUSBBase::WriteHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                               bool* septet) {
    buffer.SetPos(32);
    buffer.Write32(protocol.GetProtocolId());
    buffer.Write32(protocol.GetProtocolVersion());
    buffer.Write32(messageId);
    if (septet) *septet = false;
}

void CPortUSBBase::ReadTrailer(CProtocolBase&, CMsgBuffer& buffer) { buffer.Read16(); }

void CPortUSBBase::WriteTrailer(CProtocolBase&, CMsgBuffer& buffer) {
    // The cursor never passes the end of the buffer, so the CRC covers only
    // bytes inside it; a frame too long for its buffer leaves it out of bounds.
    const uint32_t n = buffer.GetPos() / 8;
    buffer.PokeBits(0, n + kTrailerSize, 32);
    buffer.Write16(Crc16(buffer.GetData(), n, 0xFFFF));
}

}  // namespace Torvin::Comm
