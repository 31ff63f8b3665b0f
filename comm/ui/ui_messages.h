#pragma once

#include <array>
#include <cstdint>

#include "comm/msg_base.h"
#include "comm/ui/ui_base.h"

namespace Torvin::Comm::UI {

// The eight UI messages, always in the 8-bit form. Each writes its whole
// frame (Write returns the frame length in bytes) and reads itself from a
// received frame positioned at its first payload byte (Read returns the
// cursor position in bytes), so the same classes serve the host and the
// instrument. Members marked "one byte" travel as their low byte.

// One display field of the instrument; each value travels as one byte.
struct UIFieldInfo {
    uint32_t kind = 0;   // 0: the field shows text
    uint32_t param = 0;  // above 1: progress goes to the field with flag 1
    uint32_t extra = 0;

    bool operator==(const UIFieldInfo&) const = default;
};

inline constexpr uint32_t kMaxUIFields = 8;

// The longest text a CReqText carries.
inline constexpr uint32_t kMaxUITextLength = 32;

// Asks for the display.
class CReqBegin : public CMsgBase {
public:
    static constexpr uint32_t kId = 0;
    explicit CReqBegin(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

class CAckBegin : public CMsgBase {
public:
    static constexpr uint32_t kId = 1;
    explicit CAckBegin(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t result = 1;  // 0: accepted
};

// Hands the display back.
class CReqEnd : public CMsgBase {
public:
    static constexpr uint32_t kId = 2;
    explicit CReqEnd(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

class CAckEnd : public CMsgBase {
public:
    static constexpr uint32_t kId = 3;
    explicit CAckEnd(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t result = 1;  // 0: accepted
};

// Asks which display fields the instrument offers.
class CQryInfo : public CMsgBase {
public:
    static constexpr uint32_t kId = 4;
    explicit CQryInfo(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;
};

// The display fields: u32 status, a count byte, then three bytes per field.
// At most kMaxUIFields are kept; a larger count is cut to it on reading, and
// the entries after it are not read.
class CRpyInfo : public CMsgBase {
public:
    static constexpr uint32_t kId = 5;
    explicit CRpyInfo(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t status = 1;  // 0: the reply is valid
    uint32_t count = 0;   // 0 to kMaxUIFields; Write sends no more than that
    std::array<UIFieldInfo, kMaxUIFields> fields{};
};

// A text for a display field, as a counted string.
class CReqText : public CMsgBase {
public:
    static constexpr uint32_t kId = 6;
    explicit CReqText(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    // Stores the first kMaxUITextLength characters of text (none for null).
    void SetText(const char* text);

    uint32_t field = 0;   // one byte
    uint32_t param1 = 0;  // one byte
    uint32_t param2 = 0;  // one byte
    char text[kMaxUITextLength + 1] = {};
};

// A progress value for a display field.
class CReqProgress : public CMsgBase {
public:
    static constexpr uint32_t kId = 7;
    explicit CReqProgress(CUIBase* owner) : CMsgBase(owner) {}
    uint32_t Write(CMsgBuffer& buffer) override;
    uint32_t Read(CMsgBuffer& buffer) override;

    uint32_t field = 0;   // one byte
    uint32_t flag = 0;    // one byte
    uint32_t param2 = 0;  // one byte
    uint32_t value = 0;   // one byte; the host sends percentages
};

}  // namespace Torvin::Comm::UI
