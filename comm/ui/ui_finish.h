#pragma once

#include "comm/ui/ui_messages.h"

namespace Torvin::Comm::UI {

// How CUIProtocol reports the end of each acknowledged exchange. Every
// request that CUIProtocol sends ends in exactly one of these calls: the
// instrument's answer, or failed = true when no answer came in time. The
// receiver may destroy the protocol object from inside the call.
class IUIFinish {
public:
    // The instrument answered CReqBegin.
    virtual void OnUIBegin(bool failed) = 0;
    // The instrument answered CReqEnd.
    virtual void OnUIEnd(bool failed) = 0;
    // The instrument answered CQryInfo. fields points at the protocol's table of
    // kMaxUIFields records, of which the first count are valid (count is 0 when
    // failed).
    virtual void OnUIInfo(bool failed, unsigned count, const UIFieldInfo* fields) = 0;

protected:
    ~IUIFinish() = default;
};

}  // namespace Torvin::Comm::UI
