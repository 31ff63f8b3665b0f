#pragma once

#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// Opens a transfer of `length` bytes to `address`.
class CReqXfrBegin final : public CMsgBase {
public:
    explicit CReqXfrBegin(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t memory = 0;  // u16 on the wire: 0 the erasable store, 1 RAM
    uint16_t word2 = 0;
    uint32_t address = 0;
    uint32_t length = 0;  // data bytes of all the following CReqXfrData
};

// One chunk of a transfer: a u32 length and the data bytes.
//
// When writing, `data` points at the sender's `length` bytes, copied into the
// frame in one block. When read, it points into the received frame (no copy)
// and is valid only while the handler runs.
class CReqXfrData final : public CMsgBase {
public:
    explicit CReqXfrData(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

// Closes a transfer with the 16-bit sum of all its data bytes.
class CReqXfrEnd final : public CMsgBase {
public:
    explicit CReqXfrEnd(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint16_t checksum = 0;
};

}  // namespace Torvin::Comm::IT
