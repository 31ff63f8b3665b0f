/*
 * Keeps the table that maps a protocol id to the object receiving that id's frames, and passes
 * link events to each entry. No entry is ever null: construction fills the table with the
 * placeholder and unregistering puts it back, so the notify loops and frame delivery call through
 * a slot without checking. The entries are bare pointers, so a protocol must be unregistered
 * before it is destroyed.
 */
#include "comm/port_base.h"

#include "comm/protocol_base.h"

namespace Torvin::Comm {

CPortBase::CPortBase() { m_slots.fill(&CProtocolDummy::Instance()); }

CPortBase::~CPortBase() = default;

int CPortBase::RegisterProtocol(CProtocolBase& protocol) {
    const uint32_t slot = protocol.GetProtocolId();
    // The id is unsigned, so one comparison covers the range: 14 is the last slot, 15 returns -1
    // and leaves the table unchanged.
    if (slot >= kSlotCount) return -1;
    m_slots[slot] = &protocol;
    return static_cast<int>(slot);
}

int CPortBase::UnregisterProtocol(CProtocolBase& protocol) {
    const uint32_t slot = protocol.GetProtocolId();
    if (slot >= kSlotCount) return -1;
    m_slots[slot] = &CProtocolDummy::Instance();
    return static_cast<int>(slot);
}

bool CPortBase::IsRegistered(const CProtocolBase* protocol) const {
    // Compares addresses, so null is never found, while the placeholder is found as long as a slot
    // is free.
    for (const CProtocolBase* p : m_slots) {
        if (p == protocol) return true;
    }
    return false;
}

// Each slot is read when its turn comes, so a protocol that registers or
// unregisters another from its handler is seen as it is by then.
void CPortBase::NotifyOpen() {
    for (int i = 0; i < kSlotCount; ++i) m_slots[i]->OnOpen();
}

void CPortBase::NotifyClose() {
    for (int i = 0; i < kSlotCount; ++i) m_slots[i]->OnClose();
}

void CPortBase::NotifyError(const PortError& error) {
    for (int i = 0; i < kSlotCount; ++i) m_slots[i]->OnError(error);
}

wxString CPortBase::GetErrorText(const PortError& error) {
    switch (error.code) {
        case kPortFailure:
            return "Port failure";
        case kPortCrcError:
            return "Message CRC error";
        case kPortBufferSizeError:
            return "Buffer size error";
        case kPortUnknownProtocol:
            return "Unknown protocol";
        case kPortUnregisteredProtocol:
            return "Unregistered protocol";
        case kPortSendFailed:
            return "Send failed";
        case kPortUnknownMessage:
            return "Unknown message";
        default:
            return GetPortErrorText(error);
    }
}

}  // namespace Torvin::Comm
