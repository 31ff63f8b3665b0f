#pragma once

#include <array>
#include <cstdint>

#include "comm/msg_base.h"
#include "comm/ui/ui_base.h"
#include "sim/firmware.h"

// The instrument's side of the UI protocol: a display with the fields of its
// configuration, lent to the host between CReqBegin and CReqEnd. Every text
// and progress value goes to the transcript.

namespace tamby::sim {

class UiSide final : public Torvin::Comm::UI::CUIBase {
public:
    UiSide(Torvin::Comm::CPortBase& port, Firmware& firmware)
        : CUIBase(&port), firmware_(firmware) {}

    void Reset() { lent_ = false; }
    bool IsLent() const { return lent_; }

    void OnRequest(const Torvin::Comm::UI::CReqProgress& msg) override;
    void OnRequest(const Torvin::Comm::UI::CReqText& msg) override;
    void OnRequest(const Torvin::Comm::UI::CQryInfo& msg) override;
    void OnRequest(const Torvin::Comm::UI::CReqEnd& msg) override;
    void OnRequest(const Torvin::Comm::UI::CReqBegin& msg) override;
    // Replies are the host's business.
    void OnReply(const Torvin::Comm::UI::CRpyInfo&) override {}
    void OnReply(const Torvin::Comm::UI::CAckEnd&) override {}
    void OnReply(const Torvin::Comm::UI::CAckBegin&) override {}

private:
    void Answer(Torvin::Comm::CMsgBase& message);

    Firmware& firmware_;
    bool lent_ = false;
    std::array<std::uint8_t, kAnswerMemory> memory_{};
};

}  // namespace tamby::sim
