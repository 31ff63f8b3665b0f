#pragma once

#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// Checksum query. Its u32 fields go in septet form (five bytes each) when the
// port asks for it; its u8 fields are written unchanged either way.
class CReqChecksum final : public CMsgBase {
public:
    explicit CReqChecksum(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t byte0 = 0;  // u8 on the wire
    uint16_t byte1 = 0;  // u8 on the wire
    uint32_t dword2 = 0;
    uint32_t dword6 = 0;
};

// Answers CReqChecksum; septet form as for the request.
class CRpyChecksum final : public CMsgBase {
public:
    explicit CRpyChecksum(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t byte0 = 0;  // u8 on the wire
    uint32_t dword1 = 0;
};

}  // namespace Torvin::Comm::IT
