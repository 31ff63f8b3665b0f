#pragma once

#include <array>
#include <cstdint>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"

namespace Torvin::Comm::IT {

// Asks for the instrument's memory layout; no payload.
class CQryInfo final : public CMsgBase {
public:
    explicit CQryInfo(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

// One memory region: three u32 values. For the first region of the first
// list, values[0] is the address of the erasable store and values[2] its
// erase block size in bytes.
struct RegionEntry {
    std::array<uint32_t, 3> values{};
};

// A u16 count and that many entries. A list can hold 16 entries; one that
// announces more is malformed and none of its entries is usable.
struct RegionList {
    static constexpr uint32_t kMaxEntries = 16;

    uint32_t count = 0;  // as received
    std::array<RegionEntry, kMaxEntries> entries{};

    // The number of entries that may be taken from the list: its count, or 0
    // when the list is malformed.
    uint32_t UsableCount() const { return count <= kMaxEntries ? count : 0; }
};

// The instrument's memory layout: three region lists.
//
// A list whose count is above 16 is read without entries (the next list's
// count follows right after it) and written the same way, count only, so
// that the instrument's side can produce one.
class CRpyInfo final : public CMsgBase {
public:
    static constexpr size_t kListCount = 3;

    explicit CRpyInfo(CITBase& protocol) : CMsgBase(&protocol) {}

    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    std::array<RegionList, kListCount> lists{};
};

}  // namespace Torvin::Comm::IT
