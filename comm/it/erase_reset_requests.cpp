/*
 * Puts the erase and reset requests into frames and takes them out again. The payload carries no
 * field tags, so Read must take the fields in the order and widths Write used. An erase payload is
 * 2 + 2 + 4 = 8 bytes.
 */
#include "comm/it/erase_reset_requests.h"

#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

uint32_t CReqErase::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqErase);
    buffer.Write16(static_cast<uint16_t>(word0));
    buffer.Write16(word2);
    buffer.Write32(block);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqErase::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqErase);
    word0 = buffer.Read16();
    word2 = buffer.Read16();
    block = buffer.Read32();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqReset::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kReqReset);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CReqReset::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kReqReset);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
