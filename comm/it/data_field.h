#pragma once

#include <cstdint>

namespace Torvin::Comm {
class CMsgBuffer;
}

namespace Torvin::Comm::IT {

// A u32 length followed by that many data bytes, as the transfer, dump and
// memory write messages carry them.

// Copies the bytes into the frame in one block. Missing data (null with a
// non-zero length) marks the buffer out of bounds, so that the frame is
// never sent.
void WriteDataField(CMsgBuffer& buffer, const uint8_t* data, uint32_t length);

// Points data at the bytes in the buffer, without copying them. When they do
// not all lie inside the buffer, data is null and the buffer out of bounds.
void ReadDataField(CMsgBuffer& buffer, uint32_t& length, const uint8_t*& data);

}  // namespace Torvin::Comm::IT
