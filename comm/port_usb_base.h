#pragma once

#include "comm/port_base.h"

namespace Torvin::Comm {

// The wire frame, all fields big-endian:
//   0  u32 length      bytes in the whole frame: 18 + payload
//   4  u32 protocolId  slot 0 to 14
//   8  u32 protocolVersion
//  12  u32 messageId
//  16  payload
//  16+n u16 CRC       Crc16 over everything before it, from 0xFFFF
// One frame travels in one transfer of the link.
class CPortUSBBase : public CPortBase {
public:
    static constexpr uint32_t kHeaderSize = 16;
    static constexpr uint32_t kTrailerSize = 2;
    static constexpr uint32_t kMinFrameSize = kHeaderSize + kTrailerSize;

    // The buffer covers exactly one received transfer, cursor at 0. Returns
    // kPortBufferSizeError for a transfer under 18 bytes or whose length
    // field differs from its size, kPortCrcError, kPortUnknownProtocol for
    // a slot of 15 or more; else delivers the frame to its slot and returns 0.
    // Nothing outside the buffer is read.
    uint32_t ProcessFrame(CMsgBuffer& buffer) override;
    uint32_t GetHeaderSize() override { return kHeaderSize; }
    uint32_t GetTrailerSize() override { return kTrailerSize; }
    uint32_t Reserved11() override { return 0; }
    uint32_t GetMaxMessageSize() override { return 0; }
    // Copies the header of the frame being delivered; the cursor stays.
    void ReadHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                    MsgHeader* header) override;
    // Header at bytes 4 to 15, length left for WriteTrailer; never septet.
    void WriteHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                     bool* septet) override;
    void ReadTrailer(CProtocolBase& protocol, CMsgBuffer& buffer) override;
    // Pokes the length into bytes 0 to 3 and appends the CRC.
    void WriteTrailer(CProtocolBase& protocol, CMsgBuffer& buffer) override;

private:
    MsgHeader m_header;  // the frame being delivered
};

}  // namespace Torvin::Comm
