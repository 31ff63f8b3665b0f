/*
 * Serialises the checksum query and its answer, whose u32 fields have two wire forms. Writers
 * learn the form from WriteHeader and readers from the received header, so the header call must
 * come before the first field. The flag then goes to WriteWord or ReadWord for each u32 field.
 */
#include "comm/it/checksum_messages.h"

#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

namespace {

// The septet form changes the frame size: the query's payload is 2 + 2 * 4 = 10 bytes plain and 2
// + 2 * 5 = 12 bytes in septet form.
void WriteWord(CMsgBuffer& buffer, uint32_t value, bool septet) {
    if (septet) {
        WriteSeptet32(buffer, value);
    } else {
        buffer.Write32(value);
    }
}

uint32_t ReadWord(CMsgBuffer& buffer, bool septet) {
    return septet ? ReadSeptet32(buffer) : buffer.Read32();
}

}  // namespace

uint32_t CReqChecksum::Write(CMsgBuffer& buffer) {
    bool septet = false;
    WriteHeader(buffer, kReqChecksum, &septet);
    buffer.Write8(static_cast<uint8_t>(byte0));
    buffer.Write8(static_cast<uint8_t>(byte1));
    WriteWord(buffer, dword2, septet);
    WriteWord(buffer, dword6, septet);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqChecksum::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kReqChecksum, &header);
    // Taken from the frame itself, so parsing follows the form the sender used.
    const bool septet = header.septet != 0;
    byte0 = buffer.Read8();
    byte1 = buffer.Read8();
    dword2 = ReadWord(buffer, septet);
    dword6 = ReadWord(buffer, septet);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CRpyChecksum::Write(CMsgBuffer& buffer) {
    bool septet = false;
    WriteHeader(buffer, kRpyChecksum, &septet);
    buffer.Write8(static_cast<uint8_t>(byte0));
    WriteWord(buffer, dword1, septet);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CRpyChecksum::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kRpyChecksum, &header);
    const bool septet = header.septet != 0;
    byte0 = buffer.Read8();
    dword1 = ReadWord(buffer, septet);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
