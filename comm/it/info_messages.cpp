/*
 * Serialises the memory layout query and its reply. The reply's lists lie back to back, and each
 * starts where the previous one ended. Writer and reader must therefore skip the entries of an
 * oversized list under the same condition, or the following counts would be read from the wrong
 * place.
 */
#include "comm/it/info_messages.h"

#include <algorithm>

#include "comm/msg_buffer.h"

namespace Torvin::Comm::IT {

uint32_t CQryInfo::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kQryInfo);
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CQryInfo::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kQryInfo);
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CRpyInfo::Write(CMsgBuffer& buffer) {
    WriteHeader(buffer, kRpyInfo);
    for (const RegionList& list : lists) {
        // A count too large for the wire still reads as malformed.
        buffer.Write16(static_cast<uint16_t>(std::min<uint32_t>(list.count, 0xFFFF)));
        // A count of 17 puts just its two bytes on the wire; the loop below would otherwise run
        // past the 16 entries.
        if (list.count > RegionList::kMaxEntries) continue;
        for (uint32_t i = 0; i < list.count; ++i) {
            for (uint32_t value : list.entries[i].values) buffer.Write32(value);
        }
    }
    WriteTrailer(buffer);
    return buffer.GetPos() / 8;
}

uint32_t CRpyInfo::Read(CMsgBuffer& buffer) {
    ReadHeader(buffer, kRpyInfo);
    for (RegionList& list : lists) {
        list.count = buffer.Read16();
        // The count stays as received, which makes UsableCount() return 0 for this list.
        if (list.count > RegionList::kMaxEntries) continue;
        for (uint32_t i = 0; i < list.count; ++i) {
            for (uint32_t& value : list.entries[i].values) value = buffer.Read32();
        }
    }
    ReadTrailer(buffer);
    return buffer.GetPos() / 8;
}

}  // namespace Torvin::Comm::IT
