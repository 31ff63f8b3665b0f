#pragma once

#include <array>
#include <cstdint>

#include "comm/ctrl/ctrl_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::Ctrl {

// The ten Ctrl messages. Each writes its whole frame (Write returns the frame
// length in bytes) and reads itself from a received frame positioned at its
// first payload byte (Read returns the cursor position in bytes), so the same
// classes serve the host and the instrument. Members marked "one byte" travel
// as their low byte.
//
// Classes with a septet form (CRpyVersion, CReqBoot, CRpyVersionSpec,
// CReqSetSerial) write it when the port asks for it and read it when the
// received header says so: a u8 as its low 7 bits, a u16 in 3 bytes, a u32 in
// 5 bytes, each byte carrying at most 7 bits.

// Asks for the firmware's version record.
class CQryVersion : public CMsgBase {
public:
    static constexpr uint32_t kId = 0;
    explicit CQryVersion(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

// The firmware's version record; the host reads only `mode`.
class CRpyVersion : public CMsgBase {
public:
    static constexpr uint32_t kId = 1;
    explicit CRpyVersion(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    static constexpr uint32_t kModeOS = 0;
    static constexpr uint32_t kModeTest = 1;
    static constexpr uint32_t kModeUpdate = 4;

    uint8_t byte0 = 0;
    uint8_t byte1 = 0;
    uint16_t word2 = 0;
    uint32_t mode = 0;   // one byte: kModeOS, kModeTest or kModeUpdate
    uint32_t byte5 = 0;  // one byte
    uint16_t word6 = 0;
    uint16_t word8 = 0;
    uint32_t dword10 = 0;
};

// Asks which protocols the instrument speaks.
class CQryProtocol : public CMsgBase {
public:
    static constexpr uint32_t kId = 2;
    explicit CQryProtocol(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

// The protocols the instrument speaks, by slot, each with its version.
// On the wire: a count byte, then (slot, version) byte pairs in slot order.
// Entries naming a slot of 15 or more are skipped on reading.
class CRpyProtocol : public CMsgBase {
public:
    static constexpr uint32_t kId = 3;
    static constexpr uint32_t kSlotCount = 15;
    explicit CRpyProtocol(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    // False and 0 for a slot outside 0 to 14.
    bool HasProtocol(uint32_t slot) const { return slot < kSlotCount && m_present[slot]; }
    uint32_t GetProtocolVersion(uint32_t slot) const {
        return slot < kSlotCount ? m_versions[slot] : 0;
    }
    // Marks a slot as spoken with the given version (a slot outside 0 to 14 is
    // ignored). The version travels as its low byte.
    void SetProtocol(uint32_t slot, uint32_t version);

private:
    std::array<bool, kSlotCount> m_present{};
    std::array<uint32_t, kSlotCount> m_versions{};
};

// Restart in the given mode; no reply (the instrument leaves the bus).
class CReqReboot : public CMsgBase {
public:
    static constexpr uint32_t kId = 4;
    explicit CReqReboot(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t mode = 0;  // CRpyVersion's coding; always sent as its low 7 bits
};

// Start code at an address; no reply.
class CReqBoot : public CMsgBase {
public:
    static constexpr uint32_t kId = 5;
    explicit CReqBoot(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t address = 0;
};

// Asks for the version and build of one firmware.
class CQryVersionSpec : public CMsgBase {
public:
    static constexpr uint32_t kId = 6;
    static constexpr uint32_t kTargetOS = 0;
    static constexpr uint32_t kTargetBoot = 4;
    explicit CQryVersionSpec(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t target = kTargetOS;  // one byte
};

// Version (in hundredths) and build of the firmware asked for, unless
// `status` is kStatusUnknown.
class CRpyVersionSpec : public CMsgBase {
public:
    static constexpr uint32_t kId = 7;
    static constexpr uint32_t kStatusUnknown = 3;
    explicit CRpyVersionSpec(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint16_t GetVersion() const { return version; }
    uint16_t GetBuild() const { return build; }

    uint32_t status = kStatusUnknown;  // one byte, never in septet form
    uint16_t version = 0xFFFF;
    uint16_t build = 0xFFFF;
};

// Store a serial number.
class CReqSetSerial : public CMsgBase {
public:
    static constexpr uint32_t kId = 8;
    explicit CReqSetSerial(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t serial = 0;
};

class CAckSetSerial : public CMsgBase {
public:
    static constexpr uint32_t kId = 9;
    explicit CAckSetSerial(CCtrlBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t result = 0;  // one byte
};

}  // namespace Torvin::Comm::Ctrl
