#pragma once

#include <cstdint>

namespace Torvin::Comm {

// The frame being parsed, as the port found it.
struct MsgHeader {
    uint32_t protocolId = 0;       // frame bytes 4 to 7: the protocol slot
    uint32_t protocolVersion = 0;  // frame bytes 8 to 11: the sender's version
    uint32_t messageId = 0;        // frame bytes 12 to 15
    uint32_t septet = 0;           // nonzero: payload values are in septet form
    uint32_t payloadLength = 0;    // frame length minus header and trailer
};

}  // namespace Torvin::Comm
