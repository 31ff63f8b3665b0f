// How a control request is answered on ep0 (ep0_answer.h): a pure function,
// called on the carrier's thread.
#include "sim/gadget/ep0_answer.h"

namespace tamby::sim {

Ep0Decision DecideControlRequest(bool deviceToHost, bool dataStageRead, driver::UsbStatus verdict) {
    using driver::UsbStatus;
    if (dataStageRead) {
        // Acknowledged already: a refusal can only be noted.
        return {Ep0Io::None,
                verdict == UsbStatus::Ok ? Ep0Note::None : Ep0Note::RefusedAfterDataStage};
    }
    if (verdict == UsbStatus::Timeout) return {Ep0Io::None, Ep0Note::LeftUnanswered, true};
    if (verdict == UsbStatus::Ok) {
        return {deviceToHost ? Ep0Io::WriteAnswer : Ep0Io::ReadEmpty, Ep0Note::None};
    }
    return {deviceToHost ? Ep0Io::ReadEmpty : Ep0Io::WriteEmpty, Ep0Note::Refused};
}

}  // namespace tamby::sim
