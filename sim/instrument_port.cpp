/*
 * Hands each frame to the sink within the call itself and numbers the frames from 1.
 */
#include "sim/instrument_port.h"

#include "comm/msg_buffer.h"

namespace tamby::sim {

void InstrumentPort::Send(Torvin::Comm::CProtocolBase& protocol, Torvin::Comm::CMsgBuffer& buffer) {
    SendAsync(protocol, buffer);
}

int InstrumentPort::SendAsync(Torvin::Comm::CProtocolBase&, Torvin::Comm::CMsgBuffer& buffer) {
    // The position counts bits, so 80 makes a frame of 10 bytes.
    sink_({buffer.GetData(), buffer.GetPos() / 8});
    return nextTransferId_++;
}

wxString InstrumentPort::GetPortErrorText(const Torvin::Comm::PortError& error) {
    return wxString::Format("Instrument link error %u (%u)", error.code, error.detail);
}

}  // namespace tamby::sim
