#pragma once

#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// Erases one erase block of the store, counted from 0 at its start.
class CReqErase final : public CMsgBase {
public:
    explicit CReqErase(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t word0 = 0;  // u16 on the wire
    uint16_t word2 = 0;
    uint32_t block = 0;
};

// Resets the instrument; no payload.
class CReqReset final : public CMsgBase {
public:
    explicit CReqReset(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

}  // namespace Torvin::Comm::IT
