/*
 * Stands in for a USB link: outgoing messages are copied into a list, and incoming ones are passed
 * to the base class's frame check. Asynchronous sends complete only when the test calls
 * CompleteSends, which walks the list from where it last stopped. MakeFrame builds input for
 * Receive, and the SentFrame accessors read the same layout back.
 */
#include "tests/support/test_port.h"

#include <algorithm>
#include <memory>

#include "comm/crc16.h"
#include "comm/msg_buffer.h"
#include "comm/protocol_base.h"

namespace tamby::test {

using Torvin::Comm::CMsgBuffer;
using Torvin::Comm::CProtocolBase;
using Torvin::Comm::PortError;

namespace {

// Reads four bytes, highest first: 0, 0, 1, 2 give 258. A frame too short for the word gives 0,
// which looks the same as a real zero.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    return uint32_t{bytes[offset]} << 24 | uint32_t{bytes[offset + 1]} << 16 |
           uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

}  // namespace

// The word at offset 0 is the frame length, so the ids start at 4.
uint32_t CTestPort::SentFrame::ProtocolId() const { return WordAt(bytes, 4); }
uint32_t CTestPort::SentFrame::ProtocolVersion() const { return WordAt(bytes, 8); }
uint32_t CTestPort::SentFrame::MessageId() const { return WordAt(bytes, 12); }

std::vector<uint8_t> CTestPort::SentFrame::Payload() const {
    if (bytes.size() < kMinFrameSize) return {};
    return {bytes.begin() + kHeaderSize, bytes.end() - kTrailerSize};
}

std::vector<uint8_t> CTestPort::MakeFrame(uint32_t protocolId, uint32_t protocolVersion,
                                          uint32_t messageId, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(kMinFrameSize + payload.size());
    // CMsgBuffer takes its size in bits: a 3-byte payload makes a 21-byte frame, so 168.
    CMsgBuffer buffer(frame.data(), static_cast<uint32_t>(frame.size() * 8));
    buffer.Write32(static_cast<uint32_t>(frame.size()));
    buffer.Write32(protocolId);
    buffer.Write32(protocolVersion);
    buffer.Write32(messageId);
    buffer.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
    // Must come last, as the CRC covers everything before it, including the length word.
    buffer.Write16(Torvin::Comm::Crc16(frame.data(), frame.size() - kTrailerSize));
    return frame;
}

uint32_t CTestPort::Receive(const std::vector<uint8_t>& transfer) {
    // An exact-size copy, so that any read past the transfer is caught by the
    // sanitizers.
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[transfer.size()]);
    std::copy(transfer.begin(), transfer.end(), bytes.get());
    CMsgBuffer buffer(static_cast<const uint8_t*>(bytes.get()),
                      static_cast<uint32_t>(transfer.size() * 8));
    const uint32_t code = ProcessFrame(buffer);
    if (code != Torvin::Comm::kPortNoError) NotifyError(PortError{code, 0});
    return code;
}

void CTestPort::Open() {
    // Set before the notification, so a handler that asks IsOpen sees the new state.
    m_open = true;
    NotifyOpen();
}

void CTestPort::Close() {
    m_open = false;
    NotifyClose();
}

void CTestPort::Fail(uint32_t code, uint32_t detail) { NotifyError(PortError{code, detail}); }

void CTestPort::CompleteSends() {
    // OnSent may send again; those sends wait for the next call.
    const size_t end = sent.size();
    for (; m_completed < end; ++m_completed) {
        const SentFrame& frame = sent[m_completed];
        // Synchronous sends carry -1 and get no OnSent. The registration check keeps the call from
        // reaching a protocol that has since left the port.
        if (frame.transferId >= 0 && IsRegistered(frame.protocol)) {
            // OnSent may send and so grow the list, which can move its elements; do not use frame
            // after this call.
            frame.protocol->OnSent(frame.transferId);
        }
    }
}

void CTestPort::Send(CProtocolBase& protocol, CMsgBuffer& buffer) { Record(-1, protocol, buffer); }

int CTestPort::SendAsync(CProtocolBase& protocol, CMsgBuffer& buffer) {
    // Returns before an id is taken, so failed sends leave no gap in the numbering.
    if (failSends) return -1;
    const int id = m_nextTransferId++;
    Record(id, protocol, buffer);
    return id;
}

wxString CTestPort::GetPortErrorText(const PortError& error) {
    return wxString::Format("Test link error %u (%u)", error.code, error.detail);
}

void CTestPort::Record(int transferId, CProtocolBase& protocol, const CMsgBuffer& buffer) {
    const uint8_t* data = buffer.GetData();
    // Position and size are in bits: a position of 144 gives 18 bytes. The smaller of the two is
    // used so that the copy stays within the buffer.
    const uint32_t length = std::min(buffer.GetPos(), buffer.GetSize()) / 8;
    sent.push_back({transferId, &protocol, std::vector<uint8_t>(data, data + length)});
}

}  // namespace tamby::test
