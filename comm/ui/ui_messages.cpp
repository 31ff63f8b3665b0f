/*
 * Converts the display messages to and from frames. Each Write puts down a header, its fields in a
 * fixed order and a trailer, and the matching Read consumes the same sequence, so the two must
 * change together. The trailer comes last because the length and CRC are computed from the bytes
 * before the cursor. Fields missing from a short payload read as zero, so they count only once the
 * buffer's out-of-bounds flag has been checked.
 */
#include "comm/ui/ui_messages.h"

#include <algorithm>
#include <cstring>

#include "comm/msg_buffer.h"

namespace Torvin::Comm::UI {

namespace {

uint32_t Bytes(const CMsgBuffer& buffer) { return buffer.GetPos() / 8; }

// Keeps the low byte: 300 goes out as 44.
void WriteByte(CMsgBuffer& buffer, uint32_t value) { buffer.Write8(static_cast<uint8_t>(value)); }

}  // namespace

uint32_t CReqBegin::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqBegin::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckBegin::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    buffer.Write32(result);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckBegin::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    result = buffer.Read32();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqEnd::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqEnd::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckEnd::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    buffer.Write32(result);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CAckEnd::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    result = buffer.Read32();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryInfo::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CQryInfo::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyInfo::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    buffer.Write32(status);
    // Keeps the loop inside the array and the count byte equal to the records that follow: a count
    // of 12 sends 8 and eight records.
    const uint32_t n = std::min(count, kMaxUIFields);
    WriteByte(buffer, n);
    for (uint32_t i = 0; i < n; ++i) {
        WriteByte(buffer, fields[i].kind);
        WriteByte(buffer, fields[i].param);
        WriteByte(buffer, fields[i].extra);
    }
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CRpyInfo::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    status = buffer.Read32();
    // The byte can announce up to 255 records, but the array holds eight. Cutting the count before
    // the loop keeps the index in range.
    count = std::min<uint32_t>(buffer.Read8(), kMaxUIFields);
    for (uint32_t i = 0; i < count; ++i) {
        fields[i].kind = buffer.Read8();
        fields[i].param = buffer.Read8();
        fields[i].extra = buffer.Read8();
    }
    ReadTrailer(buffer);
    return Bytes(buffer);
}

void CReqText::SetText(const char* source) {
    // Looks at no more than 32 characters, so a longer source needs no terminator, and the zero
    // stored below still fits in the 33 bytes of text.
    const size_t length = source ? strnlen(source, kMaxUITextLength) : 0;
    // memcpy needs a valid pointer even for zero bytes, hence the empty literal for null.
    std::memcpy(text, source ? source : "", length);
    text[length] = '\0';
}

uint32_t CReqText::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteByte(buffer, field);
    WriteByte(buffer, param1);
    WriteByte(buffer, param2);
    // The member may have been filled to its last byte without a terminator.
    char wire[kMaxUITextLength + 1];
    // A text filled with 33 characters goes out as its first 32; a shorter one still ends at its
    // own zero.
    std::memcpy(wire, text, kMaxUITextLength);
    wire[kMaxUITextLength] = '\0';
    WriteString(buffer, wire);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqText::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    field = buffer.Read8();
    param1 = buffer.Read8();
    param2 = buffer.Read8();
    // Stores at most 32 characters and a zero. The cursor passes the whole string even when it is
    // longer, so the trailer is read from the right place.
    ReadString(buffer, text, sizeof text);
    ReadTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqProgress::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kId);
    WriteByte(buffer, field);
    WriteByte(buffer, flag);
    WriteByte(buffer, param2);
    WriteByte(buffer, value);
    WriteTrailer(buffer);
    return Bytes(buffer);
}

uint32_t CReqProgress::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kId);
    field = buffer.Read8();
    flag = buffer.Read8();
    param2 = buffer.Read8();
    value = buffer.Read8();
    ReadTrailer(buffer);
    return Bytes(buffer);
}

}  // namespace Torvin::Comm::UI
