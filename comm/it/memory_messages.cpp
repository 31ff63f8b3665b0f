/*
 * Serialises the memory dump and memory write exchanges. The dump answer and the write request end
 * in a data field of variable length, so after a read their data points into the frame instead of
 * at a copy. The write request's layout also depends on the protocol version, and HasDword8
 * decides this for both directions. Fields are identified by position alone, so a change in a
 * Write needs the same change in its Read.
 */
#include "comm/it/memory_messages.h"

#include "comm/it/data_field.h"
#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

uint32_t CReqMemDump::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqMemDump);
    buffer.Write16(static_cast<uint16_t>(word0));
    buffer.Write16(word2);
    buffer.Write32(dword4);
    buffer.Write32(dword8);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqMemDump::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqMemDump);
    word0 = buffer.Read16();
    word2 = buffer.Read16();
    dword4 = buffer.Read32();
    dword8 = buffer.Read32();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CAckMemDump::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kAckMemDump);
    buffer.Write16(static_cast<uint16_t>(word0));
    WriteDataField(buffer, data, length);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CAckMemDump::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kAckMemDump);
    word0 = buffer.Read16();
    ReadDataField(buffer, length, data);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

// Sender and receiver must agree on this. The data length sits at payload byte 8 without dword8
// and at byte 12 with it, so a receiver at version 0 would take a version 1 sender's dword8 for
// the length.
bool CReqMemWrite::HasDword8() const { return protocol->GetProtocolVersion() > 0; }

uint32_t CReqMemWrite::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqMemWrite);
    buffer.Write16(static_cast<uint16_t>(word0));
    buffer.Write16(word2);
    buffer.Write32(dword4);
    if (HasDword8()) buffer.Write32(dword8);
    WriteDataField(buffer, data, length);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqMemWrite::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqMemWrite);
    word0 = buffer.Read16();
    word2 = buffer.Read16();
    dword4 = buffer.Read32();
    // When the field is absent, dword8 keeps its earlier value, which is 0 in a new message.
    if (HasDword8()) dword8 = buffer.Read32();
    ReadDataField(buffer, length, data);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CAckMemWrite::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kAckMemWrite);
    buffer.Write16(static_cast<uint16_t>(word0));
    buffer.Write32(dword2);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CAckMemWrite::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kAckMemWrite);
    word0 = buffer.Read16();
    dword2 = buffer.Read32();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
