/*
 * Carries acknowledgements in one shared frame layout: the id set by the derived class's
 * constructor goes to the header, and the u16 result is the whole payload.
 */
#include "comm/it/ack_base.h"

#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

uint32_t CAckBase::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, messageId);
    buffer.Write16(static_cast<uint16_t>(result));
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CAckBase::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, messageId);
    result = buffer.Read16();
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
