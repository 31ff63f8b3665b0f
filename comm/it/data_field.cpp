/*
 * Writes and reads a length-prefixed run of bytes, where an empty run still takes the four length
 * bytes.
 */
#include "comm/it/data_field.h"

#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

void WriteDataField(CMsgBuffer& buffer, const uint8_t* data, uint32_t length) {
    buffer.Write32(length);
    if (length == 0) return;
    if (!data) {
        buffer.MarkOutOfBounds();
        return;
    }
    buffer.WriteBytes(data, length);
}

void ReadDataField(CMsgBuffer& buffer, uint32_t& length, const uint8_t*& data) {
    length = buffer.Read32();
    // A length cut off by the frame's end can read as 0, for which ReadView could return a
    // non-null pointer.
    data = buffer.IsOutOfBounds() ? nullptr : buffer.ReadView(length);
}

}  // namespace Torvin::Comm::IT
