#pragma once

#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// The instrument's answer to one step: a u16 result, 0 for success. The five
// acknowledgements share this layout and differ only in their id.
class CAckBase : public CMsgBase {
public:
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t GetMessageId() const { return messageId; }

    uint32_t result = 0;  // carried as u16

protected:
    CAckBase(CITBase& protocol, uint32_t messageId) : CMsgBase(&protocol), messageId(messageId) {}
    ~CAckBase() = default;
    CAckBase(const CAckBase&) = default;
    CAckBase& operator=(const CAckBase&) = default;

    uint32_t messageId;
};

// Answers CReqXfrBegin.
class CAckXfrBegin final : public CAckBase {
public:
    explicit CAckXfrBegin(CITBase& protocol) : CAckBase(protocol, kAckXfrBegin) {}
};

// Answers CReqXfrData.
class CAckXfrData final : public CAckBase {
public:
    explicit CAckXfrData(CITBase& protocol) : CAckBase(protocol, kAckXfrData) {}
};

// Answers CReqXfrEnd.
class CAckXfrEnd final : public CAckBase {
public:
    explicit CAckXfrEnd(CITBase& protocol) : CAckBase(protocol, kAckXfrEnd) {}
};

// Answers CReqErase.
class CAckErase final : public CAckBase {
public:
    explicit CAckErase(CITBase& protocol) : CAckBase(protocol, kAckErase) {}
};

// Answers CReqReset.
class CAckReset final : public CAckBase {
public:
    explicit CAckReset(CITBase& protocol) : CAckBase(protocol, kAckReset) {}
};

}  // namespace Torvin::Comm::IT
