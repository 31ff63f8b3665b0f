/*
 * Turns requests and faults into readable text, and picks the step faults that fall due as
 * requests arrive. Take advances the request's counter and then matches the stored faults against
 * it, so a second call for the same request would shift later occurrences. Settings never come out
 * of Take.
 */
#include "sim/fault_plan.h"

namespace tamby::sim {

const char* RequestName(Request request) {
    // In the order of Request, whose value is the index; a name left out would shift those after
    // it.
    static constexpr std::array<const char*, kRequestCount> kNames{
        "QryVersion", "QryProtocol", "Reboot",  "Boot",   "QryVersionSpec", "SetSerial",
        "ItQryInfo",  "XfrBegin",    "XfrData", "XfrEnd", "Erase",          "ItReset",
        "UiQryInfo",  "UiBegin",     "UiEnd",   "UiText", "UiProgress"};
    const auto index = static_cast<std::size_t>(request);
    return index < kNames.size() ? kNames[index] : "?";
}

std::string Fault::Describe() const {
    static constexpr std::array<const char*, 20> kKinds{
        "NoAnswer",       "Result",       "CorruptCrc",       "WrongLength",    "WrongVersion",
        "LeaveBus",       "Slow",         "StayInOsMode",     "ReportVersion",  "NakBulkOut",
        "StallBulkIn",    "StallBulkOut", "StallInterruptIn", "InterruptFlood", "MaxMessageSize",
        "EraseBlockSize", "LinkRate",     "RebootTime",       "ControlSilent",  "ControlSlow"};
    std::string text = kKinds[static_cast<std::size_t>(kind)];
    switch (kind) {
        case Kind::Result:
        case Kind::WrongVersion:
        case Kind::Slow:
        case Kind::MaxMessageSize:
        case Kind::EraseBlockSize:
        case Kind::LinkRate:
        case Kind::RebootTime:
        case Kind::ControlSlow:
            text += " " + std::to_string(value);
            break;
        case Kind::ReportVersion:
            text += " " + std::to_string(value) + "/" + std::to_string(build);
            break;
        default:
            break;
    }
    // A setting has no step to print, so its text ends here, as in "LinkRate 1216000".
    if (IsSetting()) return text;
    text += std::string(" at ") + RequestName(at.request);
    text += at.occurrence == 0 ? std::string(" (every)") : " #" + std::to_string(at.occurrence);
    return text;
}

std::vector<Fault> FaultPlan::Take(Request request) {
    // Counting before matching makes occurrences 1-based: the third XfrData gives n = 3. Clear
    // leaves the counters running.
    const std::uint32_t n = ++counts_[static_cast<std::size_t>(request)];
    std::vector<Fault> due;
    for (const Fault& fault : faults_) {
        if (fault.IsSetting() || fault.at.request != request) continue;
        // Several faults can fall due together, in the order they were added. None is removed, so
        // occurrence 0 matches again next time.
        if (fault.at.occurrence == 0 || fault.at.occurrence == n) due.push_back(fault);
    }
    return due;
}

}  // namespace tamby::sim
