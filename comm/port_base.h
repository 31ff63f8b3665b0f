#pragma once

#include <wx/string.h>

#include <array>
#include <cstdint>

#include "comm/msg_header.h"
#include "comm/port_error.h"

namespace Torvin::Comm {

class CMsgBuffer;
class CProtocolBase;

// A port carries frames between the program and one link. It has fifteen
// protocol slots; each received frame goes to the protocol in the slot it
// names. Slots hold protocols without owning them; a free slot holds the
// placeholder CProtocolDummy.
class CPortBase {
public:
    static constexpr int kSlotCount = 15;

    CPortBase();
    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;
    virtual ~CPortBase();

    // Puts the protocol into slot GetProtocolId(), replacing whatever was
    // there; returns the slot, or -1 when the id names no slot.
    virtual int RegisterProtocol(CProtocolBase& protocol);
    // Puts the placeholder into slot GetProtocolId() of the protocol, whichever
    // object is there; returns the slot, or -1 when the id names no slot.
    virtual int UnregisterProtocol(CProtocolBase& protocol);
    // Checks one received frame and hands it to its slot; returns a
    // PortErrorCode (0 when the frame was delivered).
    virtual uint32_t ProcessFrame(CMsgBuffer& buffer) = 0;
    virtual void Send(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;
    // Sends GetPos() / 8 bytes from the buffer's first byte; returns a transfer
    // id, or -1 when the send could not be started. Completion arrives as
    // OnSent(id) on the protocol, failure as OnError.
    virtual int SendAsync(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;
    // Slots 6, 7, 8 and 11: kept for the port's layout, never called.
    virtual void Reserved6(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;
    virtual int Reserved7(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;
    virtual void Reserved8() = 0;
    virtual uint32_t GetHeaderSize() = 0;
    virtual uint32_t GetTrailerSize() = 0;
    virtual uint32_t Reserved11() = 0;
    // Largest frame the link carries, in bytes.
    virtual uint32_t GetMaxMessageSize() = 0;
    // Text of the port's own error codes (0 and 8 upwards).
    virtual wxString GetPortErrorText(const PortError& error) = 0;
    virtual void ReadHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                            MsgHeader* header) = 0;
    virtual void WriteHeader(CProtocolBase& protocol, CMsgBuffer& buffer, uint32_t messageId,
                             bool* septet) = 0;
    virtual void ReadTrailer(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;
    virtual void WriteTrailer(CProtocolBase& protocol, CMsgBuffer& buffer) = 0;

    // Whether any slot holds exactly this protocol.
    bool IsRegistered(const CProtocolBase* protocol) const;
    // Call OnOpen, OnClose or OnError on every slot, slot 0 first, the
    // placeholder included.
    void NotifyOpen();
    void NotifyClose();
    void NotifyError(const PortError& error);
    // The fixed texts of codes 1 to 7; GetPortErrorText for every other code.
    wxString GetErrorText(const PortError& error);

protected:
    CProtocolBase& GetSlot(uint32_t slot) const { return *m_slots[slot]; }

private:
    std::array<CProtocolBase*, kSlotCount> m_slots;
};

}  // namespace Torvin::Comm
