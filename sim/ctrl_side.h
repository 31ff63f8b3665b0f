#pragma once

#include <array>
#include <cstdint>

#include "comm/ctrl/ctrl_base.h"
#include "comm/msg_base.h"
#include "sim/firmware.h"

// The instrument's side of the Ctrl protocol: its mode, the protocols it
// speaks, the versions of its OS (as found in the store) and boot code, and
// reboots.

namespace tamby::sim {

class CtrlSide final : public Torvin::Comm::Ctrl::CCtrlBase {
public:
    CtrlSide(Torvin::Comm::CPortBase& port, Firmware& firmware)
        : CCtrlBase(&port), firmware_(firmware) {}

    void OnRequest(const Torvin::Comm::Ctrl::CReqSetSerial& msg) override;
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersionSpec& msg) override;
    void OnRequest(const Torvin::Comm::Ctrl::CReqBoot& msg) override;
    void OnRequest(const Torvin::Comm::Ctrl::CReqReboot& msg) override;
    void OnRequest(const Torvin::Comm::Ctrl::CQryProtocol& msg) override;
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersion& msg) override;
    // Replies are the host's business.
    void OnReply(const Torvin::Comm::Ctrl::CAckSetSerial&) override {}
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersionSpec&) override {}
    void OnReply(const Torvin::Comm::Ctrl::CRpyProtocol&) override {}
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersion&) override {}

private:
    void Answer(Torvin::Comm::CMsgBase& message);

    Firmware& firmware_;
    std::array<std::uint8_t, kAnswerMemory> memory_{};
};

}  // namespace tamby::sim
