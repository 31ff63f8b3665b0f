#pragma once

#include <cstdint>
#include <vector>

#include "comm/port_usb_base.h"

namespace tamby::test {

// A port for protocol tests: the real frame format of CPortUSBBase, with the
// link replaced by the test.
//
//   CTestPort port;
//   MyProtocol protocol(&port);
//   port.RegisterProtocol(protocol);
//   port.Open();                                   // every slot's OnOpen
//   ...protocol sends...  -> port.sent.back().bytes, .MessageId(), .Payload()
//   port.CompleteSends();                          // OnSent(id) for each send
//   port.Receive(CTestPort::MakeFrame(7, 0, 1, {...}));  // -> OnMessage
//   port.Fail(13, 5);                              // every slot's OnError
//   port.Close();                                  // every slot's OnClose
//
// Receive behaves as the USB port does with a received transfer: the bytes
// are checked by ProcessFrame in a buffer of exactly their size, and a bad
// frame is reported to every slot as PortError {code, 0}.
class CTestPort : public Torvin::Comm::CPortUSBBase {
public:
    struct SentFrame {
        int transferId;  // -1 for a synchronous Send
        Torvin::Comm::CProtocolBase* protocol;
        std::vector<uint8_t> bytes;

        uint32_t ProtocolId() const;
        uint32_t ProtocolVersion() const;
        uint32_t MessageId() const;
        // The bytes between header and CRC (empty for a frame under 18 bytes).
        std::vector<uint8_t> Payload() const;
    };

    // Every frame sent, oldest first.
    std::vector<SentFrame> sent;
    // When set, SendAsync records nothing and returns -1.
    bool failSends = false;

    // A well-formed frame with length and CRC filled in.
    static std::vector<uint8_t> MakeFrame(uint32_t protocolId, uint32_t protocolVersion,
                                          uint32_t messageId,
                                          const std::vector<uint8_t>& payload = {});

    // Feeds one received transfer to ProcessFrame and returns its code; a
    // non-zero code is also handed to every slot through NotifyError.
    uint32_t Receive(const std::vector<uint8_t>& transfer);

    // Link state changes, as the USB port reports them.
    void Open();
    void Close();
    void Fail(uint32_t code, uint32_t detail = 0);
    bool IsOpen() const { return m_open; }

    // Calls OnSent(transfer id) on the sender of each asynchronous send not yet
    // completed, when it is still registered (as the USB port does).
    void CompleteSends();

    void SetMaxMessageSize(uint32_t bytes) { m_maxMessageSize = bytes; }

    // CPortBase
    void Send(Torvin::Comm::CProtocolBase& protocol, Torvin::Comm::CMsgBuffer& buffer) override;
    int SendAsync(Torvin::Comm::CProtocolBase& protocol, Torvin::Comm::CMsgBuffer& buffer) override;
    void Reserved6(Torvin::Comm::CProtocolBase&, Torvin::Comm::CMsgBuffer&) override {}
    int Reserved7(Torvin::Comm::CProtocolBase&, Torvin::Comm::CMsgBuffer&) override { return -1; }
    void Reserved8() override {}
    uint32_t GetMaxMessageSize() override { return m_maxMessageSize; }
    // "Test link error <code> (<detail>)".
    wxString GetPortErrorText(const Torvin::Comm::PortError& error) override;

private:
    void Record(int transferId, Torvin::Comm::CProtocolBase& protocol,
                const Torvin::Comm::CMsgBuffer& buffer);

    bool m_open = false;
    uint32_t m_maxMessageSize = 1024;
    int m_nextTransferId = 1;
    size_t m_completed = 0;  // entries of `sent` already completed
};

}  // namespace tamby::test
