#pragma once

#include <cstdint>

#include "comm/msg_header.h"

namespace Torvin::Comm {

class CMsgBuffer;
class CProtocolBase;

// Base of every message class. A message writes its whole frame (header,
// payload, trailer) and reads itself from a received frame, with the framing
// done by its protocol's port. Messages are short-lived values that must not
// outlive their protocol.
class CMsgBase {
public:
    explicit CMsgBase(CProtocolBase* protocol) : protocol(protocol) {}

    // Serialises the whole frame; returns its length in bytes.
    virtual uint32_t Write(CMsgBuffer& buffer) = 0;
    // Parses the message from a received frame positioned at its first payload
    // byte; returns the cursor position in whole bytes.
    virtual uint32_t Read(CMsgBuffer& buffer) = 0;

    // Read, then whether the frame held every field of the message. A frame
    // that was too short, or whose lengths ran past its end, leaves the
    // buffer out of bounds: the dispatch drops it without a handler call.
    // Views the message took with ReadView are only meaningful when it
    // returns true.
    bool ReadChecked(CMsgBuffer& buffer);

    CProtocolBase* GetProtocol() const { return protocol; }

protected:
    ~CMsgBase() = default;
    CMsgBase(const CMsgBase&) = default;
    CMsgBase& operator=(const CMsgBase&) = default;

    // Writes the 16-byte header with the frame length left open; the cursor
    // ends at byte 16. septet, when given, tells whether the payload must be
    // written in septet form.
    void WriteHeader(CMsgBuffer& buffer, uint32_t messageId, bool* septet = nullptr);
    // Fills in the frame length and appends the CRC.
    void WriteTrailer(CMsgBuffer& buffer);
    // Copies the header of the frame being parsed; the cursor stays.
    void ReadHeader(CMsgBuffer& buffer, uint32_t messageId, MsgHeader* header = nullptr);
    // Consumes the CRC.
    void ReadTrailer(CMsgBuffer& buffer);

    CProtocolBase* protocol;
};

}  // namespace Torvin::Comm
