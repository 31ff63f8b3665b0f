/*
 * Serialises the requests that open, feed and close an image transfer. Each object holds the
 * fields of one frame and no running state, so the total length, the split into chunks and the
 * checksum come from the caller.
 */
#include "comm/it/transfer_messages.h"

#include "comm/it/data_field.h"
#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

uint32_t CReqXfrBegin::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqXfrBegin);
    buffer.Write16(static_cast<uint16_t>(memory));
    buffer.Write16(word2);
    buffer.Write32(address);
    // Announces the total only; the payload here is 2 + 2 + 4 + 4 = 12 bytes whatever the
    // transfer's size.
    buffer.Write32(length);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqXfrBegin::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqXfrBegin);
    memory = buffer.Read16();
    word2 = buffer.Read16();
    address = buffer.Read32();
    length = buffer.Read32();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqXfrData::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqXfrData);
    // A chunk of 256 bytes makes a payload of 4 + 256 = 260 bytes.
    WriteDataField(buffer, data, length);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqXfrData::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqXfrData);
    ReadDataField(buffer, length, data);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqXfrEnd::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqXfrEnd);
    buffer.Write16(checksum);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqXfrEnd::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqXfrEnd);
    checksum = buffer.Read16();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
