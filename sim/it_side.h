#pragma once

#include <array>
#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"
#include "sim/firmware.h"

// The instrument's side of the IT protocol: it reports where its store lies
// and how it erases, erases blocks, and takes a transfer into the store,
// checking it all the way.

namespace tamby::sim {

// Results the instrument answers with; 0 is success.
enum ItResult : std::uint32_t {
    kItOk = 0,
    kItNoTransfer = 1,  // data or end without a transfer begun
    kItOutOfRange = 2,  // a block or a range outside the store
    kItNotErased = 3,   // the target of a transfer is not erased
    kItPastLength = 4,  // more data than the transfer announced
    kItWrongSum = 5,    // the closing sum differs from the data's
    kItBadMemory = 6,   // a memory other than the store
    kItShort = 7,       // the transfer ended before its announced length
};

class ItSide final : public Torvin::Comm::IT::CITBase {
public:
    ItSide(Torvin::Comm::CPortBase& port, Firmware& firmware)
        : CITBase(&port, 1), firmware_(firmware) {}

    // Forgets a transfer under way (a reboot or a new connection).
    void Reset() { transfer_ = {}; }

    void OnRequest(const Torvin::Comm::IT::CReqChecksum&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqMemWrite&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqMemDump&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqReset& message) override;
    void OnRequest(const Torvin::Comm::IT::CReqErase& message) override;
    void OnRequest(const Torvin::Comm::IT::CReqXfrEnd& message) override;
    void OnRequest(const Torvin::Comm::IT::CReqXfrData& message) override;
    void OnRequest(const Torvin::Comm::IT::CReqXfrBegin& message) override;
    void OnRequest(const Torvin::Comm::IT::CQryInfo& message) override;
    // Replies are the host's business.
    void OnReply(const Torvin::Comm::IT::CRpyChecksum&) override {}
    void OnReply(const Torvin::Comm::IT::CAckMemWrite&) override {}
    void OnReply(const Torvin::Comm::IT::CAckMemDump&) override {}
    void OnReply(const Torvin::Comm::IT::CAckReset&) override {}
    void OnReply(const Torvin::Comm::IT::CAckErase&) override {}
    void OnReply(const Torvin::Comm::IT::CAckXfrEnd&) override {}
    void OnReply(const Torvin::Comm::IT::CAckXfrData&) override {}
    void OnReply(const Torvin::Comm::IT::CAckXfrBegin&) override {}
    void OnReply(const Torvin::Comm::IT::CRpyInfo&) override {}

private:
    struct Transfer {
        bool open = false;
        std::uint64_t offset = 0;  // in the store
        std::uint32_t length = 0;
        std::uint32_t received = 0;
        std::uint16_t sum = 0;
    };

    template <typename Ack>
    void Acknowledge(std::uint32_t result);
    void Answer(Torvin::Comm::CMsgBase& message);

    Firmware& firmware_;
    Transfer transfer_;
    std::array<std::uint8_t, kAnswerMemory> memory_{};
};

}  // namespace tamby::sim
