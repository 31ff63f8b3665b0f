/*
 * Encodes and decodes the control messages, one Write and Read pair for each. Every Write puts out
 * the header, the fields and the trailer, and the matching Read takes them back in the same order,
 * so a field added or moved in one must change in the other. In messages with a septet form, the
 * sender learns the form from WriteHeader, while the receiver takes it from the header it has just
 * read. The small helpers at the top hide the two codings from the message classes.
 */
#include "comm/ctrl/ctrl_messages.h"

#include "comm/msg_buffer.h"

namespace Torvin::Comm::Ctrl {

namespace {

// Field coding in the 8-bit form or the septet form.

void WriteU8(CMsgBuffer& buffer, uint32_t value, bool septet) {
    // The septet form loses bit 7: 0x85 travels as 0x05.
    buffer.Write8(static_cast<uint8_t>(septet ? value & 0x7F : value));
}

void WriteU16(CMsgBuffer& buffer, uint16_t value, bool septet) {
    if (!septet) return buffer.Write16(value);
    // Highest bits first: 2, 7 and 7 of them. 0x1234 becomes 00 24 34, and 0xFFFF becomes 03 7F
    // 7F.
    buffer.Write8(static_cast<uint8_t>(value >> 14));
    buffer.Write8(static_cast<uint8_t>((value >> 7) & 0x7F));
    buffer.Write8(static_cast<uint8_t>(value & 0x7F));
}

void WriteU32(CMsgBuffer& buffer, uint32_t value, bool septet) {
    if (septet) {
        WriteSeptet32(buffer, value);
    } else {
        buffer.Write32(value);
    }
}

uint16_t ReadU16(CMsgBuffer& buffer, bool septet) {
    return septet ? ReadSeptet16(buffer) : buffer.Read16();
}

uint32_t ReadU32(CMsgBuffer& buffer, bool septet) {
    return septet ? ReadSeptet32(buffer) : buffer.Read32();
}

// The buffer counts its position in bits.
uint32_t Bytes(const CMsgBuffer& buffer) { return buffer.GetPos() / 8; }

}  // namespace

uint32_t CQryVersion::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryVersion::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyVersion::Write(CMsgBuffer& buffer) {
    bool septet = false;
    // WriteHeader fills in septet, so it has to run before the first field is coded.
    WriteHeader(buffer, kId, &septet);
    WriteU8(buffer, byte0, septet);
    WriteU8(buffer, byte1, septet);
    WriteU16(buffer, word2, septet);
    WriteU8(buffer, mode, septet);
    WriteU8(buffer, byte5, septet);
    WriteU16(buffer, word6, septet);
    WriteU16(buffer, word8, septet);
    WriteU32(buffer, dword10, septet);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyVersion::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kId, &header);
    const bool septet = header.septet != 0;
    // A single byte is read alike in both forms; only the wider fields change their length on the
    // wire.
    byte0 = buffer.Read8();
    byte1 = buffer.Read8();
    word2 = ReadU16(buffer, septet);
    mode = buffer.Read8();
    byte5 = buffer.Read8();
    word6 = ReadU16(buffer, septet);
    word8 = ReadU16(buffer, septet);
    dword10 = ReadU32(buffer, septet);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryProtocol::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryProtocol::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

void CRpyProtocol::SetProtocol(uint32_t slot, uint32_t version) {
    // Read passes slot bytes straight from the wire, up to 255, so this check keeps them inside
    // the arrays.
    if (slot >= kSlotCount) return;
    m_present[slot] = true;
    m_versions[slot] = version;
}

uint32_t CRpyProtocol::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    // Remembers the bit position of the count byte; the zero written there is a placeholder until
    // the loop has counted the slots.
    const uint32_t countAt = buffer.GetPos();
    buffer.Write8(0);
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (!m_present[slot]) continue;
        buffer.Write8(static_cast<uint8_t>(slot));
        buffer.Write8(static_cast<uint8_t>(m_versions[slot]));
        ++count;
    }
    // Patches the count in place without moving the write position, so the trailer still follows
    // the last pair. With slots 2 and 7 present the payload is 02, then 02 and its version, then
    // 07 and its version.
    buffer.PokeBits(countAt, count, 8);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyProtocol::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    // Forgets the slots of an earlier read. The version array is not cleared, so HasProtocol is
    // what tells whether a version belongs to this reply.
    m_present.fill(false);
    const uint32_t count = buffer.Read8();
    // The count comes from the sender and can claim up to 255 pairs; the bounds test ends the loop
    // once a read has run past the data.
    for (uint32_t i = 0; i < count && !buffer.IsOutOfBounds(); ++i) {
        const uint32_t slot = buffer.Read8();
        // Read even when the slot will be ignored, so that the next pair starts at the right byte.
        // If a slot is repeated, the last version wins.
        const uint32_t version = buffer.Read8();
        SetProtocol(slot, version);
    }
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqReboot::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    // The constant true masks the mode to 7 bits whichever form the port uses, which is why the
    // header's septet flag is not asked for.
    WriteU8(buffer, mode, true);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqReboot::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    mode = buffer.Read8();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqBoot::Write(CMsgBuffer& buffer) {
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    WriteU32(buffer, address, septet);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqBoot::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kId, &header);
    // Follows the flag in the received header, not the local port's setting, since the sender
    // chose the form: four bytes plain, five as septets.
    address = ReadU32(buffer, header.septet != 0);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryVersionSpec::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    // Sent as a plain byte in either form; just the low 8 bits of the 32-bit member travel.
    buffer.Write8(static_cast<uint8_t>(target));
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryVersionSpec::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    target = buffer.Read8();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyVersionSpec::Write(CMsgBuffer& buffer) {
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    // Bypasses WriteU8, so the status keeps all 8 bits while the two words after it follow the
    // septet flag.
    buffer.Write8(static_cast<uint8_t>(status));
    WriteU16(buffer, version, septet);
    WriteU16(buffer, build, septet);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyVersionSpec::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kId, &header);
    const bool septet = header.septet != 0;
    status = buffer.Read8();
    version = ReadU16(buffer, septet);
    build = ReadU16(buffer, septet);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqSetSerial::Write(CMsgBuffer& buffer) {
    bool septet = false;
    WriteHeader(buffer, kId, &septet);
    // The serial crosses whole in both forms, as five septets hold 35 bits.
    WriteU32(buffer, serial, septet);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqSetSerial::Read(CMsgBuffer& buffer) {
    MsgHeader header;
    ReadHeader(buffer, kId, &header);
    serial = ReadU32(buffer, header.septet != 0);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckSetSerial::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    // A result of 0x100 would arrive as 0, so values have to fit in one byte.
    buffer.Write8(static_cast<uint8_t>(result));
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckSetSerial::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    result = buffer.Read8();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

}  // namespace Torvin::Comm::Ctrl
