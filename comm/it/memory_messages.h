#pragma once

#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// Asks for a dump of instrument memory.
class CReqMemDump final : public CMsgBase {
public:
    explicit CReqMemDump(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t word0 = 0;  // u16 on the wire
    uint16_t word2 = 0;
    uint32_t dword4 = 0;
    uint32_t dword8 = 0;
};

// Answers CReqMemDump with `length` data bytes; `data` as for CReqXfrData.
class CAckMemDump final : public CMsgBase {
public:
    explicit CAckMemDump(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t word0 = 0;  // u16 on the wire
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// Writes `length` data bytes into instrument memory; `data` as for
// CReqXfrData. dword8 is on the wire only when the owning protocol's own
// version (not the received one) is above 0.
class CReqMemWrite final : public CMsgBase {
public:
    explicit CReqMemWrite(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t word0 = 0;  // u16 on the wire
    uint16_t word2 = 0;
    uint32_t dword4 = 0;
    uint32_t dword8 = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;

private:
    bool HasDword8() const;
};

// Answers CReqMemWrite.
class CAckMemWrite final : public CMsgBase {
public:
    explicit CAckMemWrite(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t word0 = 0;  // u16 on the wire
    uint32_t dword2 = 0;
};

}  // namespace Torvin::Comm::IT
