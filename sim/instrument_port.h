#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "comm/port_usb_base.h"

// The instrument's end of the link: the program's own frame format, with
// every frame a protocol sends handed to the instrument's outgoing path.

namespace tamby::sim {

class InstrumentPort final : public Torvin::Comm::CPortUSBBase {
public:
    using Sink = std::function<void(std::span<const std::uint8_t> frame)>;

    InstrumentPort(Sink sink, std::function<std::uint32_t()> maxMessageSize)
        : sink_(std::move(sink)), maxMessageSize_(std::move(maxMessageSize)) {}

    void Send(Torvin::Comm::CProtocolBase& protocol, Torvin::Comm::CMsgBuffer& buffer) override;
    int SendAsync(Torvin::Comm::CProtocolBase& protocol, Torvin::Comm::CMsgBuffer& buffer) override;
    void Reserved6(Torvin::Comm::CProtocolBase&, Torvin::Comm::CMsgBuffer&) override {}
    int Reserved7(Torvin::Comm::CProtocolBase&, Torvin::Comm::CMsgBuffer&) override { return -1; }
    void Reserved8() override {}
    uint32_t GetMaxMessageSize() override { return maxMessageSize_(); }
    wxString GetPortErrorText(const Torvin::Comm::PortError& error) override;

private:
    Sink sink_;
    std::function<std::uint32_t()> maxMessageSize_;
    int nextTransferId_ = 1;
};

}  // namespace tamby::sim
